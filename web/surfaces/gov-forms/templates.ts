// The blank forms the cloud publishes: which edition is current, where its
// PDF lies in the public bucket and the digest it must have. The PDF is
// fetched without credentials from a public address, so its bytes are
// trusted only when they hash to the digest published with the template.
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex } from "@noble/hashes/utils.js";

export interface FormTemplate {
  formId: string;
  edition: string;
  storagePath: string;
  sha256: string;
  // Checked by the mapping reader when the form is filled.
  mapping: unknown;
  obligations: string[];
}

const hex64 = /^[0-9a-fA-F]{64}$/;

// Answers that are not usable templates are left out rather than failing
// the whole list.
export function readTemplates(answer: unknown): FormTemplate[] {
  if (!Array.isArray(answer)) return [];
  const out: FormTemplate[] = [];
  for (const t of answer) {
    if (typeof t !== "object" || t === null) continue;
    const r = t as Record<string, unknown>;
    if (typeof r.form_id !== "string" || !r.form_id) continue;
    if (typeof r.storage_path !== "string" || !storagePathSegments(r.storage_path)) continue;
    if (typeof r.sha256 !== "string" || !hex64.test(r.sha256)) continue;
    out.push({
      formId: r.form_id,
      edition: typeof r.edition === "string" ? r.edition : "",
      storagePath: r.storage_path,
      sha256: r.sha256.toLowerCase(),
      mapping: r.mapping ?? null,
      obligations: Array.isArray(r.obligations) ? r.obligations.filter((o): o is string => typeof o === "string") : [],
    });
  }
  return out;
}

// A path that is empty or walks out of the bucket ("." or ".." segments,
// which the address would resolve away) is no blank form.
function storagePathSegments(path: string): string[] | null {
  const segments = path.split("/");
  if (segments.some((s) => s === "" || s === "." || s === "..")) return null;
  return segments;
}

export function blankPdfUrl(cloudBase: string, storagePath: string): string {
  const segments = storagePathSegments(storagePath);
  if (!segments) throw new Error(`gov forms: ${JSON.stringify(storagePath)} is not a path in the forms bucket`);
  const base = cloudBase.replace(/\/+$/, "");
  return `${base}/storage/v1/object/public/gov-forms/${segments.map(encodeURIComponent).join("/")}`;
}

export class BlankFormError extends Error {
  constructor(
    message: string,
    readonly reason: "network" | "status" | "digest",
  ) {
    super(message);
    this.name = "BlankFormError";
  }
}

export async function fetchBlankPdf(
  template: Pick<FormTemplate, "formId" | "storagePath" | "sha256">,
  cloudBase: string,
  fetcher: typeof fetch = fetch,
): Promise<Uint8Array> {
  const url = blankPdfUrl(cloudBase, template.storagePath);
  let res: Response;
  try {
    res = await fetcher(url, { credentials: "omit", cache: "no-store" });
  } catch (e) {
    throw new BlankFormError(`gov form ${template.formId}: the blank form could not be fetched (${e instanceof Error ? e.message : String(e)})`, "network");
  }
  if (!res.ok) throw new BlankFormError(`gov form ${template.formId}: the blank form answered ${res.status}`, "status");
  const bytes = new Uint8Array(await res.arrayBuffer());
  if (bytesToHex(sha256(bytes)) !== template.sha256.toLowerCase()) {
    throw new BlankFormError(`gov form ${template.formId}: the blank form does not match its published digest`, "digest");
  }
  return bytes;
}
