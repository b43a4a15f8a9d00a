// The company server's health at a glance: what needs attention, how the
// storage array is handed out to people, and the latest chip changes.
import { useEffect, useMemo, useState } from "react";
import { sessionStore } from "../../../../sdk/hand-off";
import { showNotice } from "../../../../shell/notice";
import { displayName, useAdminData, useAdminView } from "../../data";
import { SectionHeader } from "../../parts";
import { asChipEntries } from "../chips/rules";
import { Tile } from "./app-update";
import { attentionItems, attentionLabel, capacityFor, capacityMessage, recencyBars, storageOf } from "./rules";

type Rec = Record<string, unknown>;

// The chip registry reads this once when it opens, as its search.
export const CHIP_SEARCH_KEY = "studioadmin.chipSearch";

interface ChipRow {
  id: string;
  name: string;
  stage: string;
  suspended: boolean;
  updatedAt: number;
}
const STAGES: Record<string, string> = { loaded: "Testing", demo: "Early access", live: "Live" };

function chipsOf(v: unknown): ChipRow[] {
  const list = Array.isArray(v) ? v : Array.isArray((v as Rec | null)?.plugins) ? ((v as Rec).plugins as unknown[]) : [];
  return list
    .filter((c): c is Rec => !!c && typeof c === "object" && typeof (c as Rec).id === "string")
    .map((c) => ({
      id: String(c.id),
      name: String(c.name ?? c.id),
      stage: String(c.stage ?? ""),
      suspended: c.suspended === true,
      // Milliseconds, or a date text, as the registry reads it.
      updatedAt: asChipEntries([c])[0]?.updatedAt ?? 0,
    }));
}

const tb = (n: number) => `${Math.round(n * 10) / 10} TB`;

export function OpsSection() {
  const data = useAdminData();
  const view = useAdminView();
  const { roster } = data;
  const [chips, setChips] = useState<ChipRow[]>([]);
  const capacity = roster.storageCapacityTb;
  const [typed, setTyped] = useState(String(capacity));
  useEffect(() => setTyped(String(capacity)), [capacity]);

  useEffect(() => {
    let live = true;
    data.api.admin.plugins.list().then(
      (v) => live && setChips(chipsOf(v)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [data.api]);

  const allocations = useMemo(
    () => roster.profiles.map((p) => ({ id: p.id, name: displayName(p), tb: storageOf(p) })).filter((p) => p.tb > 0),
    [roster.profiles],
  );
  const allocated = allocations.reduce((s, p) => s + p.tb, 0);
  const items = attentionItems(
    chips.filter((c) => c.suspended).map((c) => c.name),
    allocated,
    capacity,
  );
  const label = attentionLabel(items);
  const percent = capacity > 0 ? Math.min(100, Math.round((allocated / capacity) * 100)) : 100;
  const leaders = [...allocations].sort((a, b) => b.tb - a.tb).slice(0, 8);
  const largest = leaders[0]?.tb ?? 0;
  const recent = recencyBars(chips);

  const commit = async () => {
    const outcome = capacityFor(typed, capacity, allocated);
    if (outcome.kind === "invalid") {
      setTyped(String(capacity));
      showNotice(outcome.message);
      return;
    }
    if (outcome.kind === "unchanged") {
      setTyped(String(capacity));
      return;
    }
    setTyped(String(outcome.value));
    if (await data.setStorageCapacity(outcome.value)) showNotice(outcome.message);
    else {
      setTyped(String(capacity));
      showNotice(capacityMessage.failed);
    }
  };

  const review = (name: string) => {
    sessionStore.keep(CHIP_SEARCH_KEY, name);
    view.go({ pivot: "chips", section: "registry" });
  };

  return (
    <section aria-label="System ops">
      <SectionHeader eyebrow="Analytics B · Health" title="System Ops" />
      <div className="studioadmin-card-plain" role="group" aria-label="Attention needed">
        <h3>
          Attention needed <span className={`studioadmin-system__label studioadmin-system__label--${label.tone}`}>{label.text}</span>
        </h3>
        {items.length === 0 ? (
          <p>All systems normal</p>
        ) : (
          <ul className="studioadmin-system__attention">
            {items.map((it, i) => (
              <li key={i} data-severity={it.severity}>
                <strong>{it.title}</strong> <span>{it.detail}</span>{" "}
                {it.chip && (
                  <button type="button" className="btn btn--link" onClick={() => review(it.chip!)}>
                    Review in Chips
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
      </div>

      <div className="studioadmin-card-plain" role="group" aria-label="Storage array">
        <h3>Storage array</h3>
        <label className="studioadmin-field" title="Host storage ceiling — allocations can't exceed this total">
          <span>Capacity (TB)</span>
          <input
            type="number"
            min={0.1}
            step={0.1}
            value={typed}
            onChange={(e) => setTyped(e.target.value)}
            onBlur={() => void commit()}
            onKeyDown={(e) => {
              if (e.key === "Enter") (e.target as HTMLInputElement).blur();
            }}
          />
        </label>
        <p>
          {Math.round(allocated * 10) / 10} / {capacity} TB allocated <span>{percent}%</span>
        </p>
        <div className={`studioadmin-system__bar${allocated / capacity > 0.85 ? " studioadmin-system__bar--amber" : ""}`} aria-hidden="true">
          <div style={{ width: `${percent}%` }} />
        </div>
        <div className="studioadmin-system__tiles">
          <Tile label="Allocated" value={tb(allocated)} />
          <Tile label="Free" value={tb(Math.max(0, capacity - allocated))} />
          <Tile label="Capacity" value={tb(capacity)} />
          <Tile label="Over 3 TB" value={String(allocations.filter((p) => p.tb > 3).length)} />
        </div>
      </div>

      <div className="studioadmin-card-plain" role="group" aria-label="Per-person leaderboard">
        <h3>Per-person leaderboard</h3>
        {leaders.length === 0 ? (
          <p>No storage allocated yet.</p>
        ) : (
          <ol className="studioadmin-system__bars">
            {leaders.map((p) => (
              <li key={p.id} data-over={p.tb > 3 || undefined}>
                <span>
                  {p.tb > 3 ? "⚠ " : ""}
                  {p.name}
                </span>
                <span className="studioadmin-system__bar" aria-hidden="true">
                  <span style={{ width: `${(p.tb / largest) * 100}%` }} />
                </span>
                <span>{tb(p.tb)}</span>
              </li>
            ))}
          </ol>
        )}
        <p className="studioadmin-note">⚠ flags a personal allocation above 3 TB.</p>
      </div>

      <div className="studioadmin-card-plain" role="group" aria-label="Recent module changes">
        <h3>Recent module changes</h3>
        <p className="studioadmin-note">Ranked by most recent lifecycle change.</p>
        {recent.length === 0 ? (
          <p>No modules installed.</p>
        ) : (
          <ol className="studioadmin-system__bars">
            {recent.map((c) => (
              <li key={c.id}>
                <span>{c.name}</span>
                <span className="studioadmin-system__bar" aria-hidden="true">
                  <span style={{ width: `${c.bar}%` }} />
                </span>
                <span>{STAGES[c.stage] ?? c.stage}</span>
              </li>
            ))}
          </ol>
        )}
      </div>
    </section>
  );
}
