// Forms that more than one surface shows (the company details form, the
// government forms and the filings list) each live in their own surface
// folder. The frame hands them in here as lazy components, so a surface shows
// them without importing another surface and without carrying their code.
import { Suspense, type ComponentType, type ReactNode } from "react";
import { cloud } from "../../shell/cloud";

// Each form's owner refines its props here; the users of a form read them.

// The answer of get_company_profile (and of a save): who may do what, the
// stored profile with its `version`, what the server suggests for a new
// one, and after a save what bookkeeping did with it.
export interface CompanyDetailsResult {
  access: "edit" | "read" | "public" | string;
  profile: Record<string, unknown> | null;
  prefill?: Record<string, unknown> | null;
  sync?: { bookkeeping?: string | null } | null;
}
// What the caller's buttons get: `save` validates and saves, and answers
// true once the cloud has the details.
export interface CompanyDetailsActions {
  save: () => Promise<boolean>;
  busy: boolean;
  dirty: boolean;
  canEdit: boolean;
}
export interface CompanyDetailsFormProps {
  orgId: string;
  result: CompanyDetailsResult;
  onSaved?: (result: CompanyDetailsResult) => void;
  actions?: (a: CompanyDetailsActions) => ReactNode;
}

// The form's loader, for every caller that shows the form.
export async function loadCompanyDetails(orgId: string): Promise<CompanyDetailsResult> {
  const r = (await cloud.rpc("get_company_profile", { p_org: orgId })) as Partial<CompanyDetailsResult> | null;
  return {
    access: typeof r?.access === "string" ? r.access : "public",
    profile: r?.profile && typeof r.profile === "object" ? r.profile : null,
    prefill: r?.prefill && typeof r.prefill === "object" ? r.prefill : null,
  };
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
