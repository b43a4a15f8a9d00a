// Home's calls: the HR records in the team server's plug-in data store, the
// directory, the layout documents of the shell's own module, the cloud's
// set-up and filing procedures, and notifications.
import { server } from "../../shell/cloud-adapters";
import { orgRpc } from "../../shell/cloud";
import { getKey, ServerHttpError, setKey, removeKey, isCloudMode } from "../../shell/server-client";
import { sendNotification, type SendRequest } from "../../sdk/notifications";
import { readDocs, readDirectory, readLayout, newestDoc, randomId, type Doc, type Layout, layoutStorageKey, handleKey } from "./rules";

export const hrModule = "hr";
export const coreModule = "_core";
export const hrCollections = ["employees", "leaveRequests", "wfhRequests", "balances", "announcements", "announcementAcks", "settings"] as const;
export type HrCollection = (typeof hrCollections)[number];

export const teamAcl = { mode: "team", write: "readers" };

export async function listHr(collection: HrCollection): Promise<Doc[]> {
  return readDocs(await server.pluginData.list(hrModule, collection));
}
export async function getHr(collection: string, id: string): Promise<Doc | null> {
  try {
    const answer = await server.pluginData.get(hrModule, collection, id);
    return readDocs([answer])[0] ?? null;
  } catch (e) {
    if (e instanceof ServerHttpError && e.status === 404) return null;
    throw e;
  }
}
export async function putHr(collection: string, id: string, body: unknown, acl: unknown, ifRevision?: unknown): Promise<Doc | null> {
  const answer = await server.pluginData.put(hrModule, collection, id, body, acl, ifRevision);
  return readDocs([answer && typeof answer === "object" && "id" in (answer as object) ? answer : { id, body, ...(answer as object) }])[0] ?? null;
}

// Team and sub-team names by id, from both lists the data server keeps.
export async function teamNamesById(): Promise<Map<string, string>> {
  const out = new Map<string, string>();
  const read = (answer: unknown) => {
    const rows = Array.isArray(answer) ? answer : ((answer as { items?: unknown[] } | null)?.items ?? []);
    for (const r of Array.isArray(rows) ? rows : []) {
      const t = r as Record<string, unknown>;
      if (t && (typeof t.id === "string" || typeof t.id === "number") && typeof t.name === "string") out.set(String(t.id), t.name);
    }
  };
  await Promise.all([server.teams.list().then(read, () => {}), server.teamDirectory.list().then(read, () => {})]);
  return out;
}

export async function listDirectory() {
  return readDirectory(await server.directory.list());
}

// The person's own name as their profile gives it, for a greeting when
// neither an HR record nor the directory names them.
export async function ownName(): Promise<string | null> {
  try {
    const me = (await server.me()) as Record<string, unknown> | null;
    const name = typeof me?.displayName === "string" ? me.displayName.trim() : typeof me?.name === "string" ? me.name.trim() : "";
    return name || null;
  } catch {
    return null;
  }
}

// The joining journey, only asked for in a cloud company.
export async function journey(): Promise<Record<string, unknown> | null> {
  if (!isCloudMode()) return null;
  try {
    const a = await server.domain.call("papers", "GET", "/v1/papers/me/journey");
    return a && typeof a === "object" && (a as Record<string, unknown>).caseId ? (a as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export const getSetup = () => orgRpc("get_setup");

// ---- layouts

export function readLocalLayout(handle: string | null): Layout | null {
  try {
    return readLayout(JSON.parse(getKey(layoutStorageKey(handle)) ?? "null"));
  } catch {
    return null;
  }
}
export function writeLocalLayout(handle: string | null, layout: Layout | null) {
  if (layout) setKey(layoutStorageKey(handle), JSON.stringify(layout));
  else removeKey(layoutStorageKey(handle));
}

export interface LayoutDocs {
  personal: { doc: Doc; layout: Layout | null } | null;
  companyDefault: Layout | null;
}

// The two layout lists as the store answers them; the company default list
// may be refused (read as none).
export interface LayoutLists {
  mine: Doc[];
  defaults: Doc[];
}
export async function fetchLayoutLists(): Promise<LayoutLists> {
  const [mine, defaults] = await Promise.all([
    server.pluginData.list(coreModule, "homeLayout").then(readDocs),
    server.pluginData.list(coreModule, "homeDefault").then(readDocs, () => [] as Doc[]),
  ]);
  return { mine, defaults };
}

// The person's newest own document, and the newest default of an admin.
export function pickLayoutDocs(lists: LayoutLists, me: string | null, admins: Set<string>): LayoutDocs {
  const own = lists.mine.filter((d) => !d.owner || !me || handleKey(d.owner) === handleKey(me));
  const newest = newestDoc(own);
  const def = newestDoc(lists.defaults.filter((d) => d.owner && admins.has(handleKey(d.owner))));
  return {
    personal: newest ? { doc: newest, layout: readLayout(newest.body.layout) } : null,
    companyDefault: def ? readLayout(def.body.layout) : null,
  };
}

export async function loadLayoutDocs(me: string | null, admins: Set<string>): Promise<LayoutDocs> {
  return pickLayoutDocs(await fetchLayoutLists(), me, admins);
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

// Saves the personal layout (null: none, so the default applies). The local
// copy is written first; a refused first write is tried once more under a
// suffixed key. Answers the document id used, or fails with the reason.
export async function saveLayout(me: string | null, layout: Layout | null, existingId: string | null): Promise<string> {
  writeLocalLayout(me, layout);
  const body = { layout, savedAt: Date.now() };
  const id = existingId ?? layoutStorageKey(me).slice("tovel.home.layout.".length);
  try {
    await server.pluginData.put(coreModule, "homeLayout", id, body, { mode: "private" });
    return id;
  } catch (e) {
    if (!(e instanceof ServerHttpError && e.status === 403 && !existingId)) throw new Error(messageOf(e));
    const again = `${id}.${randomId(6)}`;
    try {
      await server.pluginData.put(coreModule, "homeLayout", again, body, { mode: "private" });
      return again;
    } catch (e2) {
      throw new Error(messageOf(e2));
    }
  }
}

export async function saveCompanyDefault(layout: Layout): Promise<void> {
  const body = { layout, savedAt: Date.now() };
  try {
    await server.pluginData.put(coreModule, "homeDefault", "default", body, { mode: "team" });
  } catch (e) {
    if (!(e instanceof ServerHttpError && e.status === 403)) throw e;
    await server.pluginData.put(coreModule, "homeDefault", `default.${randomId(6)}`, body, { mode: "team" });
  }
}

// Notifications from Home go out as the HR chip's, except those that lead
// back to Home. A failure is the caller's to report or ignore.
export function notify(request: SendRequest, moduleId = hrModule): Promise<void> {
  return sendNotification(moduleId, request);
}
