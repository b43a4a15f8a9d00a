// The profile record as the page reads it, and the rules of what the page
// sends back: the save record, the password rule, the pay-details form.

export interface Profile {
  id: string;
  displayName?: string;
  avatarRef?: string;
  photos?: string[];
  role?: string;
  title?: string;
  team?: string;
  subTeam?: string;
  status?: string;
  portfolioUrl?: string;
  preferredArtStyle?: string;
  skillsSummary?: string;
  interests?: string;
  desiredToLearn?: string;
  phone?: string;
  personalEmail?: string;
  nationality?: string;
  dob?: string;
  address?: string;
  // Milliseconds since the epoch (a day at midnight UTC).
  contractStart?: number | string;
  contractEnd?: number | string;
  storageTb?: number | string;
}

// Whole years from a "YYYY-MM-DD" birth date to the given day.
export function ageOn(dob: string, today: Date): number {
  const [y, m, d] = dob.slice(0, 10).split("-").map(Number);
  let age = today.getFullYear() - y;
  if (today.getMonth() + 1 < m || (today.getMonth() + 1 === m && today.getDate() < d)) age--;
  return age;
}

export interface ProfileEdits {
  displayName: string;
  status: string;
  interests: string;
  desiredToLearn: string;
  portfolioUrl: string;
  personalEmail: string;
  avatarRef: string | null;
  photos: string[];
}

// The whole profile with the changes: the name trimmed (the id when
// blank), other texts trimmed and left out when blank, the pictures left
// out when none, the personal e-mail only when it changed.
export function saveRecord(before: Profile, e: ProfileEdits, cloud: boolean): Record<string, unknown> {
  const out: Record<string, unknown> = { ...before };
  for (const k of ["status", "interests", "desiredToLearn", "portfolioUrl", "avatarRef", "photos", "personalEmail"]) delete out[k];
  out.displayName = e.displayName.trim() || before.id;
  for (const k of ["status", "interests", "desiredToLearn", "portfolioUrl"] as const) {
    const v = e[k].trim();
    if (v) out[k] = v;
  }
  if (e.avatarRef) out.avatarRef = e.avatarRef;
  if (e.photos.length) out.photos = e.photos.slice(0, 6);
  if (cloud && e.personalEmail.trim() !== (before.personalEmail ?? "")) out.personalEmail = e.personalEmail.trim();
  return out;
}

export const passwordMin = 4;
export const passwordProblem = (next: string) => (next.length < passwordMin ? "New password must be at least 4 characters." : null);

export interface PayFields {
  bankName: string;
  branch: string;
  accountNumber: string;
  nisNumber: string;
  birNumber: string;
}
export const emptyPay = (): PayFields => ({ bankName: "", branch: "", accountNumber: "", nisNumber: "", birNumber: "" });

// Bank and account number go together; something must be filled.
export function payCheck(f: PayFields): { ready: boolean; pairHint: boolean } {
  const bank = !!f.bankName.trim();
  const account = !!f.accountNumber.trim();
  const pairHint = bank !== account;
  const any = Object.values(f).some((v) => v.trim());
  return { ready: any && !pairHint, pairHint };
}

export function payBody(f: PayFields): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (f.accountNumber.trim()) {
    out.bank = {
      bankName: f.bankName.trim(),
      ...(f.branch.trim() ? { branch: f.branch.trim() } : {}),
      accountNumber: f.accountNumber.trim(),
    };
  }
  if (f.nisNumber.trim()) out.nisNumber = f.nisNumber.trim();
  if (f.birNumber.trim()) out.birNumber = f.birNumber.trim();
  return out;
}

export interface PayRequest {
  id?: string;
  status?: string;
  decisionNote?: string | null;
  bankName?: string | null;
  bankLast4?: string | null;
  hasBank?: boolean;
  hasNis?: boolean;
  hasBir?: boolean;
}

export function payLine(r: PayRequest): string {
  const lead = r.status === "approved" ? "In payroll: " : r.status === "declined" ? "Sent back by HR: " : "Sent to HR: ";
  const parts: string[] = [];
  if (r.hasBank || r.bankLast4) parts.push(`${r.bankName || "Bank"}${r.bankLast4 ? ` account ending ${r.bankLast4}` : ""}`);
  if (r.hasNis) parts.push("NIS number");
  if (r.hasBir) parts.push("BIR file number");
  return `${lead}${parts.join(", ")}.`;
}
