// The signed-in person's own record as the profile page shows it, and the
// one rule for the name shown for them (rail button, menu, profile page):
// the record's display name, else its login.
import { server } from "./cloud-adapters";

type Rec = Record<string, unknown>;

// Fired when the person changed their own record, so that every place that
// shows it reads it again.
export const OWN_RECORD_CHANGED = "tovel:own-record-changed";
export const tellOwnRecordChanged = () => window.dispatchEvent(new Event(OWN_RECORD_CHANGED));

const text = (v: unknown) => (typeof v === "string" && v.trim() ? v.trim() : null);

export function ownName(record: Rec | null | undefined, login?: string | null): string | null {
  return text(record?.displayName) ?? text(record?.id) ?? text(login);
}

// Their entry in the people list (found by `id`, the login) with the answer
// of `me` over it.
export function mergeOwn(list: unknown, me: unknown, login: string | null): Rec | null {
  const rows = (Array.isArray(list) ? list : ((list as { items?: unknown[] } | null)?.items ?? [])) as Rec[];
  const entry = login ? rows.find((p) => p && typeof p === "object" && String(p.id ?? "").toLowerCase() === login.toLowerCase()) : undefined;
  const mine = me && typeof me === "object" ? (me as Rec) : null;
  if (!entry && !mine) return null;
  return { ...(entry ?? {}), ...(mine ?? {}), ...(entry ? { id: entry.id } : {}) };
}

// `me` answers the role record and, on most servers, the profile; the people
// list is read only when it gives no display name.
export async function readOwnRecord(login: string | null): Promise<Rec | null> {
  const me = await server.me().catch(() => null);
  if (text((me as Rec | null)?.displayName) || !login) return mergeOwn(null, me, login);
  const list = await server.listProfiles().catch(() => null);
  return mergeOwn(list, me, login);
}
