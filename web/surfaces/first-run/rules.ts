// The first run's rules, kept pure: which steps the flow has, where it
// starts, and how the answers are written down.

export type StepKey = "login" | "password" | "info" | "photo" | "interests" | "goals" | "portfolio" | "chips";
export const stepLabels: Record<StepKey, string> = {
  login: "Login",
  password: "New password",
  info: "Your info",
  photo: "Profile photo",
  interests: "Interests",
  goals: "Learning goals",
  portfolio: "Portfolio",
  chips: "Chips",
};
const order: StepKey[] = ["login", "password", "info", "photo", "interests", "goals", "portfolio", "chips"];

export const interestPresets = ["Modeling", "Procedural workflow", "Texturing", "Mocap", "Rigging", "Coding"];

// The flow's steps. The password step is there only when a new password
// is demanded (or the flow opened for one); password-only mode is that step
// alone.
export function flowSteps(o: { passwordOnly: boolean; withPassword: boolean }): StepKey[] {
  if (o.passwordOnly) return ["password"];
  return order.filter((k) => k !== "password" || o.withPassword);
}

export function firstStep(o: { passwordOnly: boolean; hasSession: boolean; mustChange: boolean }): StepKey {
  if (o.passwordOnly) return "password";
  if (o.hasSession) return o.mustChange ? "password" : "info";
  return "login";
}

// Every hint that applies now, in the order they are shown.
export function passwordHints(current: string, next: string, confirm: string): string[] {
  const out: string[] = [];
  if (next.length >= 1 && next.length < 6) out.push("Use at least 6 characters.");
  if (next !== "" && next === current) out.push("Pick something different from the issued password.");
  if (confirm !== "" && confirm !== next) out.push("Those two don't match yet.");
  return out;
}
export const passwordReady = (current: string, next: string, confirm: string) =>
  current !== "" && next.length >= 6 && next === confirm && next !== current;

export const loginReady = (name: string, password: string) => name.trim().length >= 3 && password.length >= 4;

// Interests go out as one text split at commas, so a comma inside an entry
// becomes a semicolon.
export function interestsText(picks: string[], other: string): string {
  const all = [...picks, other.trim()].filter((x) => x !== "");
  return all.map((x) => x.replace(/,/g, ";")).join(", ");
}
export function splitInterests(stored: unknown): string[] {
  if (typeof stored !== "string") return [];
  return stored
    .split(",")
    .map((x) => x.trim())
    .filter((x) => x !== "");
}

// Null when both fields are empty: nothing is saved then.
export function goalsText(better: string, oneDay: string): string | null {
  const lines: string[] = [];
  if (better.trim()) lines.push(`Get better at: ${better.trim()}`);
  if (oneDay.trim()) lines.push(`One day: ${oneDay.trim()}`);
  return lines.length ? lines.join("\n") : null;
}

export const portfolioSite = "artstation.com";
export type PortfolioVerdict = "good" | "odd" | null;
export function portfolioVerdict(text: string): PortfolioVerdict {
  if (!text.trim()) return null;
  return text.toLowerCase().includes(`${portfolioSite}/`) ? "good" : "odd";
}

// The greeting's first name: before any "@", the first piece split at ".",
// blanks or "_", capitalised; "there" when nothing is left.
export function firstName(displayName: string | null | undefined, handle: string | null | undefined): string {
  const source = (displayName ?? "").trim() || (handle ?? "").trim();
  const local = source.split("@")[0];
  const piece = local.split(/[.\s_]+/).find((p) => p !== "") ?? "";
  if (!piece) return "there";
  return piece.charAt(0).toUpperCase() + piece.slice(1);
}

// Age in whole years as of `today` (a YYYY-MM-DD date of birth).
export function ageOn(dob: string, today: Date): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(dob);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  let age = today.getFullYear() - y;
  if (today.getMonth() + 1 < mo || (today.getMonth() + 1 === mo && today.getDate() < d)) age--;
  return age;
}

export const genderLabel = (g: unknown): string | null =>
  g === "F" ? "Female" : g === "M" ? "Male" : g === "NB" ? "Non-binary" : typeof g === "string" && g ? g : null;

export const onboardedKey = (handle: string | null | undefined) => `tovel.onboarded.${handle || "__anon__"}`;

export const reportTitle = (displayName: string | null | undefined, handle: string | null | undefined) =>
  `${(displayName ?? "").trim() || (handle ?? "").trim() || "A teammate"} flagged their profile info`;
