// The audiences of a company server's chips beyond their access: the
// early-access group, named deploy groups, and who may sideload chips.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { syncCatalogue } from "../../../../sdk/catalogue";
import { Icon } from "../../../../sdk/kit/icons";
import { initials } from "../../../../sdk/kit/initials";
import { showNotice } from "../../../../shell/notice";
import { displayName, messageOf, useAdminData, type Person } from "../../data";
import { SectionHeader } from "../../parts";
import { PersonPill } from "./access";
import { useChipList } from "./chip-list";
import { asGroups } from "./registry";

type Rec = Record<string, unknown>;

// A list of logins, or of person records, whose login is their `id`.
export function loginsOf(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  return v
    .map((x) => (typeof x === "string" ? x : x && typeof x === "object" ? (x as Rec).id : null))
    .filter((x): x is string => typeof x === "string");
}

function useRosterPeople() {
  const { roster } = useAdminData();
  return useMemo(() => roster.profiles.filter((p) => !p.disabled).sort((a, b) => displayName(a).localeCompare(displayName(b))), [roster.profiles]);
}
const matches = (p: Person, q: string) => !q || `${displayName(p)} ${p.id}`.toLowerCase().includes(q.trim().toLowerCase());
const personFor = (people: Person[], id: string): Person => people.find((p) => p.id === id) ?? { id };

// ---- early access

export function EarlyAccessSection() {
  const { api } = useAdminData();
  const { chips } = useChipList();
  const people = useRosterPeople();
  const [members, setMembers] = useState<string[]>([]);
  const [q, setQ] = useState("");
  const [busy, setBusy] = useState(false);
  const load = useCallback(async () => {
    try {
      setMembers(loginsOf(await api.admin.plugins.demoGroup.list()));
    } catch (e) {
      showNotice(messageOf(e, "Failed"));
    }
  }, [api]);
  useEffect(() => void load(), [load]);
  const run = async (call: () => Promise<unknown>, success?: string) => {
    setBusy(true);
    try {
      await call();
      if (success) showNotice(success);
    } catch (e) {
      showNotice(messageOf(e, "Failed"));
    } finally {
      await load();
      setBusy(false);
    }
  };
  const inEarly = chips.filter((c) => c.stage === "demo").map((c) => c.name);
  const outside = people.filter((p) => !members.includes(p.id));
  const addAll = async () => {
    setBusy(true);
    try {
      for (const p of outside) await api.admin.plugins.demoGroup.add(p.id);
      showNotice("Everyone added to the early-access group");
    } catch (e) {
      showNotice(messageOf(e, "Failed"));
    } finally {
      await load();
      setBusy(false);
    }
  };

  return (
    <section aria-label="Early access">
      <SectionHeader eyebrow="Chips · Studio server" title="Early access" />
      <div className="chips-banner">
        <p>
          People in this group get chips that are in <b>Early access</b> before they go Live.
        </p>
        <p>{inEarly.length ? `Currently in early access: ${inEarly.join(", ")}` : "No chips are in Early access right now."}</p>
      </div>
      <div className="chips-columns">
        <div className="studioadmin-card-plain" role="group" aria-label="Early-access group">
          <div className="chips-card__head">
            <strong>Early-access group</strong> <span className="chips-muted">{members.length === 1 ? "1 person" : `${members.length} people`}</span>
            <button type="button" className="btn btn--small" disabled={busy || !members.length} onClick={() => void run(() => api.admin.plugins.demoGroup.clear(), "Early-access group cleared")}>
              Clear
            </button>
          </div>
          {members.length ? (
            <ul className="chips-pills" aria-label="Early-access members">
              {members.map((id) => (
                <PersonPill key={id} person={personFor(people, id)} onRemove={() => void run(() => api.admin.plugins.demoGroup.remove(id))} />
              ))}
            </ul>
          ) : (
            <p className="chips-muted">No one is in the early-access group yet — add people from the roster.</p>
          )}
        </div>
        <div className="studioadmin-card-plain" role="group" aria-label="Company roster">
          <div className="chips-card__head">
            <strong>Company roster</strong>
            <input type="search" aria-label="Search the roster" placeholder="Search people" value={q} onChange={(e) => setQ(e.target.value)} />
            <button type="button" className="btn btn--small" disabled={busy || !outside.length} onClick={() => void addAll()}>
              + All
            </button>
          </div>
          {outside.length ? (
            <ul className="chips-options">
              {outside
                .filter((p) => matches(p, q))
                .map((p) => (
                  <li key={p.id}>
                    <button type="button" className="btn btn--link" disabled={busy} onClick={() => void run(() => api.admin.plugins.demoGroup.add(p.id))}>
                      {displayName(p)}
                    </button>
                  </li>
                ))}
            </ul>
          ) : (
            <p className="chips-muted">Everyone is in the early-access group.</p>
          )}
        </div>
      </div>
    </section>
  );
}

// ---- deploy groups

export function DeployGroupsSection() {
  const { api } = useAdminData();
  const people = useRosterPeople();
  const [groups, setGroups] = useState<ReturnType<typeof asGroups>>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [members, setMembers] = useState<string[]>([]);
  const [name, setName] = useState("");
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const [q, setQ] = useState("");

  const loadGroups = useCallback(async () => {
    try {
      setGroups(asGroups(await api.admin.deployGroups.list()));
    } catch (e) {
      showNotice(messageOf(e, "Failed"));
    }
  }, [api]);
  const loadMembers = useCallback(
    async (id: string | null) => {
      if (!id) return setMembers([]);
      try {
        setMembers(loginsOf(await api.admin.deployGroups.members.list(id)));
      } catch (e) {
        showNotice(messageOf(e, "Failed"));
      }
    },
    [api],
  );
  useEffect(() => void loadGroups(), [loadGroups]);
  useEffect(() => void loadMembers(selected), [loadMembers, selected]);

  const create = async () => {
    const n = name.trim();
    if (!n) return;
    try {
      const g = (await api.admin.deployGroups.create(n)) as Rec | undefined;
      showNotice(`Deploy group "${n}" created`);
      setName("");
      await loadGroups();
      if (g && typeof g.id === "string") setSelected(g.id);
      void syncCatalogue();
    } catch (e) {
      showNotice(messageOf(e, "Create failed"));
    }
  };
  // Enter and leaving the field both end a rename; whichever comes first
  // saves it, and Escape ends it unsaved.
  const renameDone = useRef(false);
  const startRename = (id: string, current: string) => {
    renameDone.current = false;
    setRenaming({ id, name: current });
  };
  const endRename = async (save: boolean) => {
    const r = renaming;
    if (renameDone.current || !r) return;
    renameDone.current = true;
    setRenaming(null);
    const n = r.name.trim();
    const before = groups.find((g) => g.id === r.id)?.name;
    if (!save || !n || n === before) return;
    try {
      await api.admin.deployGroups.rename(r.id, n);
      await loadGroups();
      void syncCatalogue();
    } catch (e) {
      showNotice(messageOf(e, "Rename failed"));
    }
  };
  const remove = async (id: string) => {
    try {
      await api.admin.deployGroups.delete(id);
      showNotice("Deploy group deleted");
      if (selected === id) setSelected(null);
      await loadGroups();
      void syncCatalogue();
    } catch (e) {
      showNotice(messageOf(e, "Delete failed"));
    }
  };
  const changeMember = async (id: string, user: string, add: boolean) => {
    try {
      if (add) await api.admin.deployGroups.members.add(id, user);
      else await api.admin.deployGroups.members.remove(id, user);
    } catch (e) {
      showNotice(messageOf(e, "Failed"));
    }
    await Promise.all([loadMembers(id), loadGroups()]);
    void syncCatalogue();
  };
  const group = groups.find((g) => g.id === selected) ?? null;
  const outside = people.filter((p) => !members.includes(p.id));

  return (
    <section aria-label="Deploy groups">
      <SectionHeader eyebrow="Chips · Studio server" title="Deploy groups" />
      <p className="chips-banner">
        Deploy groups are extra named audiences <b>beyond the early-access group</b>. Assign a chip to a group from its card in the <b>Registry</b>{" "}
        tab; everyone in that group gets the chip offered.
      </p>
      <div className="chips-columns">
        <div className="studioadmin-card-plain" role="group" aria-label="Groups">
          <div className="chips-card__head">
            <strong>Groups</strong> <span className="chips-muted">{groups.length}</span>
          </div>
          <div className="chips-toolbar">
            <input
              aria-label="New group name…"
              placeholder="New group name…"
              value={name}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={(e) => e.key === "Enter" && void create()}
            />
            <button type="button" className="btn btn--small" disabled={!name.trim()} onClick={() => void create()}>
              Create
            </button>
          </div>
          {groups.length ? (
            <ul className="chips-groups">
              {groups.map((g) => (
                <li key={g.id} aria-current={g.id === selected ? "true" : undefined}>
                  {renaming?.id === g.id ? (
                    <input
                      aria-label={`New name for ${g.name}`}
                      autoFocus
                      value={renaming.name}
                      onChange={(e) => setRenaming({ id: g.id, name: e.target.value })}
                      onKeyDown={(e) => {
                        if (e.key === "Enter") void endRename(true);
                        if (e.key === "Escape") {
                          e.stopPropagation();
                          void endRename(false);
                        }
                      }}
                      onBlur={() => void endRename(true)}
                    />
                  ) : (
                    <button type="button" className="btn btn--link" onClick={() => setSelected(g.id)}>
                      {g.name} <small>{`${g.memberCount} ${g.memberCount === 1 ? "person" : "people"}`}</small>
                    </button>
                  )}
                  <button type="button" className="btn btn--small" aria-label={`Rename ${g.name}`} onClick={() => startRename(g.id, g.name)}>
                    <Icon name="pencil" size={16} />
                  </button>
                  <button type="button" className="btn btn--small" aria-label={`Delete ${g.name}`} onClick={() => void remove(g.id)}>
                    <Icon name="trash" size={16} />
                  </button>
                </li>
              ))}
            </ul>
          ) : (
            <p className="chips-muted">No deploy groups yet — create one above.</p>
          )}
        </div>
        <div className="studioadmin-card-plain" role="group" aria-label="Group members">
          {group ? (
            <>
              <strong>{group.name} · members</strong>
              <input type="search" aria-label="Add people…" placeholder="Add people…" value={q} onChange={(e) => setQ(e.target.value)} />
              <ul className="chips-pills" aria-label="Members">
                {members.map((id) => (
                  <PersonPill key={id} person={personFor(people, id)} onRemove={() => void changeMember(group.id, id, false)} />
                ))}
              </ul>
              {!members.length && <p className="chips-muted">No one added yet — pick from the roster.</p>}
              {outside.length ? (
                <ul className="chips-options">
                  {outside
                    .filter((p) => matches(p, q))
                    .map((p) => (
                      <li key={p.id}>
                        <button type="button" className="btn btn--link" onClick={() => void changeMember(group.id, p.id, true)}>
                          {displayName(p)}
                        </button>
                      </li>
                    ))}
                </ul>
              ) : (
                <p className="chips-muted">Everyone is in this group.</p>
              )}
            </>
          ) : (
            <p className="chips-muted">Select a group to manage its members.</p>
          )}
        </div>
      </div>
    </section>
  );
}

// ---- sideloading

interface SideloadRow {
  username: string;
  displayName: string;
  isAdmin: boolean;
  canSideload: boolean;
}
function asSideloadRows(v: unknown): SideloadRow[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((x): x is Rec => !!x && typeof x === "object" && typeof (x as Rec).username === "string")
    .map((x) => ({
      username: x.username as string,
      displayName: typeof x.displayName === "string" ? x.displayName.trim() : "",
      isAdmin: x.isAdmin === true,
      canSideload: x.canSideload === true,
    }));
}

export function SideloadingSection() {
  const { api, roster } = useAdminData();
  const [raw, setRows] = useState<SideloadRow[]>([]);
  // A row without a display name takes the person's name from the roster;
  // the login address is shown beside it, never in its place.
  const rows = useMemo(
    () =>
      raw.map((r) => {
        if (r.displayName) return r;
        const p = roster.profiles.find((x) => x.id.toLowerCase() === r.username.toLowerCase());
        return { ...r, displayName: p ? displayName(p) : r.username };
      }),
    [raw, roster.profiles],
  );
  const [q, setQ] = useState("");
  const load = useCallback(async () => {
    try {
      setRows(asSideloadRows(await api.admin.sideloadPerms.list()));
    } catch (e) {
      showNotice(messageOf(e, "Failed"));
    }
  }, [api]);
  useEffect(() => void load(), [load]);
  const set = async (user: string, on: boolean) => {
    setRows((rs) => rs.map((r) => (r.username === user ? { ...r, canSideload: on } : r)));
    try {
      await api.admin.sideloadPerms.set(user, on);
    } catch (e) {
      showNotice(messageOf(e, "Failed"));
      await load();
    }
  };
  const needle = q.trim().toLowerCase();
  const shown = rows.filter((r) => !needle || `${r.displayName} ${r.username}`.toLowerCase().includes(needle));
  const allowed = rows.filter((r) => r.isAdmin || r.canSideload).length;

  return (
    <section aria-label="Sideloading">
      <SectionHeader eyebrow="Chips · Studio server" title="Sideloading" />
      <p className="chips-banner">
        People allowed here can install <b>local chips</b> from a file (Settings → Local chips) — chips that live only on their own machine and are
        never uploaded or shared with the team. <b>Admins can always sideload.</b>
      </p>
      <div className="studioadmin-card-plain">
        <div className="chips-card__head">
          <strong>Who can sideload chips</strong> <span className="chips-muted">{allowed} allowed</span>
          <input type="search" aria-label="Search people" placeholder="Search people" value={q} onChange={(e) => setQ(e.target.value)} />
        </div>
        {shown.length ? (
          <ul className="chips-sideload" aria-label="People">
            {shown.map((r) => (
              <li key={r.username}>
                <span className="studioadmin-avatar" aria-hidden="true">
                  {initials(r.displayName)}
                </span>
                <span>
                  {r.displayName} <small className="chips-muted">{r.username}</small>
                </span>
                {r.isAdmin ? (
                  <span className="chips-muted">Admin — always</span>
                ) : (
                  <label className="chips-check">
                    <input
                      type="checkbox"
                      role="switch"
                      aria-label={`Allow ${r.displayName} to sideload chips`}
                      checked={r.canSideload}
                      onChange={(e) => void set(r.username, e.target.checked)}
                    />
                  </label>
                )}
              </li>
            ))}
          </ul>
        ) : (
          <p className="chips-muted">No people match.</p>
        )}
      </div>
    </section>
  );
}
