// Settings: seven groups of the person's own preferences, a search over the
// fixed catalogue and deep links that open a group and point at a setting.
import { memo, startTransition, useEffect, useMemo, useRef, useState, type ComponentType, type KeyboardEvent } from "react";
import { callEngine, hasEngine } from "../../shell/engine";
import { currentRole, currentUser, isLoggedIn, onLogin, onLogout, onRoleChange } from "../../shell/server-client";
import { server } from "../../shell/cloud-adapters";
import { cloudSession } from "../../shell/session";
import { countUsage } from "../../shell/usage";
import { Icon } from "../../sdk/kit/icons";
import { preloadable } from "../../sdk/kit/preloadable";
import { groupById, listedGroups, resolveSettingsRoute, searchSettings, type SettingsEnv } from "./catalogue";
import { AppearancePane } from "./pane-appearance";
import "./settings.css";

export { resolveSettingsRoute, searchSettings } from "./catalogue";
export { settingAnchor } from "./cards";

// Appearance, the pane a wide window opens on, comes with the surface; each
// other pane is a chunk of its own, fetched when its group is pointed at or
// focused, once the surface is idle, or when it is opened. Moving to a pane
// is a transition, so the pane on screen stays until the next one's code is
// in; a pane whose code is in renders at once.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
function lazyPane<P extends Record<string, any>>(load: () => Promise<ComponentType<P>>) {
  const Pane = preloadable(() => load().then((c) => ({ default: c })));
  return Object.assign(memo(Pane), { preload: Pane.preload });
}

// The panes are drawn again only when their own inputs change, not when an
// answer that they do not show (the version line, whether side-loading is
// allowed) arrives after the surface's first render.
const Appearance = memo(AppearancePane);

const panes = {
  notifications: lazyPane(() => import("./pane-notifications").then((m) => m.NotificationsPane)),
  general: lazyPane(() => import("./pane-general").then((m) => m.GeneralPane)),
  privacy: lazyPane(() => import("./pane-privacy").then((m) => m.PrivacyPane)),
  aiassistants: lazyPane(() => import("./pane-ai").then((m) => m.AiAssistantsPane)),
  connections: lazyPane(() => import("./pane-connections").then((m) => m.ConnectionsPane)),
  about: lazyPane(() => import("./pane-about").then((m) => m.AboutPane)),
};
const preloadPane = (group: string | null | undefined) => (group && group in panes ? panes[group as keyof typeof panes].preload() : undefined);

const narrowQuery = "(max-width: 640px)";

function useNarrow() {
  const [narrow, setNarrow] = useState(() => window.matchMedia?.(narrowQuery).matches ?? false);
  useEffect(() => {
    const m = window.matchMedia?.(narrowQuery);
    if (!m) return;
    const on = () => setNarrow(m.matches);
    m.addEventListener("change", on);
    return () => m.removeEventListener("change", on);
  }, []);
  return narrow;
}

// Whether this person may side-load chips: asked of the team server again
// whenever the sessions or the role change.
function useSideload(): boolean | null {
  const [value, setValue] = useState<boolean | null>(() => (isLoggedIn() ? null : false));
  useEffect(() => {
    let run = 0;
    let asked: string | null = null;
    const ask = () => {
      // Only a change of the sessions or the role asks again.
      const c = cloudSession.current();
      const key = JSON.stringify([isLoggedIn(), currentUser(), currentRole(), c.status, c.userId, c.activeOrgId]);
      if (key === asked) return;
      asked = key;
      const mine = ++run;
      if (!isLoggedIn()) return setValue(false);
      setValue(null);
      (server as unknown as { canSideload(): Promise<unknown> })
        .canSideload()
        .then((v) => mine === run && setValue(v === true))
        .catch(() => mine === run && setValue(false));
    };
    ask();
    const again = () => {
      asked = null;
      ask();
    };
    const offs = [onLogin(again), onLogout(again), onRoleChange(again), cloudSession.subscribe(ask)];
    return () => {
      run++;
      offs.forEach((f) => f());
    };
  }, []);
  return value;
}

export function useAppVersion(): string {
  const [version, setVersion] = useState("…");
  useEffect(() => {
    let live = true;
    callEngine<string>("plugin:app|version").then(
      (v) => live && setVersion(typeof v === "string" && v ? v : "dev"),
      () => live && setVersion("dev"),
    );
    return () => {
      live = false;
    };
  }, []);
  return version;
}

interface View {
  group: string | null;
  focus: string | null;
  n: number;
}

const prefersReducedMotion = () => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true;

function pointAt(pane: HTMLElement | null, id: string): (() => void) | null {
  const el = pane?.querySelector<HTMLElement>(`[data-setting-id="${CSS.escape(id)}"]`);
  if (!el) return null;
  el.scrollIntoView?.({ block: "center", behavior: prefersReducedMotion() ? "auto" : "smooth" });
  el.classList.remove("set-anchor--hit");
  void el.offsetWidth; // restarts the highlight's animation
  el.classList.add("set-anchor--hit");
  const pressed = el.querySelector<HTMLElement>('[aria-pressed="true"], [aria-selected="true"], [aria-checked="true"]');
  const visible = Array.from(el.querySelectorAll<HTMLElement>('input, button, a[href], [tabindex]:not([tabindex="-1"])')).find(
    (x) => x.getClientRects().length > 0 && !(x as HTMLButtonElement).disabled,
  );
  (pressed ?? visible)?.focus({ preventScroll: true });
  const off = setTimeout(() => el.classList.remove("set-anchor--hit"), 2400);
  return () => clearTimeout(off);
}

export function SettingsSurface(props: { initialSection?: string }) {
  const sideload = useSideload();
  const env: SettingsEnv = useMemo(() => ({ popOut: hasEngine(), sideload }), [sideload]);
  const narrow = useNarrow();
  const version = useAppVersion();
  const [view, setView] = useState<View>(() => {
    const r = resolveSettingsRoute(props.initialSection, env);
    return { group: r?.group ?? null, focus: r?.focus ?? null, n: 0 };
  });
  const [query, setQuery] = useState("");
  const paneRef = useRef<HTMLDivElement | null>(null);

  // A new initial section that resolves navigates there.
  const lastSection = useRef(props.initialSection);
  useEffect(() => {
    if (props.initialSection === lastSection.current) return;
    lastSection.current = props.initialSection;
    const r = resolveSettingsRoute(props.initialSection, env);
    if (r) go((v) => ({ group: r.group, focus: r.focus ?? null, n: v.n + 1 }));
  }, [props.initialSection, env]);

  const groups = listedGroups(env);
  const listed = (id: string | null) => !!id && groups.some((g) => g.id === id);
  const open = listed(view.group) ? view.group : narrow ? null : "appearance";

  // Each change of the open group is counted once.
  const lastOpen = useRef<string | null>(null);
  useEffect(() => {
    if (open && open !== lastOpen.current) countUsage("_core", `settings.${open}.opened`);
    lastOpen.current = open;
  }, [open]);

  // Pointing at the focused entry, 60 ms after the pane rendered.
  useEffect(() => {
    if (!view.focus) return;
    let stop: (() => void) | null = null;
    const t = setTimeout(() => {
      stop = pointAt(paneRef.current, view.focus!);
    }, 60);
    return () => {
      clearTimeout(t);
      stop?.();
    };
  }, [view.focus, view.n]);

  // Another group (or the group list) shows from its top, not where the
  // page before it was scrolled to; a setting pointed at scrolls itself.
  const rootRef = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (view.focus) return;
    for (let e = rootRef.current?.parentElement ?? null; e; e = e.parentElement) {
      if (e.scrollTop > 0 && /(auto|scroll)/.test(getComputedStyle(e).overflowY)) e.scrollTop = 0;
    }
    if ((document.scrollingElement?.scrollTop ?? 0) > 0) window.scrollTo(0, 0);
    // Only a change of what is open scrolls, not each pointing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const go = (next: (v: View) => View) => startTransition(() => setView(next));
  const choose = (group: string) => go((v) => ({ group, focus: null, n: v.n + 1 }));
  // The other panes' code once the surface is idle.
  useEffect(() => {
    const ahead = () => Object.keys(panes).forEach(preloadPane);
    if (typeof requestIdleCallback !== "function") {
      const t = setTimeout(ahead, 1000);
      return () => clearTimeout(t);
    }
    const id = requestIdleCallback(ahead, { timeout: 3000 });
    return () => cancelIdleCallback(id);
  }, []);
  const ahead = (e: React.SyntheticEvent) => {
    const el = e.target instanceof Element ? e.target.closest("[data-group]") : null;
    preloadPane(el?.getAttribute("data-group"));
  };
  const hits = useMemo(() => searchSettings(query, env), [query, env]);
  const searching = query.trim() !== "";

  const pick = (id: string, group: string) => {
    countUsage("_core", "settings.search.picked");
    setQuery("");
    go((v) => ({ group, focus: id, n: v.n + 1 }));
  };

  const search = (
    <div className="set-search">
      <label className="set-search__box">
        <Icon name="search" size={16} />
        <input
          type="search"
          aria-label="Search settings"
          placeholder="Search settings"
          value={query}
          data-usage="settings.search"
          onChange={(e) => setQuery(e.target.value)}
        />
      </label>
      {searching &&
        (hits.length ? (
          <ul className="set-hits" role="listbox" aria-label="Matching settings">
            {hits.map((h) => (
              <li
                key={h.id}
                role="option"
                aria-selected={false}
                tabIndex={0}
                className="set-hit"
                onClick={() => pick(h.id, h.group)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" || e.key === " ") {
                    e.preventDefault();
                    pick(h.id, h.group);
                  }
                }}
              >
                <Icon name={groupById(h.group)?.icon ?? "settings"} size={18} />
                <span className="set-hit__text">
                  <span className="set-hit__title">{h.title}</span>
                  <span className="set-hit__desc">
                    {groupById(h.group)?.label} · {h.description}
                  </span>
                </span>
              </li>
            ))}
          </ul>
        ) : (
          <p className="set-empty">Nothing in Settings matches “{query.trim()}”.</p>
        ))}
    </div>
  );

  const versionLine = (
    <p className="set-version">
      Tovel {version}
    </p>
  );

  const pane = open ? (
    <div className="set-pane" ref={paneRef} key={open}>
      <header className="set-pane__head">
        <h2>{groupById(open)?.label}</h2>
        <p>{groupById(open)?.subtitle}</p>
      </header>
      <PaneBody group={open} env={env} version={version} />
    </div>
  ) : null;

  const onRowKey = (e: KeyboardEvent<HTMLButtonElement>, i: number) => {
    const rows = Array.from(e.currentTarget.parentElement?.parentElement?.querySelectorAll<HTMLButtonElement>("button.set-nav__row") ?? []);
    let to = -1;
    if (e.key === "ArrowDown") to = (i + 1) % rows.length;
    else if (e.key === "ArrowUp") to = (i - 1 + rows.length) % rows.length;
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = rows.length - 1;
    if (to < 0) return;
    e.preventDefault();
    rows[to]?.focus();
  };

  if (narrow) {
    if (open && !searching) {
      return (
        <div className="settings settings--narrow" ref={rootRef}>
          <button type="button" className="set-back" data-usage="settings.back" onClick={() => go((v) => ({ group: null, focus: null, n: v.n + 1 }))}>
            <Icon name="chevron" size={16} className="set-back__icon" />
            Settings
          </button>
          {pane}
        </div>
      );
    }
    return (
      <div className="settings settings--narrow" ref={rootRef}>
        <h1 className="set-title">Settings</h1>
        {search}
        {!searching && (
          <ul className="set-phone-list" aria-label="Settings groups" onPointerOver={ahead} onFocus={ahead}>
            {groups.map((g) => (
              <li key={g.id}>
                <button type="button" className="set-phone-row" data-group={g.id} data-usage={`settings.group.${g.id}`} onClick={() => choose(g.id)}>
                  <Icon name={g.icon} size={20} />
                  <span className="set-phone-row__text">
                    <span className="set-phone-row__label">{g.label}</span>
                    <span className="set-phone-row__summary">{g.summary}</span>
                  </span>
                  <Icon name="chevron" size={16} />
                </button>
              </li>
            ))}
          </ul>
        )}
        {versionLine}
      </div>
    );
  }

  return (
    <div className="settings settings--wide" ref={rootRef}>
      <nav className="set-nav" aria-label="Settings">
        <h1 className="set-title">Settings</h1>
        {search}
        {!searching && (
          <ul className="set-nav__list" onPointerOver={ahead} onFocus={ahead}>
            {groups.map((g, i) => (
              <li key={g.id}>
                <button
                  type="button"
                  className="set-nav__row"
                  data-group={g.id}
                  aria-current={g.id === open ? "page" : undefined}
                  data-usage={`settings.group.${g.id}`}
                  onClick={() => choose(g.id)}
                  onKeyDown={(e) => onRowKey(e, i)}
                >
                  <Icon name={g.icon} size={18} />
                  {g.label}
                </button>
              </li>
            ))}
          </ul>
        )}
        <div className="set-nav__foot">{versionLine}</div>
      </nav>
      {pane}
    </div>
  );
}

function PaneBody(props: { group: string; env: SettingsEnv; version: string }) {
  switch (props.group) {
    case "appearance":
      return <Appearance />;
    case "notifications":
      return <panes.notifications />;
    case "general":
      return <panes.general env={props.env} />;
    case "privacy":
      return <panes.privacy />;
    case "aiassistants":
      return <panes.aiassistants />;
    case "connections":
      return <panes.connections env={props.env} />;
    case "about":
      return <panes.about version={props.version} />;
    default:
      return null;
  }
}
