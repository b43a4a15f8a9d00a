// The chip registry of a company server: installing a bundle, then per chip
// its launcher class, deploy groups, release stage, builds, suspension and
// uninstalling.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import * as Aria from "react-aria-components";
import { catalogueState, syncCatalogue } from "../../../../sdk/catalogue";
import { chipRegistry } from "../../../../sdk/chip-registry";
import { Icon } from "../../../../sdk/kit/icons";
import { Dialog, escapeClosesMenu } from "../../../../sdk/kit/aria";
import { api as engine } from "../../../../shell/engine-api";
import { hasEngine } from "../../../../shell/engine";
import { showNotice } from "../../../../shell/notice";
import { messageOf, useAdminData } from "../../data";
import { Badge, SectionHeader } from "../../parts";
import { useChipList } from "./chip-list";
import {
  counters,
  installName,
  isBundleName,
  nearestStop,
  orderedWrites,
  stageAt,
  stageLabel,
  STAGES,
  statusBadge,
  storedBuilds,
  visibleChips,
  type ChipEntry,
  type ChipSort,
  type Stage,
} from "./rules";

type Rec = Record<string, unknown>;
const bytesOf = async (f: File) => new Uint8Array(await f.arrayBuffer());

export function RegistrySection(props: { initialSearch?: string }) {
  const list = useChipList();
  const [search, setSearch] = useState(props.initialSearch ?? "");
  const [sort, setSort] = useState<ChipSort>("name");
  const [installing, setInstalling] = useState(false);
  const n = counters(list.chips);
  const shown = visibleChips(list.chips, search, sort);

  return (
    <section aria-label="Chip registry">
      <SectionHeader
        eyebrow="Chips · Studio server"
        title="Chip registry"
        actions={
          <button type="button" className="btn btn--primary" onClick={() => setInstalling(true)}>
            Install chip
          </button>
        }
      />
      <p>
        Upload a chip, roll it through <b>Testing → Early access → Live</b>, push versioned updates, and roll back to any stored build. Testing
        builds are visible to admins only; Early access builds only to the early-access group. Who can use a Live chip is set under Access.
      </p>
      <ul className="chips-tiles" aria-label="Registry counts">
        {(
          [
            ["Installed", n.installed],
            ["Live", n.live],
            ["Early access", n.early],
            ["Testing", n.testing],
          ] as const
        ).map(([label, v]) => (
          <li key={label} className="chips-tile">
            <span className="chips-tile__label">{label}</span> <span className="chips-tile__value">{v}</span>
          </li>
        ))}
      </ul>
      <div className="chips-toolbar">
        <input type="search" aria-label="Search chips" placeholder="Search chips…" value={search} onChange={(e) => setSearch(e.target.value)} />
        {search && (
          <button type="button" className="btn btn--link" onClick={() => setSearch("")}>
            Clear
          </button>
        )}
        <label>
          <span className="visually-hidden">Sort chips</span>
          <select aria-label="Sort chips" value={sort} onChange={(e) => setSort(e.target.value as ChipSort)}>
            <option value="name">Name</option>
            <option value="recent">Recent</option>
            <option value="stage">By stage</option>
          </select>
        </label>
      </div>
      {list.error && <p className="studioadmin-danger">{list.error}</p>}
      {list.loaded && !list.chips.length && !list.error && <p className="studioadmin-empty">No chips installed yet.</p>}
      {list.chips.length > 0 && !shown.length && (
        <div className="studioadmin-empty">
          <p>No chips match your search</p>
          <p>Try a different name, or clear the search to see the full registry.</p>
        </div>
      )}
      <ul className="chips-cards" aria-label="Installed chips">
        {shown.map((c) => (
          <ChipCard key={c.id} chip={c} />
        ))}
      </ul>
      {installing && <InstallDialog onClose={() => setInstalling(false)} />}
    </section>
  );
}

function InstallDialog(props: { onClose: () => void }) {
  const { api } = useAdminData();
  const list = useChipList();
  const [busy, setBusy] = useState(false);
  const [over, setOver] = useState(false);
  const send = async (file: File | undefined) => {
    if (!file || busy) return;
    if (!isBundleName(file.name)) {
      showNotice("Pick a .chip or .zip bundle");
      return;
    }
    const name = installName(file.name);
    setBusy(true);
    try {
      await api.admin.plugins.install(name, file.name, await bytesOf(file));
      showNotice(`${name} uploaded → Testing`);
      await list.reload();
      props.onClose();
    } catch (e) {
      showNotice(messageOf(e, "Install failed"));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog isOpen isDismissable onOpenChange={(o) => !o && props.onClose()} title="Install chip" aria-label="Install chip">
      <p>
        Upload a chip bundle to the server. It registers in <b>Testing</b> (admins only, hidden from everyone else) until you roll it forward.
      </p>
      <label
        className={`chips-drop${over ? " chips-drop--over" : ""}`}
        onDragOver={(e) => {
          e.preventDefault();
          setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={(e) => {
          e.preventDefault();
          setOver(false);
          void send(e.dataTransfer.files[0]);
        }}
      >
        <span>{busy ? "Uploading…" : "Upload a chip to the server"}</span>
        <small>.chip / .zip bundle</small>
        <input
          type="file"
          className="visually-hidden"
          aria-label="Upload a chip to the server"
          accept=".chip,.zip"
          disabled={busy}
          onChange={(e) => {
            const f = e.target.files?.[0];
            e.target.value = "";
            void send(f);
          }}
        />
      </label>
      <div className="chips-dialog__actions">
        <button type="button" className="btn" onClick={props.onClose}>
          Cancel
        </button>
      </div>
    </Dialog>
  );
}

// The catalogue's team configuration of a module (tier, beta and the rest).
function teamConfigOf(id: string): Rec {
  const m = catalogueState.catalog?.modules.find((x) => x.id === id);
  return m?.teamConfig && typeof m.teamConfig === "object" ? { ...m.teamConfig } : {};
}
const TIERS = [
  { id: "std", label: "Std" },
  { id: "mega", label: "Mega" },
  { id: "giga", label: "Giga" },
];

interface DeployGroup {
  id: string;
  name: string;
  memberCount: number;
}
export function asGroups(v: unknown): DeployGroup[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((g): g is Rec => !!g && typeof g === "object" && typeof (g as Rec).id === "string")
    .map((g) => ({ id: g.id as string, name: String(g.name ?? g.id), memberCount: Number(g.memberCount) || 0 }));
}
// A chip's deploy groups: a list of ids or of groups, or a record holding one.
function groupIdsOf(v: unknown): string[] {
  const l = Array.isArray(v) ? v : v && typeof v === "object" ? ((v as Rec).groupIds ?? (v as Rec).groups) : [];
  if (!Array.isArray(l)) return [];
  return l.map((x) => (typeof x === "string" ? x : x && typeof x === "object" ? (x as Rec).id : null)).filter((x): x is string => typeof x === "string");
}

function ChipCard(props: { chip: ChipEntry }) {
  const c = props.chip;
  const { api } = useAdminData();
  const list = useChipList();
  const registry = useSyncExternalStore(chipRegistry.subscribe, chipRegistry.get);
  const shell = registry.find((x) => x.id === c.id);
  const [config, setConfig] = useState<Rec>(() => teamConfigOf(c.id));
  // The catalogue the list's load refreshed, once it has arrived.
  useEffect(() => setConfig(teamConfigOf(c.id)), [list.catalogued, c.id]);
  const tier = typeof config.tier === "string" ? config.tier : "std";
  const beta = typeof config.beta === "boolean" ? config.beta : c.beta;

  const setClass = async (patch: Rec) => {
    const next = { ...teamConfigOf(c.id), ...patch };
    const before = config;
    setConfig(next);
    try {
      await api.modules.adminUpdate(c.id, { teamConfig: next });
      await syncCatalogue();
      setConfig(teamConfigOf(c.id));
    } catch {
      setConfig(before);
      showNotice("Could not update the chip class");
    }
  };

  return (
    <li className={`chips-card${c.suspended ? " chips-card--suspended" : ""}`} aria-label={c.name}>
      <div className="chips-card__head">
        <span title="Chip icons are set by Tovel">
          <Icon name={shell?.icon ?? shell?.baseIcon ?? "bolt"} size={28} />
        </span>
        <div className="chips-card__title">
          <div className="chips-card__name">
            <strong>{c.name}</strong>
            {beta && <Badge>Beta</Badge>}
            {c.core && <Badge>Core</Badge>}
          </div>
          <div className="chips-card__meta">
            {c.category || "Plugin"} · v{c.version}
          </div>
        </div>
        <Badge tone={c.suspended ? "danger" : c.stage}>{statusBadge(c)}</Badge>
      </div>
      {c.blurb && <p className="chips-card__blurb">{c.blurb}</p>}
      <div className="chips-row">
        <span className="chips-row__label">Class</span>
        <select aria-label="Launcher tier" value={tier} onChange={(e) => void setClass({ tier: e.target.value })}>
          {TIERS.map((t) => (
            <option key={t.id} value={t.id}>
              {t.label}
            </option>
          ))}
        </select>
        <button
          type="button"
          className="chips-toggle"
          aria-pressed={beta}
          title={beta ? "Flagged Beta — click to clear" : "Flag this chip as Beta"}
          onClick={() => void setClass({ beta: !beta })}
        >
          Beta
        </button>
      </div>
      <DeployRow chip={c} />
      <StageTrack chip={c} onSaved={list.reload} />
      <BuildFooter chip={c} />
    </li>
  );
}

function DeployRow(props: { chip: ChipEntry }) {
  const c = props.chip;
  const { api } = useAdminData();
  const [groups, setGroups] = useState<DeployGroup[]>([]);
  const [mine, setMine] = useState<string[]>([]);
  // What the server holds, as it last answered.
  const saved = useRef<string[]>([]);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    let live = true;
    void api.admin.deployGroups.list().then(
      (v) => live && setGroups(asGroups(v)),
      () => live && setGroups([]),
    );
    void api.admin.plugins.deployGroups.get(c.id).then(
      (v) => {
        if (!live) return;
        saved.current = groupIdsOf(v);
        setMine(saved.current);
      },
      () => live && setMine([]),
    );
    return () => {
      live = false;
    };
  }, [api, c.id]);
  // Toggles made before the server answered the last one are saved in
  // order; the set ends at what the server answered last.
  const writes = useRef(orderedWrites<string[]>()).current;
  const toggle = (id: string) => {
    const next = mine.includes(id) ? mine.filter((x) => x !== id) : [...mine, id];
    setMine(next);
    writes.run(
      saved.current,
      async () => {
        const answer = await api.admin.plugins.deployGroups.set(c.id, next);
        saved.current = answer !== undefined ? groupIdsOf(answer) : next;
        void syncCatalogue();
        return saved.current;
      },
      setMine,
      () => showNotice("Could not update deploy groups"),
    );
  };
  const name = (id: string) => groups.find((g) => g.id === id)?.name ?? id;
  // The pick list closes on Escape (giving the button its focus back) and
  // on a press outside it, as the shell's menus do.
  const menu = useRef<HTMLSpanElement | null>(null);
  const button = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => {
      if (menu.current && !menu.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [open]);
  return (
    <div className="chips-row">
      <span className="chips-row__label">Deploy</span>
      <span className="chips-row__values" aria-label={`Deploy groups of ${c.name}`}>
        {mine.length ? mine.map((id) => <Badge key={id}>{name(id)}</Badge>) : <span className="chips-muted">Early access / Live only</span>}
      </span>
      <span
        ref={menu}
        className="studioadmin-menu"
        onKeyDown={escapeClosesMenu(open, () => setOpen(false), button)}
      >
        <button ref={button} type="button" className="btn btn--small" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          Groups
        </button>
        {open && (
          <ul className="studioadmin-menu__list" role="group" aria-label={`Deploy groups for ${c.name}`}>
            {!groups.length && <li>No deploy groups yet — create one in the Deploy groups tab.</li>}
            {groups.map((g) => (
              <li key={g.id}>
                <label className="chips-check">
                  <input type="checkbox" checked={mine.includes(g.id)} onChange={() => toggle(g.id)} />
                  {g.name} <small>{g.memberCount}</small>
                </label>
              </li>
            ))}
          </ul>
        )}
      </span>
    </div>
  );
}

function StageTrack(props: { chip: ChipEntry; onSaved: () => Promise<void> }) {
  const c = props.chip;
  const { api } = useAdminData();
  const [value, setValue] = useState(stageAt(c.stage));
  const [pending, setPending] = useState<Stage | null>(null);
  useEffect(() => setValue(stageAt(c.stage)), [c.stage]);

  const choose = async (stage: Stage) => {
    setValue(stageAt(stage));
    if (stage === c.stage || pending) {
      if (!pending) setValue(stageAt(c.stage));
      return;
    }
    setPending(stage);
    try {
      await api.admin.plugins.setStage(c.id, stage);
      showNotice(stage === "live" && c.pendingVersion ? `${c.name} v${c.pendingVersion} is now live` : `${c.name} → ${stageLabel(stage)}`);
      await props.onSaved();
    } catch (e) {
      showNotice(messageOf(e, "Stage change failed"));
      setValue(stageAt(c.stage));
    } finally {
      setPending(null);
    }
  };

  return (
    <div className="chips-row chips-stage">
      <Aria.Slider
        aria-label="Release stage"
        className="chips-stage__slider"
        minValue={0}
        maxValue={100}
        step={50}
        value={value}
        isDisabled={c.suspended || !!pending}
        onChange={(v) => setValue(v as number)}
        onChangeEnd={(v) => void choose(nearestStop(v as number))}
      >
        <Aria.SliderTrack className="chips-stage__track">
          {({ state }) => (
            <>
              <span className="chips-stage__fill" style={{ width: `${state.getThumbPercent(0) * 100}%` }} />
              <Aria.SliderThumb className="chips-stage__thumb" aria-valuetext={stageLabel(nearestStop(value))} />
            </>
          )}
        </Aria.SliderTrack>
      </Aria.Slider>
      <div className="chips-stage__stops">
        {STAGES.map((s) => (
          <button
            key={s.id}
            type="button"
            className="chips-stage__stop"
            aria-current={s.id === c.stage ? "step" : undefined}
            disabled={c.suspended || !!pending}
            onClick={() => void choose(s.id)}
          >
            {s.label}
          </button>
        ))}
      </div>
      {pending && <span className="chips-muted">→ {stageLabel(pending)}</span>}
    </div>
  );
}

function BuildFooter(props: { chip: ChipEntry }) {
  const c = props.chip;
  const { api } = useAdminData();
  const list = useChipList();
  const [selected, setSelected] = useState(c.version);
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const file = useRef<HTMLInputElement | null>(null);
  useEffect(() => setSelected(c.version), [c.version]);
  const builds = storedBuilds(c);

  const upload = async (f: File | undefined) => {
    if (!f || busy) return;
    if (!isBundleName(f.name)) {
      showNotice("Pick a .chip or .zip bundle");
      return;
    }
    setBusy(true);
    try {
      const answer = (await api.admin.plugins.uploadBuild(c.id, f.name, await bytesOf(f))) as Rec | undefined;
      const v = answer && typeof answer === "object" && answer.pendingVersion ? String(answer.pendingVersion) : null;
      showNotice(`Build v${v ?? "?"} uploaded — pending validation`);
      await list.reload();
      if (v) setSelected(v);
    } catch (e) {
      showNotice(messageOf(e, "Upload failed"));
    } finally {
      setBusy(false);
    }
  };
  const update = async () => {
    setBusy(true);
    try {
      await api.admin.plugins.setVersion(c.id, selected);
      showNotice(`${c.name} rolled to v${selected}`);
      await list.reload();
    } catch (e) {
      showNotice(messageOf(e, "Update failed"));
    } finally {
      setBusy(false);
    }
  };
  const suspend = async () => {
    try {
      if (c.suspended) await api.admin.plugins.resume(c.id);
      else await api.admin.plugins.suspend(c.id);
      showNotice(c.suspended ? `${c.name} resumed` : `${c.name} suspended`);
      await list.reload();
    } catch (e) {
      showNotice(messageOf(e, "Failed"));
    }
  };

  return (
    <div className="chips-row chips-card__foot">
      <Aria.MenuTrigger>
        <Aria.Button className="btn btn--small" isDisabled={busy}>
          {/* Named by what it shows, with what it does around it. */}
          <span className="visually-hidden">Version </span>v{selected}
          {c.pendingVersion && <span className="chips-new"> New v{c.pendingVersion}</span>}
          <span className="visually-hidden"> — choose a build</span>
        </Aria.Button>
        <Aria.Popover className="kit-popover">
          <Aria.Menu
            aria-label={`${c.name} builds`}
            className="kit-menu"
            onAction={(key) => {
              if (key === "upload") file.current?.click();
              else setSelected(String(key).slice(2));
            }}
          >
            <Aria.MenuItem id="upload" className="kit-menu-item">
              Upload new build…
            </Aria.MenuItem>
            <Aria.MenuSection className="kit-menu-section">
              <Aria.Header className="chips-menu-head">Stored builds</Aria.Header>
              {builds.map((b) => (
                <Aria.MenuItem key={b.version} id={`v:${b.version}`} className="kit-menu-item" textValue={`v${b.version}`}>
                  v{b.version}
                  {b.mark && <span className="chips-muted"> {b.mark}</span>}
                  {b.version === selected && <span aria-hidden="true"> ✓</span>}
                </Aria.MenuItem>
              ))}
            </Aria.MenuSection>
          </Aria.Menu>
        </Aria.Popover>
      </Aria.MenuTrigger>
      <input
        ref={file}
        type="file"
        className="visually-hidden"
        aria-label={`Upload a new build of ${c.name}`}
        accept=".chip,.zip"
        onChange={(e) => {
          const f = e.target.files?.[0];
          e.target.value = "";
          void upload(f);
        }}
      />
      <button type="button" className="btn btn--small" disabled={busy || selected === c.version} onClick={() => void update()}>
        Update
      </button>
      <Aria.MenuTrigger>
        <Aria.Button className="btn btn--small" aria-label={`More actions for ${c.name}`}>
          ⋯
        </Aria.Button>
        <Aria.Popover className="kit-popover">
          <Aria.Menu
            aria-label={`More actions for ${c.name}`}
            className="kit-menu"
            onAction={(key) => (key === "suspend" ? void suspend() : setConfirming(true))}
          >
            <Aria.MenuItem id="suspend" className="kit-menu-item">
              {c.suspended ? "Resume" : "Suspend"}
            </Aria.MenuItem>
            {!c.core ? (
              <Aria.MenuItem id="uninstall" className="kit-menu-item">
                Uninstall
              </Aria.MenuItem>
            ) : null}
          </Aria.Menu>
        </Aria.Popover>
      </Aria.MenuTrigger>
      {confirming && <UninstallDialog chip={c} onClose={() => setConfirming(false)} />}
    </div>
  );
}

function UninstallDialog(props: { chip: ChipEntry; onClose: () => void }) {
  const c = props.chip;
  const { api } = useAdminData();
  const list = useChipList();
  const [value, setValue] = useState(0);
  const [busy, setBusy] = useState(false);
  const uninstall = async () => {
    setBusy(true);
    try {
      await api.admin.plugins.uninstall(c.id);
      // The copy on this machine goes too; the server's answer is what counts.
      if (hasEngine()) await engine.plugins.remove(c.id).catch(() => {});
      showNotice(`${c.name} uninstalled`);
      props.onClose();
      await list.reload();
    } catch (e) {
      showNotice(messageOf(e, "Could not uninstall"));
      setValue(0);
      setBusy(false);
    }
  };
  return (
    <Dialog isOpen isDismissable onOpenChange={(o) => !o && props.onClose()} title={`Uninstall ${c.name}`} aria-label={`Uninstall ${c.name}`}>
      <p>This discards all stored builds and returns {c.name} to the install registry. Slide to confirm.</p>
      <Aria.Slider
        aria-label="Slide to uninstall"
        className="chips-slide"
        minValue={0}
        maxValue={100}
        value={value}
        isDisabled={busy}
        onChange={(v) => setValue(v as number)}
        onChangeEnd={(v) => {
          if ((v as number) >= 100) void uninstall();
          else setValue(0);
        }}
      >
        <Aria.SliderTrack className="chips-slide__track">
          <span className="chips-slide__text">{value >= 100 ? "Release to confirm" : "Slide to uninstall"}</span>
          <Aria.SliderThumb className="chips-slide__thumb" />
        </Aria.SliderTrack>
      </Aria.Slider>
      <div className="chips-dialog__actions">
        <button type="button" className="btn" onClick={props.onClose}>
          Cancel
        </button>
      </div>
    </Dialog>
  );
}
