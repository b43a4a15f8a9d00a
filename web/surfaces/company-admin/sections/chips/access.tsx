// Who may use each Live chip. A card never writes before the chip's
// current access has been read, so a failed read cannot overwrite it.
import { useEffect, useMemo, useRef, useState } from "react";
import { showNotice } from "../../../../shell/notice";
import { displayName, FUNCTION_ROLES, messageOf, ROLES_UNAVAILABLE, useAdminData, type Person } from "../../data";
import { SectionHeader } from "../../parts";
import { useChipList } from "./chip-list";
import {
  accessFromLevel,
  accessSummary,
  ACCESS_MODES,
  orderedWrites,
  readAccess,
  stageLabel,
  waitsForPick,
  writeAccess,
  type AccessFormat,
  type AccessMode,
  type ChipAccess,
  type ChipEntry,
} from "./rules";

type Rec = Record<string, unknown>;

// Who turned each chip on, from the module matrix's `userState`: a list of
// {moduleId, username, enabled} or a record from module to its people.
export function turnedOn(matrix: unknown): Map<string, string[]> {
  const out = new Map<string, string[]>();
  const add = (chip: unknown, user: unknown) => {
    if (typeof chip !== "string" || typeof user !== "string") return;
    const l = out.get(chip) ?? [];
    if (!l.includes(user)) l.push(user);
    out.set(chip, l);
  };
  const state = matrix && typeof matrix === "object" ? (matrix as Rec).userState : null;
  if (Array.isArray(state)) {
    for (const s of state) {
      if (s && typeof s === "object" && (s as Rec).enabled === true) add((s as Rec).moduleId ?? (s as Rec).id ?? (s as Rec).pluginId, (s as Rec).username);
    }
  } else if (state && typeof state === "object") {
    for (const [chip, people] of Object.entries(state as Rec)) {
      if (people && typeof people === "object") {
        for (const [user, v] of Object.entries(people as Rec)) if (v === true || (v && typeof v === "object" && (v as Rec).enabled === true)) add(chip, user);
      }
    }
  }
  return out;
}

export function AccessSection() {
  const { api, roster } = useAdminData();
  const list = useChipList();
  const [on, setOn] = useState<Map<string, string[]>>(new Map());
  useEffect(() => {
    let live = true;
    api.modules.adminMatrix().then(
      (m) => live && setOn(turnedOn(m)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [api]);
  const live = list.chips.filter((c) => c.stage === "live" && !c.suspended);
  const notLive = list.chips.filter((c) => c.stage !== "live" && !c.suspended);
  const nameOf = (id: string) => {
    const p = roster.profiles.find((x) => x.id === id);
    return p ? displayName(p) : id;
  };

  return (
    <section aria-label="Chip access">
      <SectionHeader eyebrow="Chips · Studio server" title="Chip access" />
      <p>
        Choose who can use each Live chip. The server checks this on every request the chip makes, not just the tile. Chips still in Testing or
        Early access are limited by their stage.
      </p>
      {list.loaded && !live.length && <p className="studioadmin-empty">No live chips yet — promote one to Live to manage its access.</p>}
      <ul className="chips-cards chips-cards--wide" aria-label="Live chips">
        {live.map((c) => (
          <AccessCard key={c.id} chip={c} turnedOn={(on.get(c.id) ?? []).map(nameOf)} />
        ))}
      </ul>
      {notLive.length > 0 && (
        <p className="chips-muted">
          {"Not live yet: "}
          {notLive.map((c) => `${c.name} (${stageLabel(c.stage)})`).join(", ")}.
        </p>
      )}
    </section>
  );
}

function AccessCard(props: { chip: ChipEntry; turnedOn: string[] }) {
  const c = props.chip;
  const { api, roster } = useAdminData();
  const [access, setAccess] = useState<ChipAccess>(() => accessFromLevel(c.accessLevel));
  const [format, setFormat] = useState<AccessFormat>("new");
  const [state, setState] = useState<"loading" | "ready" | "failed">("loading");
  // What the server holds: a change that waits for a pick (see writeAccess)
  // leaves it as it was, and the summary says so.
  const [saved, setSaved] = useState<ChipAccess | null>(null);
  const [q, setQ] = useState("");

  useEffect(() => {
    let live = true;
    api.admin.plugins.access.get(c.id).then(
      (raw) => {
        if (!live) return;
        const r = readAccess(raw);
        setAccess(r.access);
        setSaved(r.access);
        setFormat(r.format);
        setState("ready");
      },
      () => live && setState("failed"),
    );
    return () => {
      live = false;
    };
  }, [api, c.id]);

  const people = useMemo(() => roster.profiles.filter((p) => !p.disabled), [roster.profiles]);
  const ready = state === "ready";
  const old = format === "old";

  // Changes made before the server answered the last one are written in
  // order; the card ends at what the server answered last.
  const writes = useRef(orderedWrites<ChipAccess>()).current;
  const apply = (next: ChipAccess) => {
    if (!ready) return;
    const w = writeAccess(next, format);
    if (!w.ok) {
      showNotice(w.error);
      return;
    }
    const before = saved ?? access;
    setAccess(next);
    if ("skip" in w) return;
    writes.run(
      before,
      async () => {
        const answer = await api.admin.plugins.access.put(c.id, w.record);
        // An answer without the record keeps what was sent.
        const held = answer && typeof answer === "object" && "level" in answer ? readAccess(answer).access : next;
        setSaved(held);
        return held;
      },
      setAccess,
      (e) => showNotice(messageOf(e, "Access update failed")),
    );
  };
  const chooseMode = (mode: AccessMode) => {
    if (mode === "function_role" && old) {
      showNotice(`Function role access: ${ROLES_UNAVAILABLE}`);
      return;
    }
    void apply({ ...access, mode });
  };
  const toggle = (key: "teamIds" | "subTeamIds" | "usernames" | "functionRoles", id: string) => {
    const l = access[key];
    void apply({ ...access, [key]: l.includes(id) ? l.filter((x) => x !== id) : [...l, id] });
  };

  const shown = saved && waitsForPick(access, format) ? saved : access;
  const summary =
    state === "failed" ? "access failed to load" : accessSummary(shown, format, { teams: roster.teams, subTeams: roster.subTeams, people: roster.profiles });
  const hint = ACCESS_MODES.find((m) => m.id === access.mode)?.hint;
  // Every pick has its pill, so one no longer on the active roster (a
  // disabled account, former staff) can still be taken off.
  const picked = access.usernames.map((u) => roster.profiles.find((p) => p.id === u) ?? { id: u });
  const needle = q.trim().toLowerCase();
  // The people not picked yet, narrowed by the search; "Everyone is picked."
  // only when no one is left, not when a search finds no one.
  const left = people.filter((p) => !access.usernames.includes(p.id));
  const unpicked = left.filter((p) => !needle || `${displayName(p)} ${p.id}`.toLowerCase().includes(needle));
  const subName = (id: string) => roster.subTeams.find((s) => s.id === id)?.name ?? id;

  return (
    <li className="chips-card" aria-label={c.name}>
      <div className="chips-card__head">
        <strong>{c.name}</strong>
        <span className="chips-muted" title={props.turnedOn.length ? props.turnedOn.join(", ") : "No one has turned this on yet"}>
          {props.turnedOn.length} turned on
        </span>
      </div>
      <p className="chips-summary" aria-label={`Access of ${c.name}`}>
        {summary}
      </p>
      {state === "failed" && (
        <p className="studioadmin-amber">
          Couldn't load this chip's current access — editing is disabled to avoid overwriting it. Check the server connection and reopen.
        </p>
      )}
      <fieldset className="chips-modes" disabled={!ready}>
        <legend>Who can use {c.name}</legend>
        {ACCESS_MODES.map((m) => (
          <label key={m.id} className="chips-check">
            <input type="radio" name={`access-${c.id}`} checked={access.mode === m.id} onChange={() => chooseMode(m.id)} />
            {m.label}
          </label>
        ))}
        {hint && <small className="chips-hint">{hint}</small>}
      </fieldset>
      {ready && access.mode === "teams_people" && (
        <div className="chips-picks">
          <ul className="chips-teams" aria-label="Teams">
            {roster.teams.map((t) => {
              const whole = access.teamIds.includes(t.id);
              return (
                <li key={t.id}>
                  <label className="chips-check">
                    <input type="checkbox" checked={whole} onChange={() => toggle("teamIds", t.id)} />
                    {t.name}
                  </label>
                  {(t.subTeamIds ?? []).length > 0 && (
                    <ul className="chips-subteams">
                      {(t.subTeamIds ?? []).map((sid) => (
                        <li key={sid}>
                          <label className="chips-check chips-check--small" title={whole ? "Covered by the whole-team grant" : undefined}>
                            <input
                              type="checkbox"
                              disabled={whole}
                              checked={whole || access.subTeamIds.includes(sid)}
                              onChange={() => toggle("subTeamIds", sid)}
                            />
                            {subName(sid)}
                          </label>
                        </li>
                      ))}
                    </ul>
                  )}
                </li>
              );
            })}
          </ul>
          <div className="chips-people">
            <span className="chips-row__label">People</span>
            {picked.length ? (
              <ul className="chips-pills" aria-label="Picked people">
                {picked.map((p) => (
                  <PersonPill key={p.id} person={p} onRemove={() => toggle("usernames", p.id)} />
                ))}
              </ul>
            ) : (
              <p className="chips-muted">No one picked by name.</p>
            )}
            <input type="search" aria-label="Add people…" placeholder="Add people…" value={q} onChange={(e) => setQ(e.target.value)} />
            <ul className="chips-options" aria-label="People to pick">
              {left.length ? (
                unpicked.slice(0, 20).map((p) => (
                  <li key={p.id}>
                    <button type="button" className="btn btn--link" onClick={() => toggle("usernames", p.id)}>
                      {displayName(p)}
                    </button>
                  </li>
                ))
              ) : (
                <li className="chips-muted">Everyone is picked.</li>
              )}
            </ul>
          </div>
          {old && (access.teamIds.length > 0 || access.subTeamIds.length > 0) && access.usernames.length > 0 && (
            <p className="studioadmin-amber">
              This server applies the team picks and ignores the named people while both are set. Pick either teams or people until the studio server
              has the roles update.
            </p>
          )}
        </div>
      )}
      {ready && access.mode === "function_role" && (
        <ul className="chips-teams" aria-label="Function roles">
          {FUNCTION_ROLES.map((r) => (
            <li key={r.id}>
              <label className="chips-check">
                <input type="checkbox" disabled={old} checked={access.functionRoles.includes(r.id)} onChange={() => toggle("functionRoles", r.id)} />
                {r.label}
              </label>
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}

export function PersonPill(props: { person: Person; onRemove: () => void }) {
  const name = displayName(props.person);
  return (
    <li className="studioadmin-chip">
      {name}
      <button type="button" className="chips-x" aria-label={`Remove ${name}`} onClick={props.onRemove}>
        ×
      </button>
    </li>
  );
}
