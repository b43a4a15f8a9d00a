// Forms that more than one surface shows (the company details form, the
// government forms and the filings list) each live in their own surface
// folder. The frame hands them in here as lazy components, so a surface shows
// them without importing another surface and without carrying their code.
import { Suspense, type ComponentType } from "react";

// Each form's owner refines its props here; the users of a form read them.
export interface CompanyDetailsFormProps {
  [key: string]: unknown;
}
// The government forms of a person or of the company; opening one hands
// its id to the caller.
export interface GovFormListProps {
  subject: "person" | "company";
  onOpen: (formId: string) => void;
  intro?: string;
}
export type GovFormSubject = { kind: "person"; handle: string; displayName: string | null } | { kind: "company" };
export interface GovFormPageProps {
  formId: string;
  subject: GovFormSubject;
  onBack?: () => void;
}
// The company's filings; a changed refresh key reads them again. `compact`
// is the number of rows of the short form, 0 for the whole list. `formFor`
// maps a filing obligation to the government form that answers it.
export interface FilingsListProps {
  companyId: string;
  refreshKey: string | number;
  compact: number;
  formFor?: Readonly<Record<string, string>>;
  onFill?: (formId: string) => void;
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
