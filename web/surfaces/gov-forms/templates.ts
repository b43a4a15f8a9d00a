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

// Entries without a form id are left out. A template's path and digest are
// checked when its blank form is fetched, so a faulty one fails with its
// own reason rather than looking unpublished.
export function readTemplates(answer: unknown): FormTemplate[] {
  if (!Array.isArray(answer)) return [];
  const out: FormTemplate[] = [];
  for (const t of answer) {
    if (typeof t !== "object" || t === null) continue;
    const r = t as Record<string, unknown>;
    if (typeof r.form_id !== "string" || !r.form_id) continue;
    out.push({
      formId: r.form_id,
      edition: typeof r.edition === "string" ? r.edition : "",
      storagePath: typeof r.storage_path === "string" ? r.storage_path : "",
      sha256: typeof r.sha256 === "string" ? r.sha256.trim().toLowerCase() : "",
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
  if (!segments) throw new BlankFormError(`gov forms: ${JSON.stringify(storagePath)} is not a path in the forms bucket`, "path");
  const base = cloudBase.replace(/\/+$/, "");
  return `${base}/storage/v1/object/public/gov-forms/${segments.map(encodeURIComponent).join("/")}`;
}

export class BlankFormError extends Error {
  constructor(
    message: string,
    readonly reason: "unpublished" | "mapping" | "path" | "network" | "status" | "digest" | "nocloud",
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
  if (!hex64.test(template.sha256)) throw new BlankFormError(`gov form ${template.formId}: the blank form has no published digest`, "digest");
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
