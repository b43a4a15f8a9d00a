// The signed-in layout: rail, header, content pane and footer.
import { startTransition, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { chipByKey, chipByLabel, chipById, chipRegistry, enabledModules, isEnabled, tileKey, type ChipEntry } from "../../sdk/chip-registry";
import { openChipRoute } from "../../sdk/chip-routes";
import { api } from "../../shell/engine-api";
import { hasEngine, onEngineEvent } from "../../shell/engine";
import { openTarget, registerShellNavigator } from "../../sdk/navigation";
import { sessionStore } from "../../sdk/hand-off";
import { showNotice } from "../../shell/notice";
import { genieRequest } from "../../shell/genie-request";
import { chipsOpenInWindow, moveItem, pinsKey, readPins, savePins } from "../../shell/prefs";
import { onPrefChanged } from "../../shell/pref-sync";
import { recordRecent } from "../../shell/chip-prefs";
import { isLoggedIn } from "../../shell/server-client";
import { accountState } from "../../shell/account-state";
import { companyName } from "./company-picker";
import { ErrorBoundary } from "../../sdk/kit/error-boundary";
import { ProfileMenu } from "./profile-menu";
import { RailPin } from "./rail-pin";
import { confirmLargeChip, LargeChipConfirm } from "../../sdk/large-chip";
import { watchHeader } from "./scroll-region";
import { useCell, useCloudSession } from "../../sdk/kit/use-store";
import { ChipsSurface, HelpSurface, HomeSurface, NoticeBar, NotificationPanel, ProfileSurface, SettingsSurface } from "./surfaces";
import type { Preloadable } from "../../sdk/kit/preloadable";
import { notificationState, subscribe as subscribeNotifications } from "../../sdk/notifications";
import { setUsageFront } from "../services/usage";

type Surface = "home" | "tools" | "settings" | "support" | string;

// The code of the shell's own surfaces, by the key the rail gives them.
const coreSurfaces: Partial<Record<Surface, Pick<Preloadable<() => null>, "ahead" | "loaded">>> = {
  home: HomeSurface,
  tools: ChipsSurface,
  settings: SettingsSurface,
  support: HelpSurface,
};

// A chip's view that is the shell's own lazy chunk can be fetched ahead;
// pointed at (`intent`), it also starts the reads it shows first.
function preloadView(view: unknown, intent = false) {
  const v = view as Partial<Preloadable<() => null>> | undefined;
  if (intent) v?.ahead?.();
  else v?.preload?.();
}

function useCompanyName(): string {
  const s = useCloudSession();
  const row = s.companies?.find((c) => c.org_id === s.activeOrgId);
  if (row) return companyName(row);
  if (isLoggedIn()) return "Company server";
  return "Your workspace";
}

function useNarrow(): boolean {
  const query = "(max-width: 640px)";
  const [narrow, setNarrow] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const m = window.matchMedia(query);
    const follow = () => setNarrow(m.matches);
    m.addEventListener("change", follow);
    return () => m.removeEventListener("change", follow);
  }, []);
  return narrow;
}

const useUnread = () => useSyncExternalStore(subscribeNotifications, notificationState).unread;
const badgeText = (n: number) => (n > 99 ? "99+" : String(n));
const bellLabel = (n: number) => (n > 0 ? `Notifications · ${n} unread` : "Notifications");

// The unread count after a label: the badge shows it ("99+" above 99) and
// the name reads " · {n} unread", so the accessible name starts with the
// visible label.
function UnreadCount({ n }: { n: number }) {
  if (n <= 0) return null;
  return (
    <>
      <span className="visually-hidden"> · {n} unread</span>
      <span className="os-rail__badge" aria-hidden="true">
        {badgeText(n)}
      </span>
    </>
  );
}

// The rail of a narrow window: a bottom bar with Home, three pins and More.
function TabBar(p: {
  pins: ChipEntry[];
  tabs: { key: string; label: string }[];
  // What is shown: a surface key, or a pin's chip.
  current: string | null;
  isCurrentPin(c: ChipEntry): boolean;
  onHome(): void;
  onSelect(key: string): void;
  onPin(c: ChipEntry): void;
  onBell(): void;
}) {
  const unread = useUnread();
  const [more, setMore] = useState(false);
  useEffect(() => {
    if (!more) return;
    const key = (e: KeyboardEvent) => e.key === "Escape" && setMore(false);
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [more]);
  const pick = (f: () => void) => () => {
    setMore(false);
    f();
  };
  const mark = (on: boolean) => (on ? ("page" as const) : undefined);
  // "More" stands for what is shown when it lives in the sheet.
  const inSheet =
    p.pins.slice(3).some(p.isCurrentPin) || (!!p.current && p.current !== "home" && !p.pins.slice(0, 3).some(p.isCurrentPin));
  return (
    <>
      <nav aria-label="Main navigation" className="os-tabbar">
        <button type="button" className="os-tabbar__item" aria-current={mark(p.current === "home")} onClick={p.onHome}>
          home
        </button>
        {p.pins.slice(0, 3).map((c) => (
          <button type="button" key={c.id} className="os-tabbar__item" aria-current={mark(p.isCurrentPin(c))} onClick={() => p.onPin(c)}>
            {c.label}
          </button>
        ))}
        <button
          type="button"
          className="os-tabbar__item os-rail__bell"
          aria-expanded={more}
          aria-current={mark(inSheet)}
          onClick={() => setMore(!more)}
        >
          More
          <UnreadCount n={unread} />
        </button>
      </nav>
      {more && (
        <div className="os-sheet" role="dialog" aria-label="More">
          {p.pins.slice(3).map((c) => (
            <button type="button" key={c.id} className="os-sheet__item" aria-current={mark(p.isCurrentPin(c))} onClick={pick(() => p.onPin(c))}>
              {c.label}
            </button>
          ))}
          {p.tabs.map((t) => (
            <button type="button" key={t.key} className="os-sheet__item" aria-current={mark(p.current === t.key)} onClick={pick(() => p.onSelect(t.key))}>
              {t.key === "tools" ? "All chips" : t.label}
            </button>
          ))}
          <button type="button" className="os-sheet__item" data-notif-bell="" aria-label={bellLabel(unread)} onClick={pick(p.onBell)}>
            Notifications
          </button>
          <button type="button" className="os-sheet__item" aria-current={mark(p.current === "settings")} onClick={pick(() => p.onSelect("settings"))}>
            Settings
          </button>
          <button type="button" className="os-sheet__item" aria-current={mark(p.current === "support")} onClick={pick(() => p.onSelect("support"))}>
            Help & support
          </button>
        </div>
      )}
    </>
  );
}

// The rail fits its height: when its items overflow, the largest scale
// between 0.6 and 1 at which everything fits is found by bisection. It is
// checked when the browser has just laid the rail out (a resize observer's
// first call, and each change of its height), so that fitting at full size
// forces no layout of its own; only a rail that overflows, or was shrunk,
// is laid out again while the scale is searched.
function useRailFit(rail: React.RefObject<HTMLElement | null>, deps: unknown[]) {
  useEffect(() => {
    const el = rail.current;
    if (!el) return;
    const fits = () => el.scrollHeight <= el.clientHeight + 1;
    const fit = () => {
      const now = Number(el.style.getPropertyValue("--rail-fit") || "1");
      if (now === 1 && fits()) return;
      el.style.setProperty("--rail-fit", "1");
      if (fits()) return;
      let lo = 0.6;
      let hi = 1;
      for (let i = 0; i < 8; i++) {
        const mid = (lo + hi) / 2;
        el.style.setProperty("--rail-fit", String(mid));
        if (fits()) lo = mid;
        else hi = mid;
      }
      el.style.setProperty("--rail-fit", String(lo));
    };
    let height: number | null = null;
    const watch = new ResizeObserver(() => {
      if (el.clientHeight === height) return;
      height = el.clientHeight;
      fit();
    });
    watch.observe(el);
    return () => watch.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}

export function Hub() {
  const narrow = useNarrow();
  const railRef = useRef<HTMLElement | null>(null);
  const chips = useCell(chipRegistry);
  const hasNotice = useCell(accountState)?.state.company?.notice != null;
  const enabled = useCell(enabledModules);
  const company = useCompanyName();
  const session = useCloudSession();
  const [surface, setSurface] = useState<Surface>("home");
  const [profile, setProfile] = useState(false);
  const [inline, setInline] = useState<string | null>(null);
  const [settingsSection, setSettingsSection] = useState<string | undefined>(undefined);
  const [pins, setPins] = useState<string[]>(() => readPins());
  const [dragOrder, setDragOrder] = useState<string[] | null>(null);
  const [bell, setBell] = useState(false);
  const unread = useUnread();
  const [chipsReset, setChipsReset] = useState(0);
  const [supportTarget, setSupportTarget] = useState<string | undefined>(undefined);
  useEffect(() => onPrefChanged((c) => c.key === pinsKey && setPins(readPins())), []);

  // Every move between surfaces is a transition: the surface on screen
  // stays until the next one's chunk has arrived, so no loading fallback
  // flashes (and React holds none for its minimum time).
  const openInline = useCallback((label: string) => {
    startTransition(() => {
      setProfile(false);
      setInline(label);
      setSurface("tools");
    });
  }, []);

  // `route` is a target's place inside the chip (a notification, a link);
  // without one the chip opens at its entry's route.
  const openChip = useCallback(
    async (chip: ChipEntry, forceWindow = false, route?: string) => {
      if (!(await confirmLargeChip(chip))) return;
      if (hasEngine() && (forceWindow || chipsOpenInWindow())) {
        recordRecent(tileKey(chip));
        try {
          await api.chipWindowOpen(chip.id, chip.label, route || chip.route || null, genieRequest());
          // The route went to the window: none stays waiting here for an
          // inline opening later.
          if (route) openChipRoute(chip.entry?.moduleId ?? chip.id, "", { byShell: true });
          return;
        } catch (e) {
          console.error("chip window failed; opening inline", e);
        }
      }
      openInline(chip.label);
    },
    [openInline],
  );

  const select = useCallback((next: Surface) => {
    // A core surface whose code is in is drawn in the click's own turn;
    // any other move waits for its code inside a transition.
    const code = coreSurfaces[next];
    const move = code?.loaded() ? (f: () => void) => f() : startTransition;
    move(() => {
      setProfile(false);
      setInline(null);
      setSupportTarget(undefined);
      setSettingsSection(undefined);
      if (next === "tools") setChipsReset((n) => n + 1);
      if (next === "home" || next === "tools" || next === "settings" || next === "support") setSurface(next);
      else setSurface(isEnabled(next) ? next : "home");
    });
  }, []);

  // A chip's tab opens as a rail selection does, after the question a
  // large chip asks once.
  const selectTab = useCallback(
    (chip: ChipEntry) => void confirmLargeChip(chip).then((yes) => yes && select(chip.id)),
    [select],
  );
  const openCore = useCallback((s: string, route?: string) => {
    if (s === "profile" && route) sessionStore.set("profile.section", route);
    startTransition(() => {
      // The profile covers every surface: it closes first, unless it is
      // what is asked for.
      setProfile(s === "profile");
      setInline(null);
      if (s === "support") setSupportTarget(route);
      setSettingsSection(s === "settings" ? route : undefined);
      if (s === "support" || s === "settings") setSurface(s);
      else if (s !== "profile") setSurface("home");
    });
  }, []);

  useEffect(
    () =>
      registerShellNavigator({
        openCore,
        openChipInline: openInline,
        isEnabled,
        notice: showNotice,
        chipLabel: (id) => {
          const c = chipById(id);
          return c ? { tile: c.label, manifest: c.manifestLabel ?? null } : null;
        },
        openChip: (id, route) => {
          const c = chipById(id);
          if (c) void openChip(c, false, route);
        },
      }),
    [openCore, openInline, openChip],
  );

  // The back end asks for a surface (a chip window's navigation); the
  // address may start at Help.
  useEffect(() => {
    const m = /^#support(?:\/(\w+))?$/.exec(location.hash);
    if (m) {
      select("support");
      setSupportTarget(m[1]);
    }
    let off: (() => void) | null = null;
    let live = true;
    void onEngineEvent((e) => {
      if (e.type !== "openSurface" || typeof e.surface !== "string") return;
      // A chip window's core targets: the profile and Company Admin open as
      // their own targets do; "settings:{section}" (an agent's request)
      // opens Settings at that section; the rest as a rail selection.
      const section = /^settings:(.*)$/.exec(e.surface.trim());
      if (section) openCore("settings", section[1].trim() || undefined);
      else if (e.surface === "profile" || e.surface === "companyAdmin") openTarget({ kind: "core", surface: e.surface });
      else select(e.surface === "chips" ? "tools" : e.surface);
    }).then((f) => (live ? (off = f) : f()));
    return () => {
      live = false;
      off?.();
    };
  }, [select, openCore]);

  // Window events from the rest of the page.
  useEffect(() => {
    const home = () => select("home");
    const chip = (e: Event) => {
      const c = chipByLabel(String((e as CustomEvent).detail));
      if (c) void openChip(c);
    };
    const plugin = (e: Event) => {
      const c = chipById(String((e as CustomEvent).detail?.pluginId));
      if (c) void openChip(c);
    };
    const prof = (e: Event) => {
      const section = (e as CustomEvent).detail;
      if (typeof section === "string" && section) sessionStore.set("profile.section", section);
      startTransition(() => setProfile(true));
    };
    window.addEventListener("tovel:nav-home", home);
    window.addEventListener("tovel:open-chip", chip);
    window.addEventListener("tovel:open-chip-plugin", plugin);
    window.addEventListener("tovel:open-profile", prof);
    return () => {
      window.removeEventListener("tovel:nav-home", home);
      window.removeEventListener("tovel:open-chip", chip);
      window.removeEventListener("tovel:open-chip-plugin", plugin);
      window.removeEventListener("tovel:open-profile", prof);
    };
  }, [select, openChip]);

  // A chip tab whose chip stops being available falls back to Home.
  useEffect(() => {
    if (!["home", "tools", "settings", "support"].includes(surface) && !enabled.has(surface)) setSurface("home");
  }, [surface, enabled]);

  const visible = chips.filter((c) => enabled.has(c.id));
  // Pins name a chip, or one of its entries as "{module}#{entry}".
  const pinnedInOrder = pins.map((k) => chipByKey(k, visible)).filter((c): c is ChipEntry => !!c);
  const pinned = dragOrder
    ? dragOrder.map((key) => pinnedInOrder.find((c) => tileKey(c) === key)).filter((c): c is ChipEntry => !!c)
    : pinnedInOrder;
  const tabs = useMemo(
    () =>
      [
        { key: "tools", label: "chips", order: 400 },
        ...visible.filter((c) => c.tab && !c.tab.pinOnly).map((c) => ({ key: c.id, label: c.tab!.label, order: c.tab!.order })),
      ].sort((a, b) => a.order - b.order),
    [visible],
  );

  function movePin(chip: ChipEntry, by: number) {
    const known = pinned.map(tileKey);
    const at = known.indexOf(tileKey(chip));
    const next = moveItem(known, at, at + by);
    if (next === known) return;
    savePins(next, pins);
    setPins(readPins());
  }

  // While a pin is dragged the order lives here; it is saved on release.
  function dragPin(chip: ChipEntry, clientY: number) {
    const order = dragOrder ?? pinned.map(tileKey);
    const others = order.filter((key) => key !== tileKey(chip));
    let at = others.length;
    for (let i = 0; i < others.length; i++) {
      const el = document.querySelector(`[data-pin="${CSS.escape(others[i])}"]`);
      const r = el?.getBoundingClientRect();
      if (r && clientY < r.top + r.height / 2) {
        at = i;
        break;
      }
    }
    const next = [...others.slice(0, at), tileKey(chip), ...others.slice(at)];
    if (next.join() !== order.join()) setDragOrder(next);
  }
  function dropPin() {
    if (dragOrder) {
      savePins(dragOrder, pins);
      setPins(readPins());
    }
    setDragOrder(null);
  }

  const inlineChip = inline ? chipByLabel(inline) : null;
  // The rail item that stands for what is shown: the profile is none of
  // them; a chip open inline is its pin when pinned, else Chips, where it
  // lives.
  const inlinePinned = !!inline && pinned.some((c) => c.label === inline);
  const railCurrent = profile ? null : inline ? (inlinePinned ? null : "tools") : surface;
  const isCurrentPin = (c: ChipEntry) => !profile && (inline === c.label || (!inline && surface === c.id));
  const activeChipTab = !["home", "tools", "settings", "support"].includes(surface) ? chipById(surface) : null;
  // The Chips surface's tiles: one per enabled chip and one per entry.
  const activeCount = visible.filter((c) => !c.roleGated).reduce((n, c) => n + 1 + (c.entries?.length ?? 0), 0);
  let eyebrow: string | null = null;
  let title = company;
  if (profile) [eyebrow, title] = ["YOUR WORKSPACE", "your profile."];
  else if (inlineChip) [eyebrow, title] = ["YOUR TOOLS", inlineChip.label];
  else if (surface === "tools") [eyebrow, title] = [`${activeCount} ACTIVE CHIPS`, "chips."];
  else if (surface === "settings") [eyebrow, title] = ["PERSONAL PREFERENCES", "make it yours."];
  else if (surface === "support") [eyebrow, title] = ["HELP & SUPPORT", "how can we help?"];
  else if (activeChipTab) [eyebrow, title] = [company.toUpperCase(), activeChipTab.tab?.label ?? "Home"];

  let content;
  const chipsSurface = (
    <ChipsSurface
      resetToken={chipsReset}
      initialOpen={inline}
      onOpenChanged={setInline}
      openChip={(label, forceWindow) => {
        const c = chipByLabel(label);
        if (c) void openChip(c, forceWindow);
      }}
    />
  );
  if (profile) content = <ProfileSurface />;
  else if (inlineChip) content = chipsSurface;
  else if (surface === "home") content = <HomeSurface />;
  else if (surface === "tools") content = chipsSurface;
  else if (surface === "settings") content = <SettingsSurface initialSection={settingsSection} />;
  else if (surface === "support") content = <HelpSurface target={supportTarget} />;
  else if (activeChipTab?.TabView) content = <activeChipTab.TabView />;
  else content = <HomeSurface />;

  // What is in front, for the usage counters.
  const frontChip = inlineChip ? (inlineChip.entry?.moduleId ?? inlineChip.id) : (activeChipTab?.id ?? null);
  const frontPage = profile ? "profile" : frontChip ? null : ["home", "tools", "settings", "support"].includes(surface) ? surface : "home";
  useEffect(() => setUsageFront(frontPage ? { page: frontPage } : { chip: frontChip! }), [frontPage, frontChip]);
  useEffect(() => () => setUsageFront(null), []);

  // A surface's chunk is fetched as soon as its rail item is pointed at or
  // focused, and the pinned ones' once the hub has settled.
  const preloadSurface = useCallback((key: string) => {
    const loader = coreSurfaces[key];
    if (loader) loader.ahead();
    else preloadView(chipById(key)?.TabView, true);
  }, []);
  // A pin opens its tab, else its view inline in the Chips surface; at idle
  // only the code of a tab or of Chips comes ahead, a pointed-at pin's view
  // too, with its first reads.
  const preloadPin = useCallback((c: ChipEntry, intent = false) => {
    if (c.tab && !c.tab.pinOnly) return preloadView(c.TabView, intent);
    ChipsSurface.preload();
    if (intent) preloadView(c.View, true);
  }, []);
  const aheadOf = (e: React.SyntheticEvent) => {
    const el = e.target instanceof Element ? e.target.closest("[data-surface],[data-pin]") : null;
    if (!el) return;
    const surfaceKey = el.getAttribute("data-surface");
    if (surfaceKey) return preloadSurface(surfaceKey);
    const c = chipByKey(el.getAttribute("data-pin") ?? "", visible);
    if (c) preloadPin(c, true);
  };
  const pinnedKey = pinned.map(tileKey).join();
  useEffect(() => {
    const ahead = () => pinned.forEach((c) => preloadPin(c));
    if (typeof requestIdleCallback === "function") {
      const id = requestIdleCallback(ahead, { timeout: 3000 });
      return () => cancelIdleCallback(id);
    }
    const t = setTimeout(ahead, 200);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pinnedKey, preloadPin]);

  useRailFit(railRef, [narrow, pinned.length, tabs.length]);
  // A rail item for a surface: marked when it is what is shown.
  const railItem = (key: string, label: string, o: { title?: string; usage?: string | null; onClick?: () => void } = {}) => (
    <button
      type="button"
      key={key}
      className="os-rail__item"
      title={o.title}
      aria-current={railCurrent === key ? "page" : undefined}
      onClick={o.onClick ?? (() => select(key))}
      data-usage={o.usage === null ? undefined : (o.usage ?? `rail.${key}`)}
      data-surface={key}
    >
      {label}
    </button>
  );
  const boundaryKey = `${profile}|${surface}|${inline ?? ""}`;
  const mainRef = useRef<HTMLDivElement | null>(null);
  const headerRef = useRef<HTMLElement | null>(null);
  // A new page starts at its top, not where the last one was scrolled to,
  // and with its header in view. Laid out before the page's own effects,
  // which may scroll to a section of it.
  const shownKey = useRef(boundaryKey);
  useLayoutEffect(() => {
    if (shownKey.current === boundaryKey) return;
    shownKey.current = boundaryKey;
    if (mainRef.current) mainRef.current.scrollTop = 0;
  }, [boundaryKey]);
  useEffect(() => {
    if (mainRef.current && headerRef.current) return watchHeader(mainRef.current, headerRef.current);
  }, [boundaryKey]);
  return (
    <div className="hub" data-scroll-region="">
      {narrow ? (
        <TabBar
          pins={pinned}
          tabs={tabs}
          current={railCurrent}
          isCurrentPin={isCurrentPin}
          onHome={() => select("home")}
          onSelect={select}
          onPin={(c) => (c.tab && !c.tab.pinOnly ? selectTab(c) : void openChip(c))}
          onBell={() => setBell(true)}
        />
      ) : (
        <aside className="os-rail" ref={railRef} onPointerOver={aheadOf} onFocus={aheadOf}>
          <ProfileMenu onProfile={() => setProfile(true)} />
          <nav aria-label="Main navigation" className="os-rail__nav">
            {railItem("home", "home")}
            {pinned.map((c) => (
              <RailPin
                key={tileKey(c)}
                chip={c}
                current={isCurrentPin(c)}
                canOpenInWindow={hasEngine()}
                onOpen={() => (c.tab && !c.tab.pinOnly ? selectTab(c) : void openChip(c))}
                onOpenInWindow={() => {
                  // The chip leaves the content pane for its window: the
                  // pane goes Home rather than keep a second copy open.
                  if (inline === c.label) select("home");
                  void openChip(c, true);
                }}
                onUnpin={() => {
                  savePins([], pins.filter((k) => k !== tileKey(c)));
                  setPins(readPins());
                }}
                onMoveBy={(by) => movePin(c, by)}
                onDragTo={(y) => dragPin(c, y)}
                onDrop={() => dropPin()}
              />
            ))}
            {tabs.map((t) => {
              const c = t.key === "tools" ? null : chipById(t.key);
              return railItem(t.key, t.label, { onClick: c ? () => selectTab(c) : undefined });
            })}
          </nav>
          <div className="os-rail__foot">
            <button
              type="button"
              className="os-rail__item os-rail__bell"
              data-notif-bell=""
              title={bellLabel(unread)}
              aria-expanded={bell}
              onClick={() => setBell(!bell)}
            >
              Notifications
              <UnreadCount n={unread} />
            </button>
            {railItem("settings", "Settings")}
            {railItem("support", "Help", { title: "Help & support", usage: null })}
          </div>
        </aside>
      )}
      <div className="hub__main" ref={mainRef}>
        <header className="studio-header" ref={headerRef}>
          {narrow && <ProfileMenu onProfile={() => setProfile(true)} />}
          {eyebrow && <div className="studio-header__eyebrow">{eyebrow}</div>}
          <h1 className="studio-header__title">{title}</h1>
          {surface === "tools" && !inlineChip && !profile &&
            visible
              .filter((c) => c.roleGated)
              .map((c) => (
                <button type="button" key={c.id} className="btn" onClick={() => void openChip(c)} data-usage={`chips.open.${c.id}`}>
                  {c.label}
                </button>
              ))}
          {inlineChip && hasEngine() && (
            <button
              type="button"
              className="btn"
              onClick={() => {
                select("home");
                void openChip(inlineChip, true);
              }}
            >
              Open {inlineChip.label} in a new window
            </button>
          )}
        </header>
        {/* The bar's code comes only with a notice to show: a lazy part
            that is not in yet would make React throw the first render away
            and draw the hub again. */}
        {hasNotice && (
          <Suspense fallback={null}>
            <NoticeBar />
          </Suspense>
        )}
        <main className="hub__content">
          <ErrorBoundary label={inlineChip?.id ?? activeChipTab?.id ?? surface} resetKey={boundaryKey}>
            <Suspense fallback={<div className="surface-loading" role="status" aria-label="Loading" />}>{content}</Suspense>
          </ErrorBoundary>
        </main>
        <footer className="hub__footer">{company}</footer>
      </div>
      {bell && (
        <Suspense fallback={null}>
          <NotificationPanel onClose={() => setBell(false)} />
        </Suspense>
      )}
      <LargeChipConfirm />
    </div>
  );
}
