// The data rules of the kit's widgets that chips rely on, apart from their
// components so that they can be checked on their own.

export interface Member {
  id: string;
  name: string;
}

// The mention being typed just before the caret: "@" at the start or after
// a blank, then letters, digits, "_", "." or "-".
export function mentionAt(text: string, caret: number): { start: number; query: string } | null {
  const before = text.slice(0, caret);
  const m = /(^|\s)@([\p{L}\p{N}_.-]*)$/u.exec(before);
  if (!m) return null;
  return { start: before.length - m[2].length - 1, query: m[2] };
}

export function mentionOffers(members: Member[], query: string): Member[] {
  const q = query.toLowerCase();
  return members.filter((m) => m.name.toLowerCase().includes(q) || m.id.toLowerCase().includes(q)).slice(0, 6);
}

// Replaces "@" and the typed part by "@{id} ".
export function applyMention(text: string, caret: number, id: string): { text: string; caret: number } | null {
  const at = mentionAt(text, caret);
  if (!at) return null;
  const insert = `@${id} `;
  return { text: text.slice(0, at.start) + insert + text.slice(caret), caret: at.start + insert.length };
}

// ---- embedding documents

export interface RefHost {
  plugin: string;
  collection: string;
  docId: string;
}
export interface EmbedDoc {
  id: string;
  body?: Record<string, unknown> | null;
  acl?: { mode?: string; workspaceId?: string | null } | null;
}

export function docTitle(body: Record<string, unknown> | null | undefined): string {
  for (const k of ["title", "name", "label"]) {
    const v = body?.[k];
    if (typeof v === "string" && v.trim()) return v.trim();
  }
  return "Untitled";
}

// Which documents of one source can be embedded in the host document.
export function embeddable(docs: EmbedDoc[], source: { plugin: string; collection: string }, host: RefHost, workspaceId?: string | null): EmbedDoc[] {
  return docs.filter((d) => {
    if (source.plugin === host.plugin && source.collection === host.collection && d.id === host.docId) return false;
    if (d.body && "deletedAt" in d.body && d.body.deletedAt) return false;
    const mode = d.acl?.mode;
    if (mode === "team") return true;
    if (workspaceId) return mode === "workspace" && d.acl?.workspaceId === workspaceId;
    return mode !== "workspace" || !d.acl?.workspaceId;
  });
}

export function searchTitles<T extends EmbedDoc>(docs: T[], query: string): T[] {
  const q = query.trim().toLowerCase();
  return q ? docs.filter((d) => docTitle(d.body).toLowerCase().includes(q)) : docs;
}

const chipNames: Record<string, string> = { todo: "To-Do", notes: "Notes", vault: "Vault" };
export const chipName = (id: string) => chipNames[id] ?? id;
