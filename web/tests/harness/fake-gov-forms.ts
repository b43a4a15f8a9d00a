// The cloud's side of the government forms on a fake cloud: the published
// templates, a person's HR-file answer with this form's overrides, the HR
// personal record in the plug-in data store, the company profile and the
// filing facts. Saves are applied, so a reload shows them; a save with an
// old version or revision is refused as the cloud refuses it.
import type { FakeCloud } from "./fake-cloud";

type Rec = Record<string, unknown>;

export interface GovFormsData {
  templates: Rec[];
  // gov_form_person's answers by handle, without `overrides`.
  people: Map<string, Rec>;
  // This form's own values by "{handle} {form id}".
  overrides: Map<string, Rec>;
  // HR personal records by handle.
  personal: Map<string, { body: Rec; revision: number }>;
  company: { access: string; profile: Rec | null };
  facts: { facts: Rec; version: number; access: string };
}

export function seedGovForms(cloud: FakeCloud, seed: Partial<GovFormsData> = {}): GovFormsData {
  const d: GovFormsData = {
    templates: seed.templates ?? [],
    people: seed.people ?? new Map(),
    overrides: seed.overrides ?? new Map(),
    personal: seed.personal ?? new Map(),
    company: seed.company ?? { access: "edit", profile: null },
    facts: seed.facts ?? { facts: {}, version: 1, access: "edit" },
  };
  const conflict = { status: 409, body: { code: "40001", message: "version_conflict" } };
  cloud.rpc.set("gov_forms_current", () => ({ body: d.templates }));
  cloud.rpc.set("gov_form_person", (a) => {
    const p = d.people.get(String(a.p_handle));
    if (!p) return { status: 400, body: { code: "P0002", message: "no such person" } };
    return { body: { ...p, overrides: d.overrides.get(`${a.p_handle} ${a.p_form}`) ?? {} } };
  });
  // The HR file's profile and the payroll numbers take what is sent where
  // the answer's `canFill` lets the viewer fill them; the rest is refused
  // as the cloud refuses it.
  cloud.rpc.set("gov_form_save_person", (a) => {
    const p = d.people.get(String(a.p_handle));
    if (!p) return { status: 400, body: { code: "P0002", message: "no such person" } };
    const patch = (a.p_patch ?? {}) as Rec;
    const can = (p.canFill ?? {}) as Rec;
    const payKeys = ["birNumber", "nisNumber"];
    const profileKeys = ["dob", "phone", "address", "gender"];
    const sent = Object.keys(patch);
    if (sent.some((k) => ![...payKeys, ...profileKeys].includes(k))) return { status: 400, body: { code: "22023", message: "unknown field" } };
    if ((sent.some((k) => profileKeys.includes(k)) && can.profile !== true) || (sent.some((k) => payKeys.includes(k)) && can.pay !== true)) {
      return { status: 403, body: { code: "42501", message: "permission denied for gov_form_save_person" } };
    }
    const profile = { ...((p.profile as Rec | null) ?? { dob: null, phone: null, address: null, gender: null }) };
    // A payroll record made now shows the viewer all its numbers (a key
    // left out would mean one hidden from them).
    const pay = { ...((p.pay as Rec | null) ?? { birNumber: null, nisNumber: null, salaryMinor: null }) };
    for (const k of sent) (payKeys.includes(k) ? pay : profile)[k] = patch[k];
    d.people.set(String(a.p_handle), { ...p, profile: sent.some((k) => profileKeys.includes(k)) ? profile : p.profile, pay: sent.some((k) => payKeys.includes(k)) ? pay : p.pay });
    return { body: null };
  });
  cloud.rpc.set("gov_form_save_overrides", (a) => {
    const k = `${a.p_handle} ${a.p_form}`;
    const next = { ...(d.overrides.get(k) ?? {}) };
    for (const [key, v] of Object.entries(a.p_patch as Rec)) {
      if (v === null) delete next[key];
      else next[key] = v;
    }
    d.overrides.set(k, next);
    return { body: null };
  });
  cloud.rpc.set("gov_form_company_facts", () => ({ body: d.facts }));
  cloud.rpc.set("gov_form_save_company_facts", (a) => {
    if ((a.p_version ?? 0) !== d.facts.version) return conflict;
    const facts = { ...d.facts.facts };
    for (const [key, v] of Object.entries(a.p_patch as Rec)) {
      if (v === null) delete facts[key];
      else facts[key] = v;
    }
    d.facts = { ...d.facts, facts, version: d.facts.version + 1 };
    return { body: null };
  });
  cloud.rpc.set("get_company_profile", () => ({ body: d.company }));
  cloud.rpc.set("save_company_profile", (a) => {
    const version = typeof d.company.profile?.version === "number" ? d.company.profile.version : null;
    if ((a.p_version ?? null) !== version) return conflict;
    d.company = { ...d.company, profile: { ...(a.p_profile as Rec), version: (version ?? 0) + 1 } };
    return { body: { ...d.company, sync: { bookkeeping: null } } };
  });
  cloud.rpc.set("pd_get", (a) => {
    const doc = a.p_plugin === "hr" && a.p_collection === "personal" ? d.personal.get(String(a.p_id)) : undefined;
    if (!doc) return { status: 404, body: { code: "P0002", message: "doc_not_found" } };
    return { body: { id: a.p_id, body: doc.body, revision: doc.revision } };
  });
  cloud.rpc.set("pd_put", (a) => {
    const id = String(a.p_id);
    const doc = d.personal.get(id);
    if ((a.p_if_revision ?? null) !== (doc?.revision ?? null)) {
      return { body: { conflict: true, error: "revision_mismatch", current: { revision: doc?.revision ?? null } } };
    }
    const next = { body: a.p_body as Rec, revision: (doc?.revision ?? 0) + 1 };
    d.personal.set(id, next);
    return { body: { id, body: next.body, revision: next.revision } };
  });
  return d;
}
