// What Home reads while mounted: the HR collections and the directory, at
// once and every 60 seconds while the window is visible, each keeping its
// last good answer and its own error; and who the viewer is.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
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
import { useCloudSession } from "../../sdk/kit/use-store";
import { hrCollections, journey, listDirectory, listHr, type HrCollection } from "./api";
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
// they are fresh and for the same person.
let early: { at: number; who: string | null; answers: Map<Key, Promise<unknown>> } | null = null;
export function startHomeData(): void {
  if (!hasDataServer()) return;
  const answers = new Map<Key, Promise<unknown>>();
  for (const k of [...hrCollections, "directory"] as Key[]) {
    const p = fetchOne(k);
    p.catch(() => {});
    answers.set(k, p);
  }
  early = { at: Date.now(), who: currentUser(), answers };
}
function takeEarly(k: Key): Promise<unknown> | null {
  if (!early || Date.now() - early.at > 5000 || early.who !== currentUser()) {
    early = null;
    return null;
  }
  const p = early.answers.get(k) ?? null;
  early.answers.delete(k);
  return p;
}

export function useHomeData(active: boolean) {
  const [data, setData] = useState<HomeData>(() => {
    const d = { directory: empty<DirectoryEntry[]>() } as HomeData;
    for (const c of hrCollections) d[c] = empty<Doc[]>();
    return d;
  });
  const live = useRef(true);
  const load = useCallback(async (only?: Key[]) => {
    const keys: Key[] = only ?? [...hrCollections, "directory"];
    await Promise.all(
      keys.map(async (k) => {
        try {
          const value = await (takeEarly(k) ?? fetchOne(k));
          if (!live.current) return;
          setData((d) => ({
            ...d,
            [k]: { data: k === "announcements" || k === "announcementAcks" ? keepNewer(d[k].data, value as Doc[]) : value, error: null, loading: false },
          }));
        } catch (e) {
          if (!live.current) return;
          setData((d) => ({ ...d, [k]: { ...d[k], error: messageOf(e), loading: false } }));
        }
      }),
    );
  }, []);

  useEffect(() => {
    live.current = true;
    if (!active) return;
    void load();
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

// Re-renders on role, sign-in, sign-out and cloud changes.
export function useSessionTick(): number {
  const [n, setN] = useState(0);
  useEffect(() => {
    const bump = () => setN((x) => x + 1);
    const offs = [onRoleChange(bump), onLogin(bump), onLogout(bump)];
    return () => offs.forEach((f) => f());
  }, []);
  return n;
}

export function useViewer(): {
  viewer: Viewer;
  anySession: boolean;
  companyName: string | null;
  setupCompleted: boolean;
  journey: Record<string, unknown> | null;
} {
  const s = useCloudSession();
  const tick = useSessionTick();
  const [joined, setJoined] = useState<Record<string, unknown> | null>(null);
  const anySession = hasDataServer();
  useEffect(() => {
    let live = true;
    void journey().then((j) => live && setJoined(j));
    return () => {
      live = false;
    };
  }, [s.activeOrgId, tick]);
  return useMemo(() => {
    const row = s.status === "signedIn" ? s.companies?.find((c) => c.org_id === s.activeOrgId) : undefined;
    const lead = teamLeadScope();
    const viewer: Viewer = {
      isJoiner: !!joined,
      me: currentUser(),
      isHrManager: hasFunction("hr_manager"),
      isTeamLead: lead.teams.length + lead.subTeams.length > 0,
      isAdmin: isTovelAdmin(),
      isLeadership: isLeadership(),
      isCloudAdmin: row?.role === "owner" || row?.role === "admin",
      isCloudFinance: !!row && hasFunction("finance"),
    };
    return {
      viewer,
      anySession,
      companyName: row ? row.name || row.slug : null,
      setupCompleted: row?.setup_completed ?? true,
      journey: joined,
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s, tick, joined, anySession]);
}

export const reopenSetup = (step?: string) => cloudSession.reopenSetup(step);
export const cloudModeNow = isCloudMode;
