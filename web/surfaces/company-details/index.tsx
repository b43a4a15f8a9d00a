// Not built yet: the company details form, shown by company set-up and
// Company Admin through the kit's shared forms.
import type { CompanyDetailsFormProps } from "../../sdk/kit/shared-forms";

export function CompanyDetailsForm(_: CompanyDetailsFormProps) {
  return null;
}
