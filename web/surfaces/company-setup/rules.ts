// Company set-up's rules, kept pure: the steps, where the wizard opens,
// the invitation list, the domain and the teams that go to the cloud.

// The steps live beside the set-up's chips, where Home's "Getting started"
// reads their labels too.
import { setupSteps } from "../../sdk/studio-chips";
export { setupSteps };
export type SetupStep = (typeof setupSteps)[number]["key"];
const keys = setupSteps.map((s) => s.key) as string[];
export const isStep = (v: unknown): v is SetupStep => typeof v === "string" && keys.includes(v);
export const labelOf = (k: SetupStep) => setupSteps.find((s) => s.key === k)!.label;
export const nextOf = (k: SetupStep): SetupStep => setupSteps[Math.min(keys.indexOf(k) + 1, keys.length - 1)].key;
export const previousOf = (k: SetupStep): SetupStep | null => (keys.indexOf(k) > 0 ? setupSteps[keys.indexOf(k) - 1].key : null);

// "STEP {n} / 7 · {LABEL}", counting the company step as 1.
export const kickerOf = (k: SetupStep) => `STEP ${keys.indexOf(k)} / 7 · ${labelOf(k).toUpperCase()}`;

// The reopened step when one was asked for; a finished set-up starts at
// the welcome; else the stored step (never "done").
export function openingStep(reopened: string | null, completed: boolean, stored: unknown): SetupStep {
  if (reopened && isStep(reopened)) return reopened;
  if (completed) return "welcome";
  if (isStep(stored) && stored !== "done") return stored;
  return "welcome";
}

export const sectorGroups = [
  { id: "professional", label: "Professional and financial" },
  { id: "people", label: "People and community" },
  { id: "building", label: "Building, property and energy" },
  { id: "trade", label: "Trade, travel and hospitality" },
  { id: "creative", label: "Creative and media" },
  { id: "other", label: "Something else" },
];
export const teamSizes = ["1-10", "11-50", "51-200", "200+"];
export const joinPolicies = [
  { id: "invite", label: "Invite only", blurb: "People join only when invited." },
  { id: "request", label: "Ask to join", blurb: "People with this email can ask; an admin approves." },
  { id: "auto", label: "Join automatically", blurb: "Anyone with a verified email here joins as a member." },
];

export { chipCategories, setupChips, type SetupChip } from "../../sdk/studio-chips";

// ---- invitations

const addressShape = /^[^\s@<>]+@[^\s@<>]+\.[^\s@<>]+$/;

// The pasted text split at blanks, commas and semicolons; each piece loses
// surrounding angle brackets. Valid addresses are kept once (lower case);
// other pieces with an "@" are for the person to check.
export function parseInvites(text: string): { valid: string[]; check: string[] } {
  const valid: string[] = [];
  const check: string[] = [];
  for (const raw of text.split(/[\s,;]+/)) {
    const piece = raw.replace(/^<+/, "").replace(/>+$/, "");
    if (!piece) continue;
    const lower = piece.toLowerCase();
    if (addressShape.test(lower)) {
      if (!valid.includes(lower)) valid.push(lower);
    } else if (piece.includes("@")) check.push(piece);
  }
  return { valid, check };
}

export const inviteLink = (signUp: string, token: string) => `${signUp.replace(/\/+$/, "")}/#/invite?t=${encodeURIComponent(token)}`;

// ---- the domain

export const domainOk = (v: string) => /^([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?\.)+[A-Za-z]{2,}$/.test(v.trim());

const publicMail =
  /^(gmail|googlemail|icloud|me|mac|proton|protonmail|pm|hey|qq|163|126|yahoo|ymail|hotmail|outlook|live|msn|aol|gmx|yandex|mail|zoho|fastmail)\./i;

// The domain field's first value: the company's first domain, else the
// person's own e-mail domain unless it is a public mail provider's.
export function suggestedDomain(domains: { domain?: unknown }[] | null | undefined, email: string | null | undefined): string {
  const first = domains?.find((d) => typeof d?.domain === "string" && d.domain);
  if (first) return String(first.domain);
  const at = (email ?? "").lastIndexOf("@");
  const domain = at >= 0 ? (email ?? "").slice(at + 1).trim().toLowerCase() : "";
  if (!domain.includes(".") || publicMail.test(domain)) return "";
  return domain;
}

// ---- teams

export interface TeamRow {
  id: string | null;
  name: string;
  on: boolean;
}

// Two switched-on teams with the same name (ignoring case and blanks
// around it) block saving; answers that name.
export function duplicateTeam(rows: TeamRow[]): string | null {
  const seen = new Set<string>();
  for (const r of rows) {
    if (!r.on) continue;
    const n = r.name.trim().toLowerCase();
    if (!n) continue;
    if (seen.has(n)) return r.name.trim();
    seen.add(n);
  }
  return null;
}

export function teamsPayload(rows: TeamRow[]): Record<string, unknown>[] {
  const out: Record<string, unknown>[] = [];
  for (const r of rows) {
    const name = r.name.trim();
    if (r.id && !r.on) out.push({ id: r.id, name: name || "removed", remove: true });
    else if (r.on && name) out.push(r.id ? { id: r.id, name } : { name });
  }
  return out;
}
