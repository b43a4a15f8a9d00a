// The Organisation pivot's structure: teams with their sub-teams and leads,
// the heads of the company, and the employment categories with their
// payroll types.
import { useMemo, useState, type ReactNode } from "react";
import { Dialog } from "../../../sdk/kit/aria";
import { initials } from "../../../sdk/kit/initials";
import { displayName, firstName, payrollLabel, ROLES_UNAVAILABLE, useAdminData, useAdminView, PAYROLL_TYPES, type Category, type Person, type SubTeam, type Team } from "../data";
import { Badge, SectionHeader } from "../parts";
import { Confirm, Count, statusOf, useOneAtATime } from "./bits";
import {
  byName,
  categoryColour,
  checkCategory,
  checkTeamName,
  isLeadershipName,
  leadOptions,
  missingDefaults,
  peopleCount,
  placedInTeam,
  subTeamNameTaken,
} from "./teams-rules";
import "./sections.css";

export function TeamsSection() {
  const { section } = useAdminView();
  if (section === "leadership") return <Leadership />;
  if (section === "categories") return <Categories />;
  return <Teams />;
}

type Run = ReturnType<typeof useOneAtATime>["run"];

function useOrgChanges() {
  const data = useAdminData();
  return { data, ...useOneAtATime(data.reloadRoster) };
}

// ---- teams

function Teams() {
  const { data, busy, run } = useOrgChanges();
  const { teams, subTeams, profiles } = data.roster;
  const [dialog, setDialog] = useState<{ kind: "new" } | { kind: "edit"; team: Team } | null>(null);
  return (
    <section className="org-section" aria-label="Teams & sub-teams">
      <SectionHeader
        eyebrow="Organisation · Studio server"
        title="Teams & sub-teams"
        actions={
          <button type="button" className="btn btn--primary" onClick={() => setDialog({ kind: "new" })}>
            Create team
          </button>
        }
      />
      <p className="org-lead">
        Teams are the top-level groups; sub-teams sit within a team. Each team and each sub-team can have one <strong>team lead</strong>, who
        approves and sees what is scoped to that team. These definitions drive the Team / Sub-team pickers on every profile and the filters
        across the roster.
      </p>
      {data.roles.loaded && !data.roles.live && (
        <p className="org-notice">
          Team leads: <span>{ROLES_UNAVAILABLE}</span>
        </p>
      )}
      <Count>
        {teams.length} TEAMS · {subTeams.length} SUB-TEAMS
      </Count>
      {teams.length === 0 ? (
        <p className="org-empty">No teams yet. Create one to start structuring the company.</p>
      ) : (
        <div className="org-cards">
          {teams.map((t) => (
            <TeamCard key={t.id} team={t} subTeams={subTeams} people={profiles} busy={busy} run={run} onEdit={() => setDialog({ kind: "edit", team: t })} />
          ))}
        </div>
      )}
      {dialog && <TeamDialog key={dialog.kind === "edit" ? dialog.team.id : "new"} editing={dialog.kind === "edit" ? dialog.team : null} teams={teams} run={run} onClose={() => setDialog(null)} />}
    </section>
  );
}

function LeadPicker(props: { aria: string; people: Person[]; placedHere: (p: Person) => boolean; current: string; onPick: (id: string) => void }) {
  const data = useAdminData();
  const live = data.roles.live;
  const options = leadOptions({ people: props.people, placedHere: props.placedHere, current: props.current, live });
  return (
    <label className="org-field">
      <span className="org-label">Team lead</span>
      <select aria-label={props.aria} value={props.current} disabled={!live} onChange={(e) => props.onPick(e.target.value)}>
        {options.map((o) => (
          <option key={o.id} value={o.id}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function TeamCard(props: { team: Team; subTeams: SubTeam[]; people: Person[]; busy: boolean; run: Run; onEdit: () => void }) {
  const data = useAdminData();
  const t = props.team;
  const api = data.api;
  const placed = props.people.filter(placedInTeam(t));
  const members = typeof t.memberCount === "number" ? t.memberCount : placed.length;
  const subs = (t.subTeamIds ?? []).map((id) => props.subTeams.find((s) => s.id === id)).filter((s): s is SubTeam => !!s);
  const leadOf = (id: string, fallback?: string | null) => data.roles.teamLeads.get(id) ?? fallback ?? "";
  const nameById = (id: string) => {
    const p = props.people.find((x) => x.id === id);
    return p ? displayName(p) : id;
  };
  const [newSub, setNewSub] = useState("");
  const [renaming, setRenaming] = useState<SubTeam | null>(null);

  const removeTeam = () =>
    props.run(() => api.admin.teams.delete(t.id), {
      success: `Removed team ${t.name}`,
      fallback: "Could not remove team",
      failure: (e) => (statusOf(e) === 409 ? `Reassign the ${peopleCount(members)} on this team first` : null),
    });

  const addSub = async () => {
    const name = newSub.trim();
    if (!name) return;
    if (subTeamNameTaken(name, t, props.subTeams)) return setNewSub("");
    const ok = await props.run(
      async () => {
        const created = (await api.teams.create(name)) as { id?: unknown } | undefined;
        const id = typeof created?.id === "string" ? created.id : String(created?.id ?? "");
        try {
          await api.admin.teams.attachSubTeam(t.id, id);
        } catch (e) {
          // A sub-team that belongs nowhere is taken away again.
          await api.teams.remove(id).catch(() => {});
          throw e;
        }
      },
      { success: `Added ${name} to ${t.name}`, fallback: "Could not add sub-team" },
    );
    if (ok) setNewSub("");
  };

  return (
    <div className="org-card" role="group" aria-label={t.name}>
      <div className="org-card__head">
        <strong className="org-grow">{t.name}</strong>
        <span className="org-muted">{peopleCount(members)}</span>
        <button type="button" className="btn" title="Rename / edit description" onClick={props.onEdit}>
          Edit
        </button>
        <button
          type="button"
          className="btn"
          disabled={members > 0 || props.busy}
          title={members > 0 ? `Reassign the ${peopleCount(members)} on this team first` : undefined}
          onClick={() => void removeTeam()}
        >
          Remove
        </button>
      </div>
      {t.description ? <p className="org-muted">{t.description}</p> : null}
      <LeadPicker
        aria={`Team lead of ${t.name}`}
        people={props.people}
        placedHere={placedInTeam(t)}
        current={leadOf(t.id, t.leadUsername)}
        onPick={(id) => void data.setTeamLead(t.id, id, id ? `${nameById(id)} now leads ${t.name}` : `${t.name} has no team lead`)}
      />
      <div className="org-label">Sub-teams</div>
      {subs.length === 0 ? (
        <p className="org-muted">No sub-teams yet.</p>
      ) : (
        <ul className="org-list">
          {subs.map((s) => {
            const n = props.people.filter((p) => p.subTeamId === s.id).length;
            return (
              <li key={s.id} className="org-row" aria-label={s.name}>
                <span className="org-grow">{s.name}</span>
                <span className="org-muted">{n}</span>
                <LeadPicker
                  aria={`Team lead of ${t.name} › ${s.name}`}
                  people={props.people}
                  placedHere={(p) => p.subTeamId === s.id}
                  current={leadOf(s.id, s.leadUsername)}
                  onPick={(id) => void data.setSubTeamLead(s.id, id, id ? `${nameById(id)} now leads ${s.name}` : `${s.name} has no team lead`)}
                />
                <button type="button" className="btn btn--icon" aria-label={`Rename ${s.name}`} onClick={() => setRenaming(s)}>
                  ✎
                </button>
                <button
                  type="button"
                  className="btn btn--icon"
                  aria-label={`Remove ${s.name}`}
                  disabled={n > 0 || props.busy}
                  title={n > 0 ? `Reassign the ${peopleCount(n)} on this sub-team first` : undefined}
                  onClick={() =>
                    void props.run(() => api.admin.teams.detachSubTeam(t.id, s.id), {
                      success: `Removed ${s.name} from ${t.name}`,
                      fallback: "Could not detach",
                      failure: (e) => (statusOf(e) === 409 ? "Reassign that sub-team's people first" : null),
                    })
                  }
                >
                  ✕
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <div className="org-add">
        <input
          aria-label={`New sub-team of ${t.name}`}
          placeholder="New sub-team name…"
          value={newSub}
          onChange={(e) => setNewSub(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void addSub()}
        />
        <button type="button" className="btn" disabled={props.busy} onClick={() => void addSub()}>
          Add
        </button>
      </div>
      {renaming && <RenameSubTeam sub={renaming} run={props.run} onClose={() => setRenaming(null)} />}
    </div>
  );
}

function FormDialog(props: { title: string; lead?: ReactNode; error: string | null; submit: string; onSubmit: () => void; onClose: () => void; children: ReactNode }) {
  return (
    <Dialog isOpen onOpenChange={(o) => !o && props.onClose()} title={props.title} aria-label={props.title} isDismissable>
      <form
        className="org-section"
        onSubmit={(e) => {
          e.preventDefault();
          props.onSubmit();
        }}
      >
        {props.lead ? <p className="org-muted">{props.lead}</p> : null}
        {props.children}
        {props.error ? (
          <p className="org-error" role="alert">
            {props.error}
          </p>
        ) : null}
        <div className="org-dialog__buttons">
          <button type="button" className="btn" onClick={props.onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn--primary">
            {props.submit}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function RenameSubTeam(props: { sub: SubTeam; run: Run; onClose: () => void }) {
  const data = useAdminData();
  const [name, setName] = useState(props.sub.name);
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    const n = name.trim();
    if (!n) return setError("Name required");
    if (await props.run(() => data.api.teams.update(props.sub.id, { name: n }), { success: `Renamed sub-team to ${n}`, fallback: "Could not rename sub-team" })) props.onClose();
  };
  return (
    <FormDialog title={`Rename ${props.sub.name}`} error={error} submit="Save" onSubmit={() => void save()} onClose={props.onClose}>
      <label className="org-field">
        <span>Name</span>
        <input autoFocus value={name} onChange={(e) => setName(e.target.value)} />
      </label>
    </FormDialog>
  );
}

function TeamDialog(props: { editing: Team | null; teams: Team[]; run: Run; onClose: () => void }) {
  const data = useAdminData();
  const [name, setName] = useState(props.editing?.name ?? "");
  const [description, setDescription] = useState(props.editing?.description ?? "");
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    const problem = checkTeamName(name, props.teams, props.editing?.id);
    if (problem) return setError(problem);
    const n = name.trim();
    const d = description.trim();
    const api = data.api.admin.teams;
    const ok = props.editing
      ? await props.run(() => api.update(props.editing!.id, { name: n, description: d || null }), { success: `Updated ${n}`, fallback: "Could not update team" })
      : await props.run(() => api.create(d ? { name: n, description: d } : { name: n }), { success: `${n} team created`, fallback: "Could not create team" });
    if (ok) props.onClose();
  };
  return (
    <FormDialog
      title={props.editing ? "Edit team" : "New team"}
      lead={props.editing ? undefined : "Adds a top-level team you can nest sub-teams under."}
      error={error}
      submit={props.editing ? "Save" : "Create"}
      onSubmit={() => void save()}
      onClose={props.onClose}
    >
      <label className="org-field">
        <span>Team name</span>
        <input autoFocus placeholder="e.g. Audio, Marketing…" value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="org-field">
        <span>Description (optional)</span>
        <textarea value={description} onChange={(e) => setDescription(e.target.value)} />
      </label>
    </FormDialog>
  );
}

// ---- leadership

function Leadership() {
  const { data, busy, run } = useOrgChanges();
  const { profiles, teams } = data.roster;
  const [asking, setAsking] = useState<{ person: Person; on: boolean } | null>(null);
  const leaders = useMemo(() => profiles.filter((p) => p.isLeadership).sort(byName), [profiles]);
  const candidates = useMemo(() => profiles.filter((p) => !p.disabled && !p.isLeadership).sort(byName), [profiles]);
  const teamName = (p: Person) => teams.find((t) => t.id === p.teamId || (p.subTeamId && (t.subTeamIds ?? []).includes(p.subTeamId)))?.name;
  const change = (p: Person, on: boolean) =>
    run(() => data.api.admin.updateTalent(p.id, { isLeadership: on }), {
      success: on ? `${displayName(p)} is now a head of the company` : `${displayName(p)} is no longer leadership`,
      fallback: "Could not change leadership",
    });
  return (
    <section className="org-section" aria-label="Leadership">
      <SectionHeader eyebrow="Organisation · Studio server" title="Leadership" />
      <p className="org-lead">
        The heads of the company. Leadership receives escalations and sees the executive overview. It is not an employment category, does not
        make someone an admin, and is separate from leading a team.
      </p>
      <Count>{leaders.length} IN LEADERSHIP</Count>
      <select
        aria-label="Add a head of the company…"
        value=""
        disabled={candidates.length === 0 || busy}
        onChange={(e) => {
          const p = candidates.find((x) => x.id === e.target.value);
          if (p) setAsking({ person: p, on: true });
        }}
      >
        <option value="">{candidates.length ? "Add a head of the company…" : "Everyone enabled is already leadership"}</option>
        {candidates.map((p) => (
          <option key={p.id} value={p.id}>
            {displayName(p)}
          </option>
        ))}
      </select>
      {leaders.length === 0 ? (
        <p className="org-empty">No one is marked as leadership yet.</p>
      ) : (
        <ul className="org-list">
          {leaders.map((p) => (
            <li key={p.id} className="org-row" aria-label={displayName(p)}>
              <span className="org-avatar" aria-hidden>
                {initials(displayName(p))}
              </span>
              <span className="org-grow">
                <strong>{displayName(p)}</strong> {p.disabled ? <Badge tone="danger">Suspended</Badge> : null}
                <div className="org-muted">{[p.title, teamName(p)].filter(Boolean).join(" · ") || "—"}</div>
              </span>
              <button type="button" className="btn" disabled={busy} onClick={() => setAsking({ person: p, on: false })}>
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      <Confirm
        open={!!asking}
        text={
          asking?.on
            ? `Make ${displayName(asking.person)} a head of the company? They get escalations and the executive overview.`
            : asking
              ? `Remove ${firstName(asking.person)} from leadership?`
              : ""
        }
        confirm={asking?.on ? "Confirm — make leadership" : "Remove leadership"}
        onCancel={() => setAsking(null)}
        onConfirm={() => {
          const a = asking!;
          setAsking(null);
          void change(a.person, a.on);
        }}
      />
    </section>
  );
}

// ---- employment categories

function Categories() {
  const { data, busy, run } = useOrgChanges();
  const { categories, profiles } = data.roster;
  const [dialog, setDialog] = useState<{ editing: Category | null } | null>(null);
  const [doomed, setDoomed] = useState<Category | null>(null);
  const missing = missingDefaults(categories);
  const oldLeadership = new Set(categories.filter((c) => isLeadershipName(c.name)).map((c) => c.id));
  const stranded = profiles.filter((p) => p.talentCategoryId && oldLeadership.has(p.talentCategoryId)).sort(byName);
  const workCategories = categories.filter((c) => !isLeadershipName(c.name));
  const guessed = categories.filter((c) => c.kindNeedsReview);
  const others = categories.filter((c) => c.kind === "other" && !isLeadershipName(c.name));
  const count = (c: Category) => profiles.filter((p) => p.talentCategoryId === c.id).length;

  const addDefaults = () =>
    run(() => data.api.admin.categories.addDefaults(), {
      success: (answer) => {
        const added = ((answer as { added?: unknown } | undefined)?.added ?? []) as unknown[];
        const names = Array.isArray(added) ? added.map((x) => (typeof x === "string" ? x : String((x as { name?: unknown })?.name ?? ""))).filter(Boolean) : [];
        return names.length ? `Added ${names.join(", ")}` : "All default categories are already there";
      },
      failure: () => "Could not add the default categories",
    });

  return (
    <section className="org-section" aria-label="Employment categories">
      <SectionHeader
        eyebrow="Organisation · Studio server"
        title="Employment categories"
        actions={
          <button type="button" className="btn btn--primary" onClick={() => setDialog({ editing: null })}>
            Add employment category
          </button>
        }
      />
      <p className="org-lead">
        A person's <strong>employment category</strong> tags them, powers the Employment category filter, and its payroll type picks their
        Bookkeeping payroll template. Leadership is a separate switch on each person. Set a person's category from their profile.
      </p>
      <Count>{categories.length} CATEGORIES</Count>
      {missing.length > 0 && (
        <div className="org-notice">
          <strong>Default employment categories missing:</strong> {missing.map((m) => m.label).join(", ")}. Payroll uses these to pick each
          person's template.{" "}
          <button type="button" className="btn" disabled={busy} onClick={() => void addDefaults()}>
            Add default categories
          </button>
        </div>
      )}
      {stranded.length > 0 && (
        <div className="org-notice" role="group" aria-label="Old leadership category">
          <p>
            Leadership is now the leadership switch — choose a work category for these people. Nothing has been changed automatically. Once the
            "Leadership" category is empty you can remove it.
          </p>
          <ul className="org-list">
            {stranded.map((p) => (
              <li key={p.id} className="org-row">
                <span className="org-grow">{displayName(p)}</span>
                {p.isLeadership ? (
                  <span className="org-muted">Leadership switch on</span>
                ) : (
                  <button
                    type="button"
                    className="btn"
                    disabled={busy}
                    onClick={() =>
                      void run(() => data.api.admin.updateTalent(p.id, { isLeadership: true }), {
                        success: `${displayName(p)} marked as leadership`,
                        failure: () => "Could not set the leadership switch",
                      })
                    }
                  >
                    Turn on leadership switch
                  </button>
                )}
                <select
                  aria-label={`Move ${displayName(p)} to…`}
                  value=""
                  disabled={busy}
                  onChange={(e) => {
                    const c = workCategories.find((x) => x.id === e.target.value);
                    if (c)
                      void run(() => data.api.admin.updateTalent(p.id, { talentCategoryId: c.id }), {
                        success: `${displayName(p)} moved to ${c.name}`,
                        failure: () => "Could not move this person",
                      });
                  }}
                >
                  <option value="">Move to…</option>
                  {workCategories.map((c) => (
                    <option key={c.id} value={c.id}>
                      {c.name} · {payrollLabel(c.kind)}
                    </option>
                  ))}
                </select>
              </li>
            ))}
          </ul>
        </div>
      )}
      {guessed.length > 0 && (
        <p className="org-notice">
          <strong>Confirm the payroll type</strong> of {guessed.map((c) => `${c.name} (guessed: ${payrollLabel(c.kind)})`).join(", ")}.
        </p>
      )}
      {others.length > 0 && (
        <p className="org-notice">
          People in {others.map((c) => c.name).join(", ")} have payroll type <strong>Other</strong> and are left out of pay runs until you pick
          one.
        </p>
      )}
      {categories.length === 0 ? (
        <p className="org-empty">No employment categories yet.</p>
      ) : (
        <div className="org-cards">
          {categories.map((c) => (
            <div key={c.id} className="org-card" role="group" aria-label={c.name}>
              <div className="org-card__head">
                <span className="org-dot" style={{ background: categoryColour(c) }} />
                <strong className="org-grow">{c.name}</strong>
                <button type="button" className="btn" onClick={() => setDialog({ editing: c })}>
                  Edit
                </button>
                <button type="button" className="btn" disabled={busy} onClick={() => setDoomed(c)}>
                  Remove
                </button>
              </div>
              <span className="org-muted">
                {peopleCount(count(c))} · {payrollLabel(c.kind)}
                {c.kindNeedsReview ? " · confirm" : ""}
              </span>
            </div>
          ))}
        </div>
      )}
      <Confirm
        open={!!doomed}
        text={doomed ? `Remove ${doomed.name}?` : ""}
        confirm="Confirm"
        onCancel={() => setDoomed(null)}
        onConfirm={() => {
          const c = doomed!;
          setDoomed(null);
          void run(() => data.api.admin.categories.delete(c.id), {
            success: `${c.name} category removed`,
            fallback: "Could not remove category",
            failure: (e) => (statusOf(e) === 409 ? `Move the people in "${c.name}" to another category first` : null),
          });
        }}
      />
      {dialog && <CategoryDialog key={dialog.editing?.id ?? "new"} editing={dialog.editing} categories={categories} run={run} onClose={() => setDialog(null)} />}
    </section>
  );
}

function CategoryDialog(props: { editing: Category | null; categories: Category[]; run: Run; onClose: () => void }) {
  const data = useAdminData();
  const e = props.editing;
  const [name, setName] = useState(e?.name ?? "");
  // A guessed type is not offered as the answer: the admin confirms it.
  const [kind, setKind] = useState(e && !e.kindNeedsReview && e.kind ? e.kind : "");
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    const problem = checkCategory(name, kind, props.categories, e?.id);
    if (problem) return setError(problem);
    const n = name.trim();
    const api = data.api.admin.categories;
    const ok = e
      ? await props.run(() => api.update(e.id, { name: n, kind }), { success: `Updated ${n}`, fallback: "Could not save category" })
      : await props.run(() => api.create({ name: n, kind }), { success: `${n} category added`, fallback: "Could not save category" });
    if (ok) props.onClose();
  };
  return (
    <FormDialog
      title={e ? `Edit ${e.name}` : "New employment category"}
      lead="The payroll type picks the Bookkeeping payroll template. Renaming never changes it."
      error={error}
      submit="Save"
      onSubmit={() => void save()}
      onClose={props.onClose}
    >
      <label className="org-field">
        <span>Category name</span>
        <input autoFocus placeholder="e.g. Permanent, Fixed Term…" value={name} onChange={(ev) => setName(ev.target.value)} />
      </label>
      <label className="org-field">
        <span>
          Payroll type <span className="org-muted">(required)</span>
        </span>
        <select value={kind} onChange={(ev) => setKind(ev.target.value)}>
          <option value="">Choose…</option>
          {PAYROLL_TYPES.map((t) => (
            <option key={t.id} value={t.id}>
              {t.label}
            </option>
          ))}
        </select>
        {e?.kindNeedsReview && e.kind ? <span className="org-muted">Guessed from the name: {payrollLabel(e.kind)} — confirm or change.</span> : null}
      </label>
    </FormDialog>
  );
}

