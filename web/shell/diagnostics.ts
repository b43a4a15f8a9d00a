// What the page keeps for error reports and the support diagnostics: the
// last console error and warning lines, the last reports and the queue of
// reports waiting to be sent. Everything is redacted before it is kept,
// because messages and console lines can carry secrets (a stream address
// with "?token=", a signed download address, an authorization or API-key
// header, a raw JWT, a JSON body with a refresh token or a password).

export interface DiagnosticReport {
  stage: string;
  message: string;
  stack: string;
  chip_id?: string;
  chip_version?: string;
  route: string;
  request_id?: string;
  at: string;
}

export interface ReportInput {
  stage: string;
  message?: unknown;
  stack?: unknown;
  chipId?: unknown;
  chipVersion?: unknown;
  requestId?: unknown;
  route?: string;
  at?: Date;
}

const jwtLike = /\beyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}/g;
const bearer = /\b(Bearer)\s+[A-Za-z0-9._~+/=-]+/gi;
// A Basic credential with no header name: Base64 that a word is not (a
// digit, "+", "/", "=" or a capital after a small letter somewhere in it).
// Case matters to that test, so the scheme's spellings are listed rather
// than matched in any case: "basic authentication failed" is a sentence.
const basic = /\b(Basic|basic|BASIC)\s+(?=[A-Za-z0-9+/]*(?:[0-9+/=]|[a-z][A-Z]))[A-Za-z0-9+/]{6,}={0,2}/g;
// The user and password of an address ("https://user:pw@host"), also of
// one written without its scheme ("//user:pw@host").
const urlUser = /\b([a-z][a-z0-9+.-]*:\/\/)[^\s/?#@"'<>\\]+@/gi;
const bareUrlUser = /(^|[^\w/:.-])(\/\/)[^\s/?#@"'<>\\:]+:[^\s/?#@"'<>\\]*@/g;
// Parameters that sign an address, carry a one-time code or an API key.
const signedParam = /([?&](?:amp;)?)(sig|signature|x-amz-signature|x-goog-signature|code|key)=[^&#\s"'<>\\]+/gi;
// A private key in PEM form, to its end line (or to the end of a text cut
// short inside it).
const pemKey = /(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)[\s\S]*?(-----END [A-Z0-9 ]*PRIVATE KEY-----|$)/g;
// A run of an address written percent-encoded inside another text.
const encodedRun = /[A-Za-z0-9._~!*()+-]*(?:%[0-9A-Fa-f]{2}[A-Za-z0-9._~!*()+-]*)+/g;

// A value under a key that names a secret ("refresh_token", "Password",
// "pwd", "x_api_key", "X-Api-Key", "secretKey", "secretAccessKey",
// "Authorization", a cookie or session id, any "*-key" or "*-token"
// header), in JSON ("key": "value", also inside an escaped JSON text, also
// with the value one or two lines further down), as key=value (a query or
// a form, also a bracketed form field "user[password]=", plain or
// percent-encoded) or as key: value (a header or a log line). The key may
// carry a prefix ("client_secret"). "pass" alone names a secret only as a
// quoted key: as a bare word it is too often prose ("tests pass: 12").
const secretWords = String.raw`(?:token|password|passwd|pwd|secret|api[_-]?key|secret[_-]?key|access[_-]?key|private[_-]?key|[A-Za-z0-9]-key|authorization|cookie|session[_-]?id|sessid|sid)`;
const keyStart = String.raw`(?<![A-Za-z0-9_-])`;
const secretKeyName = String.raw`[A-Za-z0-9_-]*?${secretWords}`;
const passKeyName = String.raw`(?:[A-Za-z0-9]*[_-])?pass`;
const secretKey = keyStart + secretKeyName;
const quotedOnlyKey = keyStart + passKeyName;
const valueForms = [
  String.raw`\\"(?:[^"\\]|\\[^"])*\\"`, // inside an escaped JSON text
  String.raw`"(?:[^"\\]|\\.)*"`,
  String.raw`'[^']*'`,
  String.raw`\\?"[^"\\\r\n]*`, // a quoted value cut short
  // A header's scheme and credential ("Basic dXNlcg==", "Bearer ab"), else
  // a bare run.
  String.raw`(?:(?:Bearer|Basic|Token|Digest|Bot)[ \t]+|[A-Za-z]+[ \t]+(?=[A-Za-z0-9+/=._~-]{8,}))?[^\s&,;"'<>{}\[\]]+`,
];
// Between a key and its value: a closing bracket of a form field, the
// quote that opened the key, ":" or "=", and up to two line breaks (a line
// that starts with a key of its own is that key's, not this value).
const separator = String.raw`(?:\]|%5[Dd])?\1[ \t]*[:=][ \t]*(?:\r?\n[ \t]*(?![A-Za-z0-9_-]+[ \t]*[:=])){0,2}`;
const keyedSecret = new RegExp(String.raw`(\\?["']?)(${secretKey})(${separator})(${valueForms.join("|")})`, "gi");
const quotedSecret = new RegExp(String.raw`(\\?["'])(${quotedOnlyKey})(${separator})(${valueForms.join("|")})`, "gi");
// JSON whose quotes are written as \u0022.
const u22 = String.raw`\\u0022`;
const unicodeQuotedSecret = new RegExp(
  String.raw`(${u22})(${secretKeyName}|${passKeyName})(${u22}[ \t]*:[ \t]*)(${u22}(?:(?!${u22})[^"\r\n])*(?:${u22})?|[^\s,;"'<>{}\[\]\\]+)`,
  "gi",
);
// Header pairs written as lists: [["x-api-key", "…"]].
const pairedSecret = new RegExp(
  String.raw`(\[[ \t\r\n]*(\\?["'])(${secretKey})\2[ \t\r\n]*,[ \t\r\n]*)(${valueForms.slice(0, 4).join("|")})`,
  "gi",
);
// A cookie header runs to the end of its line ("a=1; b=2").
const cookieHeader = /(?<![A-Za-z0-9_-])((?:set-)?cookie[ \t]*:[ \t]*)[^\r\n"'{}[\]]+/gi;

function redactValue(value: string): string {
  const open = /^(\\u0022|\\"|"|')/.exec(value)?.[1] ?? "";
  if (!open) return "[redacted]";
  const closed = value.length > open.length && value.endsWith(open);
  return `${open}[redacted]${closed ? open : ""}`;
}

// An address quoted percent-encoded ("?next=https%3A%2F%2F…") hides its
// secrets from the plain forms: each such run is decoded, redacted and, if
// that changed anything, encoded again.
function redactEncoded(text: string, depth: number): string {
  if (depth > 2) return text;
  return text.replace(encodedRun, (run) => {
    let plain: string;
    try {
      plain = decodeURIComponent(run);
    } catch {
      return run;
    }
    if (plain === run) return run;
    const red = redactPlain(plain, depth + 1);
    return red === plain ? run : encodeURIComponent(red).replace(/%5Bredacted%5D/g, "[redacted]");
  });
}

function redactPlain(text: string, depth: number): string {
  const keyed = (_m: string, q: string, key: string, sep: string, value: string) =>
    value === "[redacted]" ? _m : `${q}${key}${sep}${redactValue(value)}`;
  return redactEncoded(text.replace(pemKey, "$1[redacted]$2"), depth)
    .replace(urlUser, "$1[redacted]@")
    .replace(bareUrlUser, "$1$2[redacted]@")
    .replace(signedParam, "$1$2=[redacted]")
    .replace(cookieHeader, "$1[redacted]")
    .replace(pairedSecret, (_m, head: string, _q: string, _key: string, value: string) => `${head}${redactValue(value)}`)
    .replace(unicodeQuotedSecret, keyed)
    .replace(keyedSecret, keyed)
    .replace(quotedSecret, keyed)
    .replace(jwtLike, "[redacted]")
    .replace(bearer, "$1 [redacted]")
    .replace(basic, "$1 [redacted]");
}

// Removes secrets from a text before it is kept or sent.
export function redactSecrets(text: string): string {
  return redactPlain(text, 0);
}

const chipIdShape = /^[a-z0-9][a-z0-9_-]{0,39}$/;
const cut = (v: unknown, n: number) => (typeof v === "string" ? v : v == null ? "" : String(v)).slice(0, n);

export function currentRoute(loc: { hash: string; pathname: string } = location): string {
  const r = loc.hash || loc.pathname;
  const q = r.indexOf("?");
  return (q >= 0 ? r.slice(0, q) : r).slice(0, 200);
}

// The record a report is sent as, with the lengths the receiver expects.
export function reportRecord(i: ReportInput): DiagnosticReport {
  const message = redactSecrets(cut(i.message, 20_000)).slice(0, 500);
  const out: DiagnosticReport = {
    stage: cut(i.stage, 40) || "unknown",
    message: message || "(no message)",
    stack: redactSecrets(cut(i.stack, 50_000)).slice(0, 4000),
    route: redactSecrets(i.route ?? (typeof location !== "undefined" ? currentRoute() : "")).slice(0, 200),
    at: (i.at ?? new Date()).toISOString(),
  };
  if (typeof i.chipId === "string" && chipIdShape.test(i.chipId)) out.chip_id = i.chipId;
  if (i.chipVersion != null && i.chipVersion !== "") out.chip_version = cut(i.chipVersion, 40);
  if (i.requestId != null && i.requestId !== "") out.request_id = cut(i.requestId, 80);
  return out;
}

// Two reports with the same signature within a minute are one.
export function reportSignature(r: Pick<DiagnosticReport, "stage" | "chip_id" | "message">): string {
  const first = (r.message.split("\n")[0] ?? "").replace(/\d+/g, "#").slice(0, 200);
  return `${r.stage}|${r.chip_id ?? ""}|${first}`;
}

export const dedupeMillis = 60_000;
const keptMax = 30;
const queueMax = 50;
const consoleMax = 200;

const signatures = new Map<string, number>();
const kept: DiagnosticReport[] = [];
let queue: DiagnosticReport[] = [];
const consoleLines: string[] = [];
const listeners = new Set<() => void>();

// Takes a report unless one like it was taken in the last minute; true when
// taken.
export function takeReport(r: DiagnosticReport, now = Date.now()): boolean {
  const sig = reportSignature(r);
  const last = signatures.get(sig);
  if (last !== undefined && now - last < dedupeMillis) return false;
  if (signatures.size > 500) signatures.clear();
  signatures.set(sig, now);
  kept.push(r);
  if (kept.length > keptMax) kept.splice(0, kept.length - keptMax);
  queue.push(r);
  if (queue.length > queueMax) queue.splice(0, queue.length - queueMax);
  for (const l of Array.from(listeners)) l();
  return true;
}

export const recentReports = (): DiagnosticReport[] => kept.slice();
export const queuedReports = (): number => queue.length;

// Takes up to `n` queued reports out for sending; `putBack` returns them
// after a failed send, ahead of anything queued meanwhile.
export function drainQueue(n = queueMax): DiagnosticReport[] {
  return queue.splice(0, n);
}
export function putBack(reports: DiagnosticReport[]) {
  queue = reports.concat(queue).slice(-queueMax);
}

export function onReportTaken(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

function argText(a: unknown): string {
  if (a instanceof Error) return a.stack || a.message;
  if (typeof a === "string") return a;
  try {
    return JSON.stringify(a) ?? String(a);
  } catch {
    return String(a);
  }
}

export function keepConsoleLine(level: "error" | "warn", args: unknown[], at = new Date()) {
  const line = redactSecrets(`${at.toISOString()} ${level} ${args.map(argText).join(" ")}`.slice(0, 20_000)).slice(0, 300);
  consoleLines.push(line);
  if (consoleLines.length > consoleMax) consoleLines.splice(0, consoleLines.length - consoleMax);
}

export const recentConsoleLines = (): string[] => consoleLines.slice();

// Test seam: forgets everything kept.
export function resetDiagnostics() {
  signatures.clear();
  kept.length = 0;
  queue = [];
  consoleLines.length = 0;
}
