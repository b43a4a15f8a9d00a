// Mounts shell parts into a test page on their own: the surface sign-in
// gate under a surface's name, and the government forms.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { FilingsList, GovFormList, GovFormPage, type GovFormSubject } from "../sdk/kit/shared-forms";
import { Stage, type StageProps } from "../sdk/kit/stage";
import { SurfaceSignInGate } from "../sdk/kit/surface-gate";
import type { AdminServer } from "../surfaces/company-admin/data";

export function mountSurfaceGate(into: HTMLElement, chip: string) {
  createRoot(into).render(<SurfaceSignInGate chip={chip} onSignedIn={() => into.setAttribute("data-signed-in", "1")} />);
}

// The government forms through the kit's slots, as Profile's "My forms" and
// Company Admin show them: the list, and the form it opens until "Back".

function GovFormsDemo({ subject, intro }: { subject: "person" | "company"; intro?: string }) {
  const [open, setOpen] = useState<string | null>(null);
  if (open) {
    const who = subject === "person" ? ({ kind: "person", handle: "ana", displayName: "Ana" } as const) : ({ kind: "company" } as const);
    return <GovFormPage formId={open} subject={who} onBack={() => setOpen(null)} />;
  }
  return <GovFormList subject={subject} intro={intro} onOpen={setOpen} />;
}
export function mountGovForms(into: HTMLElement, subject: "person" | "company", intro?: string) {
  createRoot(into).render(<GovFormsDemo subject={subject} intro={intro} />);
}

// The filings list as Company Admin shows it; a filled filing's form id is
// left on the element as "data-filled".
const filingRoots = new WeakMap<HTMLElement, ReturnType<typeof createRoot>>();
export function mountFilingsList(
  into: HTMLElement,
  companyId: string,
  refreshKey: number,
  options: { compact?: number; formFor?: Record<string, string> } = {},
) {
  let root = filingRoots.get(into);
  if (!root) {
    root = createRoot(into);
    filingRoots.set(into, root);
  }
  root.render(
    <FilingsList
      companyId={companyId}
      refreshKey={refreshKey}
      compact={options.compact ?? 0}
      formFor={options.formFor}
      onFill={(id: string) => into.setAttribute("data-filled", id)}
    />,
  );
}

// One form page on its own, for a given subject.
export function mountGovFormPage(into: HTMLElement, formId: string, subject: GovFormSubject) {
  createRoot(into).render(<GovFormPage formId={formId} subject={subject} />);
}

// A filled form as the form page shows it (frame, Download, Print), for
// the window test that looks at it in the program's own webview.
export async function mountFilledForm(into: HTMLElement, bytes: Uint8Array, title: string) {
  const [{ FilledForm }] = await Promise.all([import("../surfaces/gov-forms/filled"), import("../surfaces/gov-forms/gov-forms.css")]);
  createRoot(into).render(<FilledForm bytes={bytes} problems={[]} title={title} fileName="filled.pdf" />);
}

// The settings surface on its own, opened at `section`.
export async function mountSettings(into: HTMLElement, section?: string) {
  const { SettingsSurface } = await import("../surfaces/settings");
  createRoot(into).render(<SettingsSurface initialSection={section} />);
}

// One System sub-section of Company Admin on a company server, without the
// frame or a sign-in: its team-server calls all fail as they would offline,
// so only the back end's commands answer.
const offlineServer: unknown = new Proxy(function () {}, {
  get: (_t, key) => (key === "then" ? undefined : offlineServer),
  apply: () => Promise.reject(new Error("offline")),
});
export async function mountSystemSection(into: HTMLElement, section: string) {
  const { AdminDataProvider, AdminViewContext } = await import("../surfaces/company-admin/data");
  const { SystemSection } = await import("../surfaces/company-admin/sections/system");
  createRoot(into).render(
    <AdminDataProvider mode="server" api={offlineServer as AdminServer}>
      <AdminViewContext.Provider value={{ pivot: "system", section, go() {} }}>
        <SystemSection />
      </AdminViewContext.Provider>
    </AdminDataProvider>,
  );
}

// The kit's 3D stage on its own, for pages of the real program.
export function mountStage(into: HTMLElement, props: StageProps) {
  createRoot(into).render(<Stage {...props} />);
}

// Company Admin's company details section on its own, in a cloud company,
// without the frame's roster (its calls fail as they would offline).
export async function mountCompanyDetails(into: HTMLElement) {
  const { AdminDataProvider } = await import("../surfaces/company-admin/data");
  const { CompanyDetailsSection } = await import("../surfaces/company-admin/sections/company-details");
  createRoot(into).render(
    <AdminDataProvider mode="cloud" api={offlineServer as AdminServer}>
      <CompanyDetailsSection />
    </AdminDataProvider>,
  );
}

// Help's contact card for a support desk record, as Help › Contact shows it.
export async function mountHelpContact(into: HTMLElement, desk: Record<string, unknown>) {
  const { ContactCard } = await import("../surfaces/help/index");
  createRoot(into).render(<ContactCard desk={desk} />);
}
