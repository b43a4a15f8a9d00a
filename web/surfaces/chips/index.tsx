// The Chips surface: every chip the person may use as a searchable grid of
// tiles, the chips still arriving from the team server, the ones it offers
// that are not turned on yet, and the open chip shown inline.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { chipByLabel, chipRegistry, enabledModules, type ChipEntry } from "../../sdk/chip-registry";
import { openChipRoute } from "../../sdk/chip-routes";
import { catalogueState, cachedCatalogue, pendingUpdates, syncCatalogue } from "../../sdk/catalogue";
import { openTarget } from "../../sdk/navigation";
import { protocolSatisfied } from "../../sdk/sdk";
import { ChipBadge } from "../../sdk/kit/chip-badge";
import { useCell, useCloudSession } from "../../sdk/kit/use-store";
import { chipPrefs, ensureChipPrefs, recordRecent, setChipSort, type ChipSort } from "../../shell/chip-prefs";
import { server } from "../../shell/cloud-adapters";
import { hasEngine } from "../../shell/engine";
import { writePref } from "../../shell/pref-sync";
import { pinsKey, readPins } from "../../shell/prefs";
import { hasDataServer, isLoggedIn } from "../../shell/server-client";
import { nextTile, type GridKey } from "./geometry";
import { confirmLargeChip } from "../../sdk/large-chip";
import { opensContextMenu, useMenuFocus } from "../../sdk/kit/menu-focus";
import {
  categories,
  countLine,
  noMatchLine,
  searchIndex,
  searchTiles,
  sections,
  sortNames,
  sortTiles,
  tilesOf,
  type CategoryId,
  type Tile,
} from "./tiles";
import "./chips.css";

export interface ChipsSurfaceProps {
  onNav?: (surface: string) => void;
  onManageChips?: () => void;
  resetToken?: number;
  initialOpen?: string | null;
  onOpenChanged?: (label: string | null) => void;
  // Opens a chip the way the frame does: in its own window when the person
  // chose so, else inline (which comes back here as `initialOpen`).
  openChip?: (label: string, forceWindow?: boolean) => void;
}

function togglePin(key: string) {
  const pins = readPins();
  writePref(pinsKey, JSON.stringify(pins.includes(key) ? pins.filter((k) => k !== key) : [...pins, key]));
}

// With no tiles at all: whether the person can add local chips decides.
function emptyLine(canManage: boolean): string {
  return canManage
    ? "No chips plugged in yet — tap Add chips to install one, or connect to your team server."
    : "No chips plugged in yet — connect to your team server to get your studio's chips.";
}

function useCanSideload(): boolean {
  const [can, setCan] = useState(false);
  useEffect(() => {
    if (!isLoggedIn()) return;
    let live = true;
    void server.canSideload().then(
      (v: unknown) => live && setCan(v === true),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return can;
}

export function ChipsSurface(props: ChipsSurfaceProps) {
  const chips = useCell(chipRegistry);
  const enabled = useCell(enabledModules);
  const prefs = useCell(chipPrefs);
  const session = useCloudSession();
  const canSideload = useCanSideload();
  const manage =
    props.onManageChips ?? (canSideload ? () => openTarget({ kind: "core", surface: "settings", route: "localchips" }) : undefined);
  const [open, setOpen] = useState<string | null>(props.initialOpen ?? null);
  const [query, setQuery] = useState("");
  const [category, setCategory] = useState<CategoryId | null>(null);
  const [menu, setMenu] = useState<"category" | "sort" | null>(null);
  const [selected, setSelected] = useState(0);
  const [actions, setActions] = useState<{ tile: Tile; x: number; y: number; from: HTMLElement } | null>(null);
  // Focus moved by the keys shows its ring even where the browser would not
  // draw one (a tile first focused by the pointer).
  const [keyed, setKeyed] = useState(false);
  const search = useRef<HTMLInputElement | null>(null);
  const grid = useRef<HTMLDivElement | null>(null);

  useEffect(() => ensureChipPrefs(), []);

  // The frame hands a tile to open; a new reset token closes it.
  useEffect(() => {
    if (props.initialOpen !== undefined) setOpen(props.initialOpen ?? null);
  }, [props.initialOpen]);
  const firstReset = useRef(props.resetToken);
  useEffect(() => {
    if (props.resetToken === firstReset.current) return;
    firstReset.current = props.resetToken;
    setOpen(null);
  }, [props.resetToken]);
  const reported = useRef<string | null | undefined>(undefined);
  useEffect(() => {
    if (reported.current === open) return;
    reported.current = open;
    const chip = open ? chipByLabel(open) : null;
    if (chip) {
      recordRecent(chip.entry ? `${chip.entry.moduleId}#${chip.entry.id}` : chip.id);
      if (chip.entry) openChipRoute(chip.entry.moduleId, chip.entry.route, { byShell: true });
    }
    props.onOpenChanged?.(open);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  // "/" from anywhere outside a text field goes to the search.
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key !== "/" || e.ctrlKey || e.metaKey || e.altKey) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
      // With a chip open inline there is no search field: the key is the
      // chip's.
      if (!search.current) return;
      e.preventDefault();
      search.current.focus();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);

  // Only one menu is open at a time; each one is the kit's keyboard menu.
  const categoryButton = useRef<HTMLButtonElement | null>(null);
  const categoryList = useRef<HTMLDivElement | null>(null);
  const sortButton = useRef<HTMLButtonElement | null>(null);
  const sortList = useRef<HTMLDivElement | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  useMenuFocus(menu === "category", closeMenu, categoryButton, categoryList);
  useMenuFocus(menu === "sort", closeMenu, sortButton, sortList);
  const toggleMenu = (which: "category" | "sort") => {
    setActions(null);
    setMenu(menu === which ? null : which);
  };

  const all = useMemo(() => tilesOf(chips, enabled), [chips, enabled]);
  // Sorted once per tile list and order, so that a keystroke only filters.
  const index = useMemo(() => searchIndex(sortTiles(all, prefs.sort, prefs.recent)), [all, prefs.sort, prefs.recent]);
  const q = query.trim();
  const inCategory = (t: Tile) => !category || t.category === category;
  const found = searchTiles(index, q).filter(inCategory);
  const grouped = prefs.sort === "category" && !q && !category ? sections(found) : null;
  const shown = grouped ? grouped.flatMap((s) => s.tiles) : found;
  const at = Math.min(selected, Math.max(0, shown.length - 1));
  const categoryName = category ? categories.find((c) => c.id === category)!.name : "All";

  // The frame asks before a large chip opens, whichever way it opens.
  function openTile(t: Tile, forceWindow = false) {
    if (props.openChip) props.openChip(t.label, forceWindow);
    else void confirmLargeChip(t.chip).then((yes) => yes && setOpen(t.label));
  }

  function focusTile(i: number) {
    setSelected(i);
    setKeyed(true);
    requestAnimationFrame(() => grid.current?.querySelectorAll<HTMLElement>("[data-tile]")[i]?.focus());
  }
  function onGridKey(e: React.KeyboardEvent) {
    const keys: GridKey[] = ["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"];
    if (!keys.includes(e.key as GridKey)) return;
    e.preventDefault();
    const els = Array.from(grid.current?.querySelectorAll<HTMLElement>("[data-tile]") ?? []);
    const boxes = els.map((el) => {
      const r = el.getBoundingClientRect();
      return { x: r.left, y: r.top, width: r.width, height: r.height };
    });
    const next = nextTile(boxes, at, e.key as GridKey);
    if (next === null) {
      if (e.key === "ArrowUp") search.current?.focus();
      return;
    }
    focusTile(next);
  }

  const openChip = open ? chipByLabel(open) : null;
  if (openChip) return <ChipView chip={openChip} busy={session.status === "unknown"} />;

  const tileButton = (t: Tile, i: number) => (
    <button
      type="button"
      key={t.key}
      data-tile={t.key}
      className="chip-tile"
      style={t.colour ? ({ "--tile-colour": t.colour } as React.CSSProperties) : undefined}
      tabIndex={i === at ? 0 : -1}
      onFocus={() => setSelected(i)}
      onClick={() => openTile(t)}
      onContextMenu={(e) => {
        e.preventDefault();
        setMenu(null);
        setActions({ tile: t, x: e.clientX, y: e.clientY, from: e.currentTarget });
      }}
      onKeyDown={(e) => {
        if (!opensContextMenu(e)) return;
        e.preventDefault();
        const r = e.currentTarget.getBoundingClientRect();
        setMenu(null);
        setActions({ tile: t, x: r.left, y: r.bottom, from: e.currentTarget });
      }}
      data-usage={`chips.open.${t.moduleId}`}
    >
      <ChipBadge icon={t.icon} letter={t.letter} label={t.label} className="chip-tile__icon" />
      <span className="chip-tile__label">{t.label}</span>
      {t.subtitle && <span className="chip-tile__subtitle">{t.subtitle}</span>}
      {t.description && <span className="chip-tile__description">{t.description}</span>}
    </button>
  );
  let counter = 0;
  const numbered = (list: Tile[]) => list.map((t) => tileButton(t, counter++));

  const waiting = q ? [] : pendingUpdates().filter((id) => !chips.some((c) => c.id === id));
  const extras = (
    <>
      {waiting.map((id) => (
        <button type="button" key={`waiting-${id}`} className="chip-tile chip-tile--waiting" disabled title={`${id}\nWaiting for server…`}>
          <span className="chip-tile__label">{id}</span>
          <span className="chip-tile__subtitle">Waiting for server…</span>
        </button>
      ))}
      {!q && manage && (
        <button type="button" className="chip-tile chip-tile--add" title="Install a local chip from a file" onClick={manage}>
          <span className="chip-tile__label">Add chips</span>
        </button>
      )}
    </>
  );

  return (
    <div className="chips-surface">
      <div className="chips-surface__bar">
        <label className="chips-search">
          <span className="visually-hidden">Search chips</span>
          <input
            ref={search}
            type="search"
            aria-label="Search chips"
            placeholder="Search chips"
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setSelected(0);
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter" && shown[at]) openTile(shown[at]);
              else if (e.key === "ArrowDown" && shown.length) {
                e.preventDefault();
                focusTile(at);
              } else if (e.key === "Escape" && !query) setCategory(null);
            }}
          />
        </label>
        <div className="chips-menus">
        <div className="chips-menu" data-menu-box="category">
          <button type="button" className="btn" ref={categoryButton} data-menu="category" aria-haspopup="menu" aria-expanded={menu === "category"} onClick={() => toggleMenu("category")}>
            Category: {categoryName}
          </button>
          {menu === "category" && (
            <div role="menu" aria-label="Category" className="chips-menu__list" ref={categoryList}>
              <button type="button" role="menuitem" onClick={() => (setCategory(null), setMenu(null))}>
                All ({all.length})
              </button>
              {categories
                .map((c) => ({ ...c, n: all.filter((t) => t.category === c.id).length }))
                .filter((c) => c.n)
                .map((c) => (
                  <button type="button" role="menuitem" key={c.id} onClick={() => (setCategory(c.id), setMenu(null))}>
                    {c.name} ({c.n})
                  </button>
                ))}
            </div>
          )}
        </div>
        <div className="chips-menu" data-menu-box="sort">
          <button type="button" className="btn" ref={sortButton} data-menu="sort" aria-haspopup="menu" aria-expanded={menu === "sort"} onClick={() => toggleMenu("sort")}>
            Sort: {sortNames[prefs.sort]}
          </button>
          {menu === "sort" && (
            <div role="menu" aria-label="Sort" className="chips-menu__list" ref={sortList}>
              {(Object.keys(sortNames) as ChipSort[]).map((s) => (
                <button type="button" role="menuitem" key={s} onClick={() => (setChipSort(s), setMenu(null))}>
                  {sortNames[s]}
                </button>
              ))}
            </div>
          )}
        </div>
        </div>
      </div>
      {q && (
        <p className="chips-surface__count" role="status">
          {shown.length ? countLine(shown.length) : noMatchLine(q, category ? categoryName : null)}
        </p>
      )}
      {!all.length && !waiting.length ? (
        <>
          <p className="chips-surface__empty">{emptyLine(!!manage)}</p>
          <div className="chips-grid">{extras}</div>
        </>
      ) : (
        <div ref={grid} onKeyDown={onGridKey} onPointerDown={() => setKeyed(false)} className={keyed ? "chips-keys" : undefined}>
          {grouped ? (
            grouped.map((s, i) => (
              <section key={s.id} aria-label={s.name} className="chips-section">
                <h2 className="chips-section__title">{s.name}</h2>
                <div className="chips-grid">
                  {numbered(s.tiles)}
                  {i === grouped.length - 1 && extras}
                </div>
              </section>
            ))
          ) : q && !shown.length ? null : (
            <section aria-label={q ? "Results" : "Chips"} className="chips-section">
              <h2 className="chips-section__title">{q ? "Results" : "Chips"}</h2>
              <div className="chips-grid">
                {numbered(shown)}
                {extras}
              </div>
            </section>
          )}
        </div>
      )}
      <AvailableStrip chips={chips} />
      {actions && (
        <TileActions
          tile={actions.tile}
          x={actions.x}
          y={actions.y}
          onClose={() => setActions(null)}
          from={actions.from}
          onOpenInWindow={() => openTile(actions.tile, true)}
        />
      )}
    </div>
  );
}

function TileActions(p: { tile: Tile; x: number; y: number; from: HTMLElement; onClose(): void; onOpenInWindow(): void }) {
  const from = useRef<HTMLElement | null>(p.from);
  from.current = p.from;
  const list = useRef<HTMLDivElement | null>(null);
  useMenuFocus(true, p.onClose, from, list);
  const pinned = readPins().includes(p.tile.key);
  const pick = (f: () => void) => () => {
    p.onClose();
    f();
  };
  return (
    <div className="chips-menu__list chips-actions" role="menu" aria-label="Chip actions" style={{ left: p.x, top: p.y }} ref={list}>
      {hasEngine() && (
        <button type="button" role="menuitem" onClick={pick(p.onOpenInWindow)}>
          Open in new window
        </button>
      )}
      <button type="button" role="menuitem" onClick={pick(() => togglePin(p.tile.key))}>
        {pinned ? "Unpin from navigation" : "Pin to navigation"}
      </button>
    </div>
  );
}

// Chips the team server offers that the person has not turned on.
function offeredChips(chips: ChipEntry[]) {
  const catalog = catalogueState.catalog ?? cachedCatalogue();
  if (!hasDataServer() || !catalog) return [];
  return catalog.modules
    .filter((m) => m.available && !m.enabled)
    .map((m) => ({ m, chip: chips.find((c) => c.id === m.id) }))
    .filter((x): x is { m: (typeof x)["m"]; chip: ChipEntry } => !!x.chip);
}

function AvailableStrip(p: { chips: ChipEntry[] }) {
  const [adding, setAdding] = useState<string | null>(null);
  const [, refresh] = useState(0);
  const offered = offeredChips(p.chips);
  if (!offered.length) return null;
  return (
    <section className="chips-strip" aria-label="Available from your team server">
      <h2 className="chips-section__title">Available from your team server</h2>
      {offered.map(({ m, chip }) => {
        const needsUpdate = !(protocolSatisfied(chip.minCoreProtocol) && protocolSatisfied(m.minAppProtocol));
        return (
          <div key={m.id} className="chips-strip__item">
            <ChipBadge icon={chip.icon ?? chip.baseIcon} letter={chip.letter} label={chip.label} size={28} className="chip-tile__icon" />
            <span className="chip-tile__label">{chip.label}</span>
            {chip.subtitle && <span className="chip-tile__subtitle">{chip.subtitle}</span>}
            {needsUpdate ? (
              <>
                <span className="chips-strip__note">Update the app to use this module.</span>
                <button type="button" className="btn" disabled>
                  Update required
                </button>
              </>
            ) : (
              <button
                type="button"
                className="btn"
                disabled={adding === m.id}
                onClick={async () => {
                  setAdding(m.id);
                  try {
                    await server.modules.setEnabled(m.id, true);
                    await syncCatalogue();
                  } catch {
                    // the entry shows again on the next catalogue refresh
                  }
                  setAdding(null);
                  refresh((n) => n + 1);
                }}
              >
                {adding === m.id ? "Adding…" : "+ Add"}
              </button>
            )}
          </div>
        );
      })}
    </section>
  );
}

// The open chip, inline: its header (eyebrow, title, then its subtitle or
// header hint) unless the chip is bare, then its tab view, its detail view
// or nothing.
function ChipView(p: { chip: ChipEntry; busy: boolean }) {
  if (p.busy) return <div className="surface-loading" role="status" aria-label="Loading" />;
  const c = p.chip;
  const line = c.subtitle || c.headerHint;
  // `View` is the detail view, else the tab export, else an empty one.
  const view = c.TabView ? <c.TabView /> : <c.View route={c.route} />;
  return (
    <div className="chip-inline">
      {!(c.bare || c.frameless) && (
        <header className="chip-inline__head">
          {c.eyebrow && <div className="kit-eyebrow">{c.eyebrow}</div>}
          <h2 className="chip-inline__title">{c.label}</h2>
          {line && <p className="chip-inline__subtitle">{line}</p>}
        </header>
      )}
      {view}
    </div>
  );
}
