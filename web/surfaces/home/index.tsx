// Home: the greeting with quick actions and the person's grid of widgets,
// laid out as they arranged it (on this device and on the team server), or
// as the company default, or the standard layout for their roles.
import { lazy, memo, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { chipRegistry } from "../../sdk/chip-registry";
import { formatDay } from "../../sdk/kit/dates";
import { useCell } from "../../sdk/kit/use-store";
import { getKey, setKey } from "../../shell/server-client";
import { loadLayoutDocs, ownName, pickLayoutDocs, readLocalLayout, saveCompanyDefault, saveLayout, writeLocalLayout } from "./api";
import { startHomeData, takeEarlyLayouts, useHomeData, useViewer, type Slot } from "./data";
export { homeFirstData } from "./data";
import type { PeopleContext } from "./dialogs";
import { openHr, WidgetBody, type WidgetContext } from "./widgets";
import {
  byRank,
  effectiveLayout,
  firstName,
  greeting,
  handleKey,
  lateCurrent,
  peopleOfDay,
  sameLayout,
  sizeName,
  sizeSpan,
  standardLayout,
  teamsOf,
  widgetById,
  widgets as widgetTable,
  type Doc,
  type Layout,
  type LayoutItem,
  type OptValue,
  type Person,
  type Size,
} from "./rules";
import "./home.css";

// The page's reads start as soon as this code has loaded.
startHomeData();

// The dialogs (with the component library's date fields) load when one
// first opens, or once Home has shown its people and the page is idle.
const loadDialogs = () => import("./dialogs");
const RequestTimeOffDialog = lazy(() => loadDialogs().then((m) => ({ default: m.RequestTimeOffDialog })));
const SetStatusDialog = lazy(() => loadDialogs().then((m) => ({ default: m.SetStatusDialog })));
const RunningLateDialog = lazy(() => loadDialogs().then((m) => ({ default: m.RunningLateDialog })));
const RosterDialog = lazy(() => loadDialogs().then((m) => ({ default: m.RosterDialog })));
const PersonCard = lazy(() => loadDialogs().then((m) => ({ default: m.PersonCard })));
function useDialogsAhead(when: boolean) {
  useEffect(() => {
    if (!when) return;
    const ahead = () => void loadDialogs().catch(() => {});
    if (typeof requestIdleCallback !== "function") {
      const t = setTimeout(ahead, 1000);
      return () => clearTimeout(t);
    }
    const id = requestIdleCallback(ahead, { timeout: 3000 });
    return () => cancelIdleCallback(id);
  }, [when]);
}

const teamFilterKey = "tovel.home.teamFilter";
type DialogName = "timeoff" | "status" | "late" | "roster" | null;

function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 30000);
    return () => clearInterval(t);
  }, []);
  return now;
}

function useNarrow(): boolean {
  const q = "(max-width: 640px)";
  const [narrow, setNarrow] = useState(() => window.matchMedia(q).matches);
  useEffect(() => {
    const m = window.matchMedia(q);
    const f = () => setNarrow(m.matches);
    m.addEventListener("change", f);
    return () => m.removeEventListener("change", f);
  }, []);
  return narrow;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

// Drawn again only when what it shows changes, not with every change of the
// hub around it.
export const HomeSurface = memo(function HomeSurface(props: { onOpenChip?: (label: string) => void }) {
  const { viewer, anySession, companyName, setupCompleted, journey: journeyAnswer } = useViewer();
  const now = useNow();
  const narrow = useNarrow();
  const chips = useCell(chipRegistry);
  const { data, reload } = useHomeData(anySession);
  const openChip = useCallback(
    (label: string) => (props.onOpenChip ? props.onOpenChip(label) : window.dispatchEvent(new CustomEvent("tovel:open-chip", { detail: label }))),
    [props],
  );
  const [announce, setAnnounce] = useState("");
  const say = (text: string) => setAnnounce(text);

  // ---- people
  const directorySlot = data.directory;
  const people = useMemo(() => {
    if (!data.employees.data && !directorySlot.data) return null;
    return peopleOfDay(
      (data.employees.data ?? []).map((d) => d.body),
      directorySlot.data ?? [],
      (data.leaveRequests.data ?? []).map((d) => d.body),
      (data.wfhRequests.data ?? []).map((d) => d.body),
      now,
    );
  }, [data.employees.data, directorySlot.data, data.leaveRequests.data, data.wfhRequests.data, now]);
  useDialogsAhead(people !== null);
  const meKey = handleKey(viewer.me);
  // People by handle (the viewer's own record, a request's employee), one
  // index per answer shared by the widgets rather than one per lookup.
  const byHandle = useMemo(() => {
    const index = new Map<string, Person>();
    for (const p of people ?? []) {
      const k = handleKey(p.handle);
      if (!index.has(k)) index.set(k, p);
    }
    return index;
  }, [people]);
  const personOf = useCallback((handle: unknown): Person | null => byHandle.get(handleKey(handle)) ?? null, [byHandle]);
  const me = personOf(viewer.me);
  const meDoc = data.employees.data?.find((d) => !d.body.deletedAt && handleKey(d.body.username) === meKey) ?? null;
  const teams = useMemo(() => teamsOf(people ?? []), [people]);
  const [team, setTeamState] = useState(() => getKey(teamFilterKey) ?? "All");
  const setTeam = (t: string) => {
    setTeamState(t);
    setKey(teamFilterKey, t);
  };
  const halfDayTypes = useMemo(() => {
    const s = data.settings.data?.find((d) => d.id === "team-mins")?.body.halfDayTypes;
    return Array.isArray(s) ? s.filter((x): x is string => typeof x === "string") : ["pto"];
  }, [data.settings.data]);

  // ---- layouts
  const handle = viewer.me;
  const admins = useMemo(() => new Set((directorySlot.data ?? []).filter((d) => d.admin).map((d) => handleKey(d.handle))), [directorySlot.data]);
  const adminKey = [...admins].sort().join(",");
  // The layout lists read at start, when they are in, give the first
  // layout; otherwise the local copy shows until the lists answer.
  const [first] = useState(() => {
    const lists = anySession ? takeEarlyLayouts() : null;
    return lists ? { docs: pickLayoutDocs(lists, handle, admins), key: `${handle}|${adminKey}` } : null;
  });
  const [personal, setPersonal] = useState<Layout | null>(() => (first?.docs.personal ? first.docs.personal.layout : readLocalLayout(handle)));
  const [personalId, setPersonalId] = useState<string | null>(() => first?.docs.personal?.doc.id ?? null);
  const [companyDefault, setCompanyDefault] = useState<Layout | null>(() => first?.docs.companyDefault ?? null);
  const firstKey = useRef(first?.key ?? null);
  useEffect(() => {
    const used = firstKey.current === `${handle}|${adminKey}`;
    firstKey.current = null;
    if (used) {
      if (first?.docs.personal) writeLocalLayout(handle, first.docs.personal.layout);
      return;
    }
    setPersonal(readLocalLayout(handle));
    if (!anySession) return;
    let live = true;
    loadLayoutDocs(handle, admins).then(
      (docs) => {
        if (!live) return;
        setCompanyDefault(docs.companyDefault);
        if (docs.personal) {
          setPersonalId(docs.personal.doc.id);
          setPersonal(docs.personal.layout);
          writeLocalLayout(handle, docs.personal.layout);
        }
      },
      () => {},
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [handle, anySession, adminKey]);
  const defaultLayout = companyDefault ?? standardLayout(viewer);
  const sessions = { any: anySession };
  const effective = effectiveLayout(personal ?? defaultLayout, viewer, sessions);

  async function persist(next: Layout | null): Promise<boolean> {
    setPersonal(next);
    try {
      const id = await saveLayout(handle, next, personalId);
      setPersonalId(id);
      return true;
    } catch (e) {
      say(`Your layout is saved on this device only — ${messageOf(e)}`);
      return false;
    }
  }

  // ---- customizing
  const [draft, setDraft] = useState<Layout | null>(null);
  const [wasReset, setWasReset] = useState(false);
  const [panel, setPanel] = useState(false);
  const editing = draft !== null;
  const shown = draft ?? effective;
  const begin = () => {
    setDraft(effective);
    setWasReset(false);
    say("Customize mode. Drag widgets, resize or remove them, then choose Done.");
  };
  const cancel = () => {
    setDraft(null);
    setPanel(false);
    say("Changes discarded.");
  };
  async function done() {
    if (!draft) return;
    const current = draft;
    setDraft(null);
    setPanel(false);
    if (sameLayout(current, effective) && !wasReset) {
      say("No changes to save.");
      return;
    }
    const unchangedDefault = wasReset && sameLayout(current, effectiveLayout(defaultLayout, viewer, sessions));
    if (await persist(unchangedDefault ? null : current)) say("Home layout saved.");
  }
  const edit = (f: (items: LayoutItem[]) => LayoutItem[], hidden?: (h: string[]) => string[]) =>
    setDraft((d) => (d ? { ...d, items: f(d.items), hidden: hidden ? hidden(d.hidden) : d.hidden } : d));
  const move = (id: string, by: number) =>
    edit((items) => {
      const i = items.findIndex((x) => x.id === id);
      const j = i + by;
      if (i < 0 || j < 0 || j >= items.length) return items;
      const next = [...items];
      [next[i], next[j]] = [next[j], next[i]];
      return next;
    });
  const moveTo = (id: string, before: string) =>
    edit((items) => {
      const it = items.find((x) => x.id === id);
      if (!it || id === before) return items;
      const rest = items.filter((x) => x.id !== id);
      const at = rest.findIndex((x) => x.id === before);
      return [...rest.slice(0, at < 0 ? rest.length : at), it, ...rest.slice(at < 0 ? rest.length : at)];
    });
  const resize = (id: string, size: Size) => {
    edit((items) => items.map((x) => (x.id === id ? { ...x, size } : x)));
    say(`${widgetById(id)?.title} is now ${sizeName[size]}.`);
  };
  const remove = (id: string) => {
    edit(
      (items) => items.filter((x) => x.id !== id),
      (h) => [...new Set([...h, id])],
    );
    say(`${widgetById(id)?.title} removed. Add it back from Add widgets.`);
  };
  const add = (id: string) => {
    const w = widgetById(id);
    if (!w) return;
    edit(
      (items) => (items.some((x) => x.id === id) ? items : [...items, { id, size: w.size }]),
      (h) => h.filter((x) => x !== id),
    );
  };
  const reset = () => {
    setDraft(effectiveLayout(defaultLayout, viewer, sessions));
    setWasReset(true);
    say(`Reset to the ${companyDefault ? "company" : "standard"} default. Choose Done to keep it.`);
  };
  async function saveDefault() {
    if (!draft) return;
    try {
      await saveCompanyDefault(draft);
      setCompanyDefault(draft);
      say("Saved — everyone who hasn't customised Home now starts from this layout.");
    } catch {
      say("Could not save the company default.");
    }
  }
  // Options (calendar view, holiday regions) are kept at once.
  const setOpts = (id: string, opts: Record<string, OptValue>) => {
    if (draft) {
      edit((items) => items.map((x) => (x.id === id ? { ...x, opts } : x)));
      return;
    }
    const next = { ...effective, items: effective.items.map((x) => (x.id === id ? { ...x, opts } : x)) };
    void persist(next);
  };

  // ---- dialogs
  const [dialog, setDialog] = useState<DialogName>(null);
  const [person, setPerson] = useState<string | null>(null);
  const peopleCtx: PeopleContext = {
    now,
    me,
    meDoc,
    people: people ?? [],
    balances: data.balances.data ?? [],
    leave: data.leaveRequests.data ?? [],
    halfDayTypes,
    teams,
    directory: directorySlot.data ?? [],
    isAdmin: viewer.isAdmin,
  };

  const slot = (name: string) => (data as unknown as Record<string, Slot<Doc[]>>)[name] ?? { data: [], error: null, loading: false };
  const docs = (name: string) => slot(name).data ?? [];
  const ctx: WidgetContext = {
    now,
    viewer,
    me,
    people,
    personOf,
    peopleSlot: directorySlot,
    slot,
    docs,
    reload: (names) => void reload(names as never),
    team: team === "All" || teams.includes(team) ? team : "All",
    setTeam,
    teams,
    companyName,
    setupCompleted,
    journey: journeyAnswer,
    openChip,
    requestTimeOff: () => setDialog("timeoff"),
    openPerson: (p) => setPerson(p.handle),
    openRoster: () => setDialog("roster"),
    setOpts,
  };

  // Time off is asked for in the HR records Home reads and writes itself
  // (the widget's own button does the same): what it needs is a server
  // holding them, not the HR chip's screens.
  const hasHr = anySession;
  const late = me ? lateCurrent(me.statusNote, me.noteSetAt, now) : false;
  // A person Home's records do not name (a cloud company without an HR
  // record for them) is greeted by their profile's name, not their handle.
  const known = me?.name || directorySlot.data?.find((d) => handleKey(d.handle) === meKey && d.name !== d.handle)?.name || "";
  const [profileName, setProfileName] = useState<{ who: string | null; name: string | null } | null>(null);
  const lookUp = anySession && !known && !data.employees.loading && !directorySlot.loading;
  useEffect(() => {
    if (!lookUp) return;
    let live = true;
    const who = viewer.me;
    void ownName().then((n) => live && setProfileName({ who, name: n }));
    return () => {
      live = false;
    };
  }, [lookUp, viewer.me]);
  const name = known || (profileName?.who === viewer.me ? profileName?.name : null) || viewer.me || "";
  const dragging = useRef<string | null>(null);
  const items = narrow && !editing ? byRank(shown.items) : shown.items;
  const selected = person ? (people ?? []).find((p) => p.handle === person) ?? null : null;

  return (
    <div className="home">
      <div className="home-greeting">
        <div>
          <h2 className="home-greeting__hello">
            {greeting(now)}
            {firstName(name) ? `, ${firstName(name)}` : ""}
          </h2>
          <div className="home-muted">{formatDay(now)}</div>
        </div>
        <div className="home-actions">
          {editing ? (
            <>
              <button type="button" className="btn" onClick={() => setPanel(!panel)} aria-expanded={panel}>Add widgets</button>
              <button type="button" className="btn" onClick={cancel}>Cancel</button>
              <button type="button" className="btn btn--primary" onClick={() => void done()}>Done</button>
            </>
          ) : (
            <>
              <button
                type="button"
                className="btn"
                disabled={!hasHr}
                title={hasHr ? undefined : "The HR chip isn't available to you yet"}
                aria-describedby={hasHr ? undefined : "home-no-hr"}
                onClick={() => setDialog("timeoff")}
                data-usage="home.requestTimeOff"
              >
                Request time off
              </button>
              {!hasHr && (
                // Said on the page too: a title alone shows only to a mouse.
                <span id="home-no-hr" className="home-muted home-actions__why">
                  The HR chip isn't available to you yet
                </span>
              )}
              <button type="button" className="btn" onClick={() => setDialog("late")} data-usage="home.late">
                {late ? "I'm running late ✓" : "Running late"}
              </button>
              <button type="button" className="btn" onClick={() => setDialog("status")} data-usage="home.status">Set my status</button>
              {viewer.isHrManager && (
                <button type="button" className="btn" onClick={openHr} data-usage="home.announce">Post announcement</button>
              )}
              <button type="button" className="btn" onClick={begin} data-usage="home.customize">Customize</button>
            </>
          )}
        </div>
      </div>

      {editing && panel && (
        <section className="home-panel" aria-label="Widgets">
          <h3>Widgets on your Home</h3>
          <ul className="home-list">
            {shown.items.map((it, i) => (
              <li
                key={it.id}
                className="home-row"
                data-panel-widget={it.id}
                onDragOver={(e) => e.preventDefault()}
                onDrop={(e) => {
                  e.preventDefault();
                  if (dragging.current) moveTo(dragging.current, it.id);
                  dragging.current = null;
                }}
              >
                <span
                  className="home-row__handle"
                  draggable
                  title={`Drag ${widgetById(it.id)?.title} to move it`}
                  aria-hidden="true"
                  onDragStart={(e) => {
                    dragging.current = it.id;
                    e.dataTransfer.effectAllowed = "move";
                    e.dataTransfer.setData("text/plain", it.id);
                  }}
                >
                  ⠿
                </span>
                <label>
                  <input type="checkbox" role="switch" checked onChange={() => remove(it.id)} /> {widgetById(it.id)?.title}
                </label>
                <button type="button" className="btn" aria-label={`Move ${widgetById(it.id)?.title} up`} disabled={i === 0} onClick={() => move(it.id, -1)}>↑</button>
                <button type="button" className="btn" aria-label={`Move ${widgetById(it.id)?.title} down`} disabled={i === shown.items.length - 1} onClick={() => move(it.id, 1)}>↓</button>
              </li>
            ))}
          </ul>
          <h3>Widgets you can add</h3>
          <ul className="home-list">
            {widgetTable
              .filter((w) => !shown.items.some((x) => x.id === w.id) && effectiveLayout({ v: 1, items: [], hidden: [] }, viewer, sessions).items.some((x) => x.id === w.id))
              .map((w) => (
                <li key={w.id}>
                  <label>
                    <input type="checkbox" role="switch" checked={false} onChange={() => add(w.id)} /> {w.title}
                  </label>
                  <div className="home-muted">{w.description}</div>
                </li>
              ))}
          </ul>
          <div className="home-row">
            <button type="button" className="btn" onClick={reset}>Reset to default</button>
            {viewer.isAdmin && (
              <button type="button" className="btn" onClick={() => void saveDefault()}>Save as company default</button>
            )}
          </div>
        </section>
      )}

      <div className={`home-grid${editing ? " home-grid--editing" : ""}`}>
        {items.map((it) => {
          const w = widgetById(it.id)!;
          return (
            <section
              key={it.id}
              className={`home-cell home-cell--${it.size}`}
              style={{ gridColumn: narrow ? undefined : `span ${sizeSpan[it.size]}` }}
              aria-label={w.title}
              data-widget={it.id}
              tabIndex={editing ? 0 : undefined}
              draggable={editing}
              onDragStart={() => (dragging.current = it.id)}
              onDragOver={(e) => editing && e.preventDefault()}
              onDrop={(e) => {
                e.preventDefault();
                if (dragging.current) moveTo(dragging.current, it.id);
                dragging.current = null;
              }}
              onKeyDown={(e) => {
                if (!editing || e.target !== e.currentTarget) return;
                if (e.key === "ArrowLeft" || e.key === "ArrowUp") {
                  e.preventDefault();
                  move(it.id, -1);
                } else if (e.key === "ArrowRight" || e.key === "ArrowDown") {
                  e.preventDefault();
                  move(it.id, 1);
                }
              }}
            >
              <header className="home-cell__head">
                <h3>{w.title}</h3>
                {editing && (
                  <span className="home-row">
                    {w.sizes.map((s) => (
                      <button key={s} type="button" className={`kit-chip${it.size === s ? " kit-chip--on" : ""}`} aria-pressed={it.size === s} aria-label={`${w.title} ${sizeName[s]}`} onClick={() => resize(it.id, s)}>
                        {s.toUpperCase()}
                      </button>
                    ))}
                    <button type="button" className="btn" aria-label={`Remove ${w.title}`} onClick={() => remove(it.id)}>×</button>
                  </span>
                )}
              </header>
              <div className="home-cell__body" inert={editing || undefined}>
                <WidgetBody c={ctx} item={it} />
              </div>
            </section>
          );
        })}
      </div>

      <div className="visually-hidden" role="status" aria-live="polite">{announce}</div>

<Suspense fallback={null}>
              {dialog === "timeoff" && <RequestTimeOffDialog ctx={peopleCtx} onClose={() => setDialog(null)} onSent={() => { setDialog(null); void reload(["leaveRequests"]); }} />}
        {dialog === "status" && <SetStatusDialog meDoc={meDoc} onClose={() => setDialog(null)} onSaved={() => { setDialog(null); void reload(["employees"]); }} />}
        {dialog === "late" && <RunningLateDialog ctx={peopleCtx} onClose={() => setDialog(null)} onSaved={() => void reload(["employees"])} />}
        {dialog === "roster" && <RosterDialog ctx={peopleCtx} onClose={() => setDialog(null)} />}
        {selected && <PersonCard p={selected} ctx={peopleCtx} portfolio={selected.portfolio} onClose={() => setPerson(null)} />}
      </Suspense>
    </div>
  );
});
