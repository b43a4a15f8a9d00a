// What Home reads while mounted: the HR collections and the directory, at
// once and every 60 seconds while the window is visible, each keeping its
// last good answer and its own error; and who the viewer is.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import {
  currentUser,
  hasDataServer,
  hasFunction,
  isCloudMode,
  isLeadership,
  isTovelAdmin,
  onLogin,
  onLogout,
  onRoleChange,
  teamLeadScope,
} from "../../shell/server-client";
import { cloudSession } from "../../shell/session";
import { fetchLayoutLists, hrCollections, journey, listDirectory, listHr, type HrCollection, type LayoutLists } from "./api";
import type { DirectoryEntry, Doc, Viewer } from "./rules";

export interface Slot<T> {
  data: T | null;
  error: string | null;
  loading: boolean;
}
export type HomeData = Record<HrCollection, Slot<Doc[]>> & { directory: Slot<DirectoryEntry[]> };
type Key = HrCollection | "directory";

const empty = <T>(): Slot<T> => ({ data: null, error: null, loading: true });
const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

// A newer revision already held (of an announcement or an acknowledgement)
// wins over an older answer.
function keepNewer(held: Doc[] | null, next: Doc[]): Doc[] {
  if (!held) return next;
  const before = new Map(held.map((d) => [d.id, d]));
  return next.map((d) => {
    const h = before.get(d.id);
    const hr = Number(h?.revision);
    const nr = Number(d.revision);
    return h && Number.isFinite(hr) && Number.isFinite(nr) && hr > nr ? h : d;
  });
}

const fetchOne = (k: Key): Promise<unknown> => (k === "directory" ? listDirectory() : listHr(k));

// Home's reads start together the moment its code arrives, before the first
// render: the first load takes these answers instead of asking again when
// they are fresh and for the same person. Answers already in when Home
// mounts are its first state, so Home renders once with them rather than
// once per answer; the hub's first render waits for them (`homeFirstData`).
type Settled = { ok: true; value: unknown } | { ok: false; error: unknown };
let early: {
  at: number;
  who: string | null;
  answers: Map<Key, Promise<unknown>>;
  settled: Map<Key, Settled>;
  layouts: Settled | null;
  all: Promise<void>;
} | null = null;
export function startHomeData(): void {
  if (!hasDataServer()) return;
  const answers = new Map<Key, Promise<unknown>>();
  const settled = new Map<Key, Settled>();
  const waits: Promise<unknown>[] = [];
  const state = { at: Date.now(), who: currentUser(), answers, settled, layouts: null as Settled | null, all: Promise.resolve() };
  for (const k of [...hrCollections, "directory"] as Key[]) {
    const p = fetchOne(k);
    waits.push(p.then((value) => settled.set(k, { ok: true, value }), (error) => settled.set(k, { ok: false, error })));
    answers.set(k, p);
  }
  waits.push(fetchLayoutLists().then((value) => (state.layouts = { ok: true, value }), (error) => (state.layouts = { ok: false, error })));
  state.all = Promise.all(waits).then(() => {});
  early = state;
}
export const homeFirstData = (): Promise<void> => early?.all ?? Promise.resolve();
function fresh(): typeof early {
  if (!early || Date.now() - early.at > 5000 || early.who !== currentUser()) early = null;
  return early;
}
function takeEarly(k: Key): Promise<unknown> | null {
  const e = fresh();
  const p = e?.answers.get(k) ?? null;
  e?.answers.delete(k);
  return p;
}
// An answer that is already in, taken once.
function takeSettled(k: Key): Settled | null {
  const e = fresh();
  const s = e?.answers.has(k) ? (e.settled.get(k) ?? null) : null;
  if (s) e!.answers.delete(k);
  return s;
}
// The layout lists read at start, once, when they are in.
export function takeEarlyLayouts(): LayoutLists | null {
  const e = fresh();
  const s = e?.layouts ?? null;
  if (e) e.layouts = null;
  return s?.ok ? (s.value as LayoutLists) : s ? { mine: [], defaults: [] } : null;
}

const slotOf = (k: Key, s: Settled, held: unknown[] | null) =>
  s.ok
    ? { data: k === "announcements" || k === "announcementAcks" ? keepNewer(held as Doc[] | null, s.value as Doc[]) : s.value, error: null, loading: false }
    : { data: held, error: messageOf(s.error), loading: false };

export function useHomeData(active: boolean) {
  // Keys whose first answer came with the first state.
  const taken = useRef<Set<Key> | null>(null);
  const [data, setData] = useState<HomeData>(() => {
    const got = new Set<Key>();
    const d = {} as Record<Key, Slot<unknown>>;
    for (const k of [...hrCollections, "directory"] as Key[]) {
      const s = active ? takeSettled(k) : null;
      if (s) got.add(k);
      d[k] = s ? slotOf(k, s, null) : empty<unknown>();
    }
    taken.current = got;
    return d as HomeData;
  });
  const live = useRef(true);
  const load = useCallback(async (only?: Key[]) => {
    const keys: Key[] = only ?? [...hrCollections, "directory"];
    await Promise.all(
      keys.map(async (k) => {
        let s: Settled;
        try {
          s = { ok: true, value: await (takeEarly(k) ?? fetchOne(k)) };
        } catch (error) {
          s = { ok: false, error };
        }
        if (!live.current) return;
        setData((d) => ({ ...d, [k]: slotOf(k, s, d[k].data) }));
      }),
    );
  }, []);

  useEffect(() => {
    live.current = true;
    if (!active) return;
    const got = taken.current;
    taken.current = null;
    const first = got ? ([...hrCollections, "directory"] as Key[]).filter((k) => !got.has(k)) : undefined;
    if (!first || first.length) void load(first);
    const t = setInterval(() => {
      if (document.visibilityState !== "hidden") void load();
    }, 60000);
    return () => {
      live.current = false;
      clearInterval(t);
    };
  }, [active, load]);
  return { data, reload: load, setData };
}

// Who the viewer is, from the cloud session, the team-server session and the
// role record, as one text that changes only when one of those answers does:
// a change elsewhere (the cloud session starting, a role refresh that finds
// the same roles) does not draw Home again.
function viewerKey(): string {
  const s = cloudSession.current();
  const row = s.status === "signedIn" ? s.companies?.find((c) => c.org_id === s.activeOrgId) : undefined;
  const lead = teamLeadScope();
  return JSON.stringify([
    hasDataServer(),
    currentUser(),
    hasFunction("hr_manager"),
    lead.teams.length + lead.subTeams.length > 0,
    isTovelAdmin(),
    isLeadership(),
    row ? [row.role, row.name || row.slug, row.setup_completed ?? true, hasFunction("finance")] : null,
  ]);
}
// Role, sign-in, sign-out and cloud changes.
function onViewerChange(f: () => void): () => void {
  const offs = [cloudSession.subscribe(f), onRoleChange(f), onLogin(f), onLogout(f)];
  return () => offs.forEach((off) => off());
}

export function useViewer(): {
  viewer: Viewer;
  anySession: boolean;
  companyName: string | null;
  setupCompleted: boolean;
  journey: Record<string, unknown> | null;
} {
  const key = useSyncExternalStore(onViewerChange, viewerKey);
  const [joined, setJoined] = useState<Record<string, unknown> | null>(null);
  // The journey is asked again on every role, sign-in, sign-out and cloud
  // change; only a different answer draws Home again.
  useEffect(() => {
    let asked = 0;
    const ask = () => {
      const n = ++asked;
      void journey().then((j) => n === asked && setJoined((held) => (JSON.stringify(held) === JSON.stringify(j) ? held : j)));
    };
    ask();
    let org = cloudSession.current().activeOrgId;
    const offs = [
      cloudSession.subscribe((st) => {
        if (st.activeOrgId !== org) ask();
        org = st.activeOrgId;
      }),
      onRoleChange(ask),
      onLogin(ask),
      onLogout(ask),
    ];
    return () => {
      asked = -1;
      offs.forEach((off) => off());
    };
  }, []);
  return useMemo(() => {
    const [anySession, me, isHrManager, isTeamLead, isAdmin, lead, company] = JSON.parse(key) as [
      boolean,
      string | null,
      boolean,
      boolean,
      boolean,
      boolean,
      [string, string, boolean, boolean] | null,
    ];
    const viewer: Viewer = {
      isJoiner: !!joined,
      me,
      isHrManager,
      isTeamLead,
      isAdmin,
      isLeadership: lead,
      isCloudAdmin: company?.[0] === "owner" || company?.[0] === "admin",
      isCloudFinance: !!company && company[3],
    };
    return { viewer, anySession, companyName: company ? company[1] : null, setupCompleted: company ? company[2] : true, journey: joined };
  }, [key, joined]);
}

export const reopenSetup = (step?: string) => cloudSession.reopenSetup(step);
export const cloudModeNow = isCloudMode;
