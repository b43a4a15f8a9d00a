// A cloud company's chips: the cloud publishes them; the admin turns each
// on or off, sets its stage, audience and notifications, and may hold the
// company on one version. Every change sends only the field it changed.
import { useCallback, useEffect, useState } from "react";
import { orgRpc } from "../../../../shell/cloud";
import { showNotice } from "../../../../shell/notice";
import { FUNCTION_ROLES, messageOf, useAdminData } from "../../data";
import { SectionHeader } from "../../parts";
import { cloudVersion, functionGrants, withTeamGrants, type Grant } from "./rules";

type Rec = Record<string, unknown>;

export interface CloudChip {
  id: string;
  label: string;
  enabled: boolean;
  stage: string;
  suspended: boolean;
  accessLevel: string;
  grants: Grant[];
  latestVersion: string | null;
  pinnedVersion: string | null;
  staffPinnedVersion: string | null;
  pinLocked: boolean;
  versions: string[];
  declaredNotifyScopes: string[];
  notifyScopes: string[];
}
const strs = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const optStr = (v: unknown) => (typeof v === "string" && v ? v : null);

export function asCloudChips(v: unknown): CloudChip[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((x): x is Rec => !!x && typeof x === "object" && typeof (x as Rec).id === "string")
    .map((x) => ({
      id: x.id as string,
      label: typeof x.label === "string" && x.label ? x.label : (x.id as string),
      enabled: x.enabled === true,
      stage: typeof x.stage === "string" ? x.stage : "loaded",
      suspended: x.suspended === true,
      accessLevel: typeof x.accessLevel === "string" ? x.accessLevel : "everyone",
      grants: (Array.isArray(x.grants) ? x.grants : [])
        .filter((g): g is Rec => !!g && typeof g === "object")
        .map((g) => ({ kind: String(g.kind ?? ""), ref: String(g.ref ?? "") })),
      latestVersion: optStr(x.latestVersion),
      pinnedVersion: optStr(x.pinnedVersion),
      staffPinnedVersion: optStr(x.staffPinnedVersion),
      pinLocked: x.pinLocked === true,
      versions: (Array.isArray(x.versions) ? x.versions : [])
        .map((v) => (v && typeof v === "object" ? (v as Rec).version : v))
        .filter((v): v is string => typeof v === "string"),
      declaredNotifyScopes: strs(x.declaredNotifyScopes),
      notifyScopes: strs(x.notifyScopes),
    }));
}

const STAGES = [
  { id: "loaded", label: "Loaded", hint: "Admins only" },
  { id: "demo", label: "Demo", hint: "The demo group" },
  { id: "live", label: "Live", hint: "Everyone the access rule allows" },
];
const LEVELS = [
  { id: "everyone", label: "Everyone" },
  { id: "teams_people", label: "Teams & people" },
  { id: "function_role", label: "A function role" },
  { id: "admins", label: "Admins only" },
];
const SCOPES: Record<string, { label: string; hint: (chip: string) => string }> = {
  self: { label: "Notify the person using it", hint: (c) => `${c} can send people their own reminders and updates, like "Your leave starts tomorrow".` },
  targeted: { label: "Notify someone else", hint: (c) => `${c} can message the person something is about, like telling someone their leave was approved.` },
  team: { label: "Notify the whole company", hint: (c) => `${c} can send one message to everyone, like a new announcement.` },
};

export function CloudChipsSection() {
  const [chips, setChips] = useState<CloudChip[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const load = useCallback(async () => {
    try {
      setChips(asCloudChips(await orgRpc("admin_list_chips")));
      setError(null);
    } catch (e) {
      setError(messageOf(e, "Couldn't load the chips"));
    }
  }, []);
  useEffect(() => void load(), [load]);

  const change = async (id: string, name: string, args: Rec) => {
    setBusy((b) => new Set(b).add(id));
    try {
      await orgRpc(name, { p_chip: id, ...args });
    } catch (e) {
      showNotice(messageOf(e, "Update failed"));
    } finally {
      await load();
      setBusy((b) => {
        const n = new Set(b);
        n.delete(id);
        return n;
      });
    }
  };

  return (
    <section aria-label="Chips for your company">
      <SectionHeader eyebrow="Chips" title="Chips for your company" />
      {chips === null && !error && <p role="status">Loading…</p>}
      {error && (
        <p className="studioadmin-danger" role="alert">
          {error}{" "}
          <button type="button" className="btn btn--small" onClick={() => void load()}>
            Retry
          </button>
        </p>
      )}
      {chips && !chips.length && <p className="studioadmin-empty">No chips are published yet.</p>}
      {chips && chips.length > 0 && (
        <ul className="chips-cards chips-cards--wide" aria-label="Chips">
          {chips.map((c) => (
            <CloudChipCard
              key={c.id}
              chip={c}
              busy={busy.has(c.id)}
              patch={(field, value) => void change(c.id, "admin_set_chip", { p_patch: { [field]: value } })}
              grants={(g) => void change(c.id, "admin_set_chip_grants", { p_grants: g })}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

function CloudChipCard(props: { chip: CloudChip; busy: boolean; patch: (field: string, value: unknown) => void; grants: (g: Grant[]) => void }) {
  const c = props.chip;
  const { roster } = useAdminData();
  const v = cloudVersion(c);
  const stage = STAGES.find((s) => s.id === c.stage) ?? STAGES[0];
  const teamRefs = c.grants.filter((g) => g.kind === "team").map((g) => g.ref);
  const subRefs = c.grants.filter((g) => g.kind === "subteam").map((g) => g.ref);
  const roleRefs = c.grants.filter((g) => g.kind === "function").map((g) => g.ref);
  const versions = [...c.versions];
  if (c.staffPinnedVersion && !versions.includes(c.staffPinnedVersion)) versions.unshift(c.staffPinnedVersion);
  const showVersion = versions.length > 1 || v.held;
  const off = props.busy;

  const toggleTeam = (kind: "team" | "subteam", ref: string) => {
    const l = kind === "team" ? teamRefs : subRefs;
    const next = l.includes(ref) ? l.filter((x) => x !== ref) : [...l, ref];
    props.grants(kind === "team" ? withTeamGrants(c.grants, next, subRefs) : withTeamGrants(c.grants, teamRefs, next));
  };
  const toggleRole = (ref: string) => props.grants(functionGrants(roleRefs.includes(ref) ? roleRefs.filter((x) => x !== ref) : [...roleRefs, ref]));

  return (
    <li className="chips-card" aria-label={c.label} aria-busy={off || undefined}>
      <div className="chips-card__head">
        <div className="chips-card__title">
          <strong>{c.label}</strong>
          <small className="chips-muted">
            {v.version ? `Version ${v.version}${v.held ? " (held by support)" : v.pinned ? " (pinned)" : ""}` : "Not published yet. It installs once a version is out."}
          </small>
        </div>
        <label className="chips-check">
          <input
            type="checkbox"
            role="switch"
            aria-label={`${c.label} ${c.enabled ? "on" : "off"}`}
            checked={c.enabled}
            disabled={off}
            onChange={(e) => props.patch("enabled", e.target.checked)}
          />
        </label>
      </div>
      {c.enabled && (
        <div className="chips-cloud-settings">
          <label className="studioadmin-field">
            Stage
            <select aria-label="Stage" value={stage.id} disabled={off} onChange={(e) => props.patch("stage", e.target.value)}>
              {STAGES.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.label}
                </option>
              ))}
            </select>
            <small>{stage.hint}</small>
          </label>
          <label className="chips-check">
            <input type="checkbox" role="switch" checked={c.suspended} disabled={off} onChange={(e) => props.patch("suspended", e.target.checked)} />
            Suspend
            <small className="chips-hint">Turns it off for everyone, admins too, until you resume it.</small>
          </label>
          <label className="studioadmin-field">
            Who can use it
            <select aria-label="Who can use it" value={c.accessLevel} disabled={off} onChange={(e) => props.patch("accessLevel", e.target.value)}>
              {LEVELS.map((l) => (
                <option key={l.id} value={l.id}>
                  {l.label}
                </option>
              ))}
            </select>
            <small>Admins can always open it.</small>
          </label>
          {c.accessLevel === "teams_people" && (
            <fieldset className="chips-picks" disabled={off}>
              <legend>Teams</legend>
              {roster.teams.length + roster.subTeams.length === 0 && <p className="chips-muted">No teams yet.</p>}
              {roster.teams.map((t) => (
                <label key={t.id} className="chips-check">
                  <input type="checkbox" checked={teamRefs.includes(t.id)} onChange={() => toggleTeam("team", t.id)} />
                  {t.name}
                </label>
              ))}
              {roster.subTeams.map((s) => (
                <label key={s.id} className="chips-check">
                  <input type="checkbox" checked={subRefs.includes(s.id)} onChange={() => toggleTeam("subteam", s.id)} />
                  {s.name} (sub-team)
                </label>
              ))}
            </fieldset>
          )}
          {c.accessLevel === "function_role" && (
            <fieldset className="chips-picks" disabled={off}>
              <legend>Function roles</legend>
              {FUNCTION_ROLES.map((r) => (
                <label key={r.id} className="chips-check">
                  <input type="checkbox" checked={roleRefs.includes(r.id)} onChange={() => toggleRole(r.id)} />
                  {r.label}
                </label>
              ))}
            </fieldset>
          )}
          {c.declaredNotifyScopes.map((s) => (
            <label key={s} className="chips-check">
              <input
                type="checkbox"
                role="switch"
                checked={c.notifyScopes.includes(s)}
                disabled={off}
                onChange={(e) => props.patch("notifyScopes", e.target.checked ? [...c.notifyScopes, s] : c.notifyScopes.filter((x) => x !== s))}
              />
              {SCOPES[s]?.label ?? s}
              {SCOPES[s] && <small className="chips-hint">{SCOPES[s].hint(c.label)}</small>}
            </label>
          ))}
          {showVersion && (
            <label className="studioadmin-field">
              Version
              <select
                aria-label="Version"
                value={c.staffPinnedVersion ?? c.pinnedVersion ?? ""}
                disabled={off || v.held}
                onChange={(e) => props.patch("pinnedVersion", e.target.value || null)}
              >
                <option value="">Always the latest</option>
                {versions.map((x) => (
                  <option key={x} value={x}>
                    {x}
                  </option>
                ))}
              </select>
              <small>{v.held ? `Support has held your company on ${c.staffPinnedVersion}. Contact support to change it.` : "Pin a version to hold your company on it."}</small>
            </label>
          )}
        </div>
      )}
    </li>
  );
}
