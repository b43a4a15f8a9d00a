// A former member's own payslips, read through the cloud's pass-through to
// the company's back end, and one payslip as a self-contained HTML file.
import { cloud, restEnvelope } from "./cloud";

type Rec = Record<string, unknown>;

async function bkGet(orgId: string, path: string): Promise<{ status: number; body: unknown }> {
  const a = (await cloud.rpc("bk_http", { p_org: orgId, ...restEnvelope("GET", path) })) as { status?: unknown; body?: unknown } | null;
  return { status: typeof a?.status === "number" ? a.status : 0, body: a?.body };
}

export async function listPayslips(orgId: string): Promise<Rec[]> {
  const r = await bkGet(orgId, "/v1/hr/payroll/me/payslips");
  if (r.status === 404 || r.status === 403) return [];
  if (r.status !== 200 || !Array.isArray(r.body)) throw new Error(`payslips: ${r.status}`);
  return r.body as Rec[];
}

export async function fetchPayslip(orgId: string, id: string): Promise<Rec | null> {
  const r = await bkGet(orgId, `/v1/hr/payroll/me/payslips/${encodeURIComponent(id)}`);
  if (r.status === 404 || r.status === 403) return null;
  if (r.status !== 200 || !r.body || typeof r.body !== "object") throw new Error(`payslips: ${r.status}`);
  return r.body as Rec;
}

export const escapeHtml = (v: unknown) => String(v ?? "").replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

const rows: [string, string][] = [
  ["Basic pay", "baseMinor"],
  ["Earnings", "earnMinor"],
  ["Gross pay", "grossMinor"],
  ["NIS", "nisMinor"],
  ["Health surcharge", "hsMinor"],
  ["PAYE", "payeMinor"],
  ["Group plan", "groupMinor"],
  ["Other deductions", "otherDedMinor"],
  ["Net pay", "netMinor"],
];

export function payslipFileName(p: Rec): string {
  return `payslip-${String(p.payDate ?? p.id ?? "").slice(0, 10)}.html`;
}

export function payslipHtml(company: string, p: Rec): string {
  const b = (p.breakdown && typeof p.breakdown === "object" ? p.breakdown : p) as Rec;
  const label = typeof p.label === "string" && p.label ? p.label : "Payslip";
  const table = rows
    .filter(([, k]) => typeof b[k] === "number")
    .map(([name, k]) => `<tr><td>${escapeHtml(name)}</td><td>${((b[k] as number) / 100).toFixed(2)}</td></tr>`)
    .join("");
  const foot = [
    p.nisNumber !== undefined ? `NIS ${escapeHtml(p.nisNumber)} · ` : "",
    p.birNumber !== undefined ? `BIR ${escapeHtml(p.birNumber)} · ` : "",
    typeof p.bankAccount === "string" ? `Bank ••${escapeHtml(p.bankAccount.slice(-4))}` : "",
  ].join("");
  return `<!doctype html><html><head><meta charset="utf-8"><title>${escapeHtml(label)}</title></head><body>
<h1>${escapeHtml(company)} payslip: ${escapeHtml(label)}</h1>
<p>${escapeHtml(p.employeeName)} · ${escapeHtml(p.periodStart)} to ${escapeHtml(p.periodEnd)} · paid ${escapeHtml(p.payDate)}</p>
<table>${table}</table>
<p>${foot}</p>
</body></html>`;
}
