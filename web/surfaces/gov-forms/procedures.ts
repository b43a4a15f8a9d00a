// The cloud procedures behind the government forms, the HR personal record
// kept in the HR chip's documents, and the cloud address the blank forms are
// fetched from.
import { cloud } from "../../shell/cloud";
import { cloudWebConfig } from "../../shell/cloud-web";
import { server } from "../../shell/cloud-adapters";
import { hasEngine } from "../../shell/engine";
import { hostAppConfig } from "../../shell/host-config";
import { ServerHttpError } from "../../shell/server-client";
import { personalFields } from "./facts";
import { readMapping, type Mapping } from "./mapping";
import { BlankFormError, fetchBlankPdf, readTemplates, type FormTemplate } from "./templates";

type Rec = Record<string, unknown>;

export async function currentTemplates(): Promise<FormTemplate[]> {
  return readTemplates(await cloud.rpc("gov_forms_current", {}));
}

export interface CompanyFacts {
  facts: Rec;
  version: number;
  access: string | null;
}
export async function companyFacts(org: string): Promise<CompanyFacts> {
  const a = ((await cloud.rpc("gov_form_company_facts", { p_org: org })) ?? {}) as Rec;
  return {
    facts: a.facts && typeof a.facts === "object" ? (a.facts as Rec) : {},
    version: typeof a.version === "number" ? a.version : 0,
    access: typeof a.access === "string" ? a.access : null,
  };
}
// A null in the patch clears that fact.
export const saveCompanyFacts = (org: string, patch: Rec, version: number | null) =>
  cloud.rpc("gov_form_save_company_facts", { p_org: org, p_patch: patch, p_version: version });

export const personAnswer = (org: string, handle: string, form: string | null) =>
  cloud.rpc("gov_form_person", { p_org: org, p_handle: handle, p_form: form });

// Only the parts being filled are sent.
export interface PersonPatch {
  dob?: string | null;
  phone?: string | null;
  address?: string | null;
  gender?: "F" | "M" | null;
  birNumber?: string | null;
  nisNumber?: string | null;
}
export const savePerson = (org: string, handle: string, patch: PersonPatch) =>
  cloud.rpc("gov_form_save_person", { p_org: org, p_handle: handle, p_patch: patch });

// A null drops that fact's override.
export const saveOverrides = (org: string, handle: string, form: string, patch: Rec) =>
  cloud.rpc("gov_form_save_overrides", { p_org: org, p_handle: handle, p_form: form, p_patch: patch });

export const complianceCalendar = (org: string) => cloud.rpc("compliance_calendar", { p_org: org, p_from: null, p_months: 12 });

// ---- the HR personal record

export interface PersonalRecord {
  // The whole stored body, so fields this feature does not know survive a save.
  body: Rec;
  // Fact values by fact key.
  values: Rec;
  // Absent when the person has no record yet.
  revision?: unknown;
}

// Readable by the person and by HR managers, writable by whoever can read it.
export const personalAcl = (handle: string) => ({ mode: "scoped", users: [handle], functions: ["hr_manager"], write: "readers" });

export async function loadPersonalRecord(handle: string): Promise<PersonalRecord> {
  let doc: Rec | null;
  try {
    doc = (await server.pluginData.get("hr", "personal", handle)) as Rec | null;
  } catch (e) {
    if (e instanceof ServerHttpError && e.status === 404) return { body: {}, values: {} };
    throw e;
  }
  const body = doc && typeof doc.body === "object" && doc.body !== null ? (doc.body as Rec) : {};
  const values: Rec = {};
  for (const [field, fact] of personalFields) if (body[field] !== undefined && body[field] !== null) values[fact] = body[field];
  return { body, values, ...(doc && doc.revision !== undefined && doc.revision !== null ? { revision: doc.revision } : {}) };
}

// `changes` holds fact values by fact key; only the record's own facts are
// taken, a null or empty value clears the field. The write carries the
// revision read, so a record changed meanwhile is refused rather than
// overwritten.
export async function savePersonalRecord(handle: string, read: PersonalRecord, changes: Rec, now = Date.now()) {
  const body: Rec = { ...read.body };
  for (const [field, fact] of personalFields) {
    if (!(fact in changes)) continue;
    const v = changes[fact];
    if (v === null || v === undefined || (typeof v === "string" && v.trim() === "")) delete body[field];
    else body[field] = v;
  }
  body.employee = handle;
  body.updatedAt = now;
  return server.pluginData.put("hr", "personal", handle, body, personalAcl(handle), read.revision);
}

// ---- where the cloud is

// The same base the cloud connection uses: the page's cloud configuration in
// a plain web page; in the desktop program the cloud the program's own cloud
// commands talk to, which get_host_config names (the settings' cloud where it
// is valid, else the built-in one). Without one the blank form is one that
// cannot be downloaded, in the person's words; the detail is for the console.
export async function cloudBaseUrl(): Promise<string> {
  const url = hasEngine() ? (await hostAppConfig())?.cloudUrl : cloudWebConfig()?.url;
  if (typeof url !== "string" || !url.trim()) throw new BlankFormError("gov forms: no cloud address is known for the blank form", "nocloud");
  return url.trim().replace(/\/+$/, "");
}

// ---- the blank form

export interface BlankForm {
  template: FormTemplate;
  pdf: Uint8Array;
  mapping: Mapping;
}

// The current edition of a form with its checked blank PDF and mapping;
// any fault in either fails the whole load, so nothing is filled from it.
export async function loadBlankForm(formId: string): Promise<BlankForm> {
  const template = (await currentTemplates()).find((t) => t.formId === formId);
  if (!template) throw new BlankFormError(`gov form ${formId}: no edition is published`, "unpublished");
  const mapping = readMapping(template.mapping);
  if (!mapping.ok) throw new BlankFormError(`gov form ${formId}: the published mapping is not usable (${mapping.errors.join("; ")})`, "mapping");
  const pdf = await fetchBlankPdf(template, await cloudBaseUrl());
  return { template, pdf, mapping: mapping.mapping };
}
