// Which files a support request takes: at most 10, none empty, none over
// 4 MB, and only images, PDFs, text, CSV, JSON or zip files (by extension,
// else by the file's own type).

export const maxFiles = 10;
export const maxBytes = 4 * 1024 * 1024;
const extensions = new Set(["png", "jpg", "jpeg", "gif", "webp", "pdf", "txt", "log", "csv", "json", "zip"]);
const types = new Set([
  "image/png",
  "image/jpeg",
  "image/gif",
  "image/webp",
  "application/pdf",
  "text/plain",
  "text/csv",
  "application/json",
  "application/zip",
  "application/x-zip-compressed",
]);

export interface FileLike {
  name: string;
  size: number;
  type: string;
}

// The refusal text for one file, or null when it may be attached.
export function refusal(f: FileLike): string | null {
  if (f.size === 0) return `${f.name} is empty.`;
  if (f.size > maxBytes) return `${f.name} is over 4 MB.`;
  const dot = f.name.lastIndexOf(".");
  const ext = dot > 0 ? f.name.slice(dot + 1).toLowerCase() : "";
  if (!(ext ? extensions.has(ext) : false) && !types.has(f.type.toLowerCase())) return `${f.name}: attach an image, PDF, text or zip file.`;
  return null;
}

// Adds what may be added to the list; the texts say what was refused.
export function addFiles<T extends FileLike>(list: T[], incoming: T[]): { files: T[]; errors: string[] } {
  const files = list.slice();
  const errors: string[] = [];
  for (const f of incoming) {
    const why = refusal(f);
    if (why) {
      errors.push(why);
      continue;
    }
    if (files.length >= maxFiles) {
      if (!errors.includes("Up to 10 files.")) errors.push("Up to 10 files.");
      continue;
    }
    files.push(f);
  }
  return { files, errors };
}

// Names of pasted screenshots: the local time, with "-{n}" from the second.
export function screenshotName(at: Date, n: number): string {
  const p = (v: number) => String(v).padStart(2, "0");
  const stamp = `${at.getFullYear()}-${p(at.getMonth() + 1)}-${p(at.getDate())}-${p(at.getHours())}-${p(at.getMinutes())}-${p(at.getSeconds())}`;
  return `screenshot-${stamp}${n > 1 ? `-${n}` : ""}.png`;
}
