// Forms that more than one surface shows (the company details form, the
// government forms and the filings list) each live in their own surface
// folder. The frame hands them in here as lazy components, so a surface shows
// them without importing another surface and without carrying their code.
import { Suspense, type ComponentType } from "react";

// Each form's owner refines its props here; the users of a form read them.
export interface CompanyDetailsFormProps {
  [key: string]: unknown;
}
export interface GovFormListProps {
  [key: string]: unknown;
}
export interface GovFormPageProps {
  [key: string]: unknown;
}
export interface FilingsListProps {
  [key: string]: unknown;
}

export interface SharedForms {
  CompanyDetailsForm: ComponentType<CompanyDetailsFormProps>;
  GovFormList: ComponentType<GovFormListProps>;
  GovFormPage: ComponentType<GovFormPageProps>;
  FilingsList: ComponentType<FilingsListProps>;
}

const provided: Partial<SharedForms> = {};
export function provideSharedForms(forms: Partial<SharedForms>) {
  Object.assign(provided, forms);
}

function slot<K extends keyof SharedForms>(name: K) {
  type Props = SharedForms[K] extends ComponentType<infer P> ? P : never;
  return function SharedFormSlot(props: Props) {
    const C = provided[name] as ComponentType<Props> | undefined;
    if (!C) return null;
    return (
      <Suspense fallback={<p role="status">Loading…</p>}>
        <C {...(props as Props & object)} />
      </Suspense>
    );
  };
}

export const CompanyDetailsForm = slot("CompanyDetailsForm");
export const GovFormList = slot("GovFormList");
export const GovFormPage = slot("GovFormPage");
export const FilingsList = slot("FilingsList");
