// Not built yet: the government forms (list, page) and the filings list,
// shown by other surfaces through the kit's shared forms.
import type { FilingsListProps, GovFormListProps, GovFormPageProps } from "../../sdk/kit/shared-forms";

export function GovFormList(_: GovFormListProps) {
  return null;
}
export function GovFormPage(_: GovFormPageProps) {
  return null;
}
export function FilingsList(_: FilingsListProps) {
  return null;
}
