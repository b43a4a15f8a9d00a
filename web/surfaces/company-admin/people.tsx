// The People section: the roster's directory with its query chips, person
// cards, adding a person on a company server and inviting people in a cloud
// company.
import { memo, startTransition, useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { Dialog } from "../../sdk/kit/aria";
import { DateField } from "../../sdk/kit/date-field";
import { initials } from "../../sdk/kit/initials";
import { activeCompanyId } from "../../shell/cells";
import { orgRpc } from "../../shell/cloud";
import { cloudSignupUrl } from "../../shell/config";
import { api as engineApi } from "../../shell/engine-api";
import { hasEngine } from "../../shell/engine";
import { showNotice } from "../../shell/notice";
import { cloudSession } from "../../shell/session";
import { useCell, useCloudSession } from "../../sdk/kit/use-store";
import {
  displayName,
  loginAddress,
  messageOf,
  ownDomain,
  ownLogin,
  payrollLabel,
  useAdminData,
  type Person,
  type PersonSkill,
  type SubTeam,
  type Team,
  tagLabel,
} from "./data";
import {
  deviceLabel,
  externalAddresses,
  externalNote,
  filterPeople,
  generatePassword,
  groupCategory,
  inviteLink,
  levelMix,
  levelsHighFirst,
  newLogin,
  parseInvites,
  presenceOf,
  sameTeamId,
  SORT_KEYS,
  sortPeople,
  suggestEmail,
  teamOf,
  type QueryChip,
  type SortKey,
} from "./directory";
import { Badge, NamedOptions, SectionHeader } from "./parts";
import { PersonRecord } from "./person";

type Rec = Record<string, unknown>;

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
const copyFailed = "Couldn't copy. Select the link and copy it yourself.";

let signupCache: string | null = null;
async function signupUrl(): Promise<string> {
  if (signupCache) return signupCache;
  let url = cloudSignupUrl;
  if (hasEngine()) {
    try {
      const c = (await engineApi.runtime.hostConfig()) as { appConfig?: { cloudSignupUrl?: unknown } } | null;
      const a = c?.appConfig;
      if (typeof a?.cloudSignupUrl === "string" && a.cloudSignupUrl) url = a.cloudSignupUrl;
    } catch {
      // the built-in value stands
    }
  }
  signupCache = url;
  return url;
}

// Team leads by login: the teams and sub-teams they lead, as shown.
export function leadsByPerson(teams: Team[], subTeams: SubTeam[]): Map<string, string[]> {
  const out = new Map<string, string[]>();
  const add = (who: string | null | undefined, what: string) => {
    if (!who) return;
    out.set(who, [...(out.get(who) ?? []), what]);
  };
  for (const t of teams) add(t.leadUsername, t.name);
  for (const s of subTeams) {
    const holder = teams.find((t) => t.subTeamIds?.includes(s.id));
    add(s.leadUsername, holder ? `${holder.name} › ${s.name}` : s.name);
  }
  return out;
}

// ---- the invitations of a cloud company

interface Invitation {
  id: string;
  email: string;
  role: string;
  team_id: string | null;
  expires_at: string | null;
}
interface SetupInfo {
  domains: string[];
  invites: Invitation[];
  owner: boolean;
  company: string | null;
}

function readSetup(v: unknown): SetupInfo {
  const r = (v && typeof v === "object" ? v : {}) as Rec;
  const domains = (Array.isArray(r.domains) ? r.domains : [])
    .map((d) => (typeof d === "string" ? d : (d as Rec | null)?.domain))
    .filter((d): d is string => typeof d === "string" && !!d);
  const invites = (Array.isArray(r.invites) ? r.invites : [])
    .filter((i): i is Rec => !!i && typeof i === "object" && typeof (i as Rec).email === "string")
    .map((i) => ({
      id: String(i.id ?? ""),
      email: String(i.email),
      role: String(i.role ?? "member"),
      team_id: typeof i.team_id === "string" ? i.team_id : null,
      expires_at: typeof i.expires_at === "string" ? i.expires_at : null,
    }));
  const me = (r.me ?? {}) as Rec;
  const org = (r.org ?? {}) as Rec;
  return { domains, invites, owner: me.role === "owner", company: typeof org.name === "string" && org.name ? org.name : null };
}

function useSetup(enabled: boolean) {
  const org = useCell(activeCompanyId);
  const [setup, setSetup] = useState<SetupInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(async () => {
    if (!enabled || !org) return;
    try {
      const answer = await orgRpc("get_setup");
      if (activeCompanyId.get() !== org) return;
      setSetup(readSetup(answer));
      setError(null);
    } catch (e) {
      setError(messageOf(e, "Couldn't load"));
    }
  }, [enabled, org]);
  useEffect(() => {
    setSetup(null);
    void reload();
  }, [reload]);
  return { setup, error, reload };
}

// ---- the section

export function PeopleSection() {
  const data = useAdminData();
  const { roster, mode } = data;
  const cloud = mode === "cloud";
  const session = useCloudSession();
  const [search, setSearch] = useState("");
  const [chips, setChips] = useState<QueryChip[]>([]);
  const [sort, setSort] = useState<SortKey>("name");
  const [filterOpen, setFilterOpen] = useState(false);
  const [adding, setAdding] = useState(false);
  const [inviting, setInviting] = useState(false);
  const [open, setOpen] = useState<string | null>(null);
  const [spacesOwner, setSpacesOwner] = useState<string | null>(null);
  const { setup, error: setupError, reload: reloadSetup } = useSetup(cloud);
  const deferredSearch = useDeferredValue(search);

  useEffect(() => {
    void data.ensureSkills();
  }, [data]);
  useEffect(() => {
    if (!cloud) return;
    data.api.flowOwner
      .get()
      .then((o) => setSpacesOwner(o.flowOn && typeof o.owner === "string" ? o.owner : null))
      .catch(() => setSpacesOwner(null));
  }, [cloud, data.api]);

  const own = ownLogin();
  const leads = useMemo(() => leadsByPerson(roster.teams, roster.subTeams), [roster.teams, roster.subTeams]);
  const shown = useMemo(
    () =>
      sortPeople(filterPeople(roster.profiles, deferredSearch, chips, { teams: roster.teams, skillsByUser: data.skillsByUser, tags: roster.tags }), sort, {
        teams: roster.teams,
        categories: roster.categories,
      }),
    [roster.profiles, roster.teams, roster.categories, roster.tags, deferredSearch, chips, sort, data.skillsByUser],
  );
  // Cards are drawn a page at a time as the grid scrolls into view.
  const [limit, setLimit] = useState(firstPage);
  useEffect(() => setLimit(firstPage()), [deferredSearch, chips, sort]);
  const companyRow = session.companies?.find((c) => c.org_id === session.activeOrgId);
  const companyName = setup?.company ?? companyRow?.name ?? null;
  const openPerson = open ? roster.profiles.find((p) => p.id === open) ?? null : null;
  const hasQuery = chips.length > 0 || search.trim() !== "";

  const toggleChip = (c: QueryChip) => {
    setChips((list) => (list.some((x) => x.category === c.category && x.value === c.value) ? list.filter((x) => x !== list.find((y) => y.category === c.category && y.value === c.value)) : [...list, c]));
    if (c.category.startsWith("group:")) void data.ensureSkills();
  };

  return (
    <section className="studioadmin-people" aria-label="People">
      <SectionHeader
        eyebrow="People · Studio server"
        title="People"
        actions={
          <>
            <span className="studioadmin-count">
              <strong>{shown.length}</strong> matching
            </span>
            <span className="studioadmin-count">
              <strong>{roster.profiles.length}</strong> total staff
            </span>
            {cloud ? (
              <button type="button" className="btn btn--primary" onClick={() => setInviting(true)} data-usage="studioadmin.invite">
                Invite people
              </button>
            ) : (
              <button type="button" className="btn btn--primary" onClick={() => setAdding(true)} data-usage="studioadmin.add">
                Add person
              </button>
            )}
          </>
        }
      />
      <div className="studioadmin-query">
        <div className="studioadmin-query__search">
          <input
            type="search"
            aria-label="Search roster"
            placeholder="Search roster by name, job title or email…"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          {search && (
            <button type="button" className="btn btn--icon" aria-label="Clear search" onClick={() => setSearch("")}>
              ×
            </button>
          )}
        </div>
        <div className="studioadmin-query__chips" role="group" aria-label="Active filters">
          {chips.map((c, i) => (
            <span key={`${c.category}:${c.value}`} className="studioadmin-chip">
              {i > 0 && <span className="studioadmin-chip__and">AND</span>}
              <span>{c.label}</span>
              <button type="button" aria-label="Remove filter" onClick={() => setChips(chips.filter((x) => x !== c))}>
                ×
              </button>
            </span>
          ))}
          {chips.length > 0 && (
            <button type="button" className="btn btn--link" onClick={() => setChips([])}>
              Clear all
            </button>
          )}
        </div>
        <label className="studioadmin-query__sort">
          <span className="visually-hidden">Sort roster by</span>
          <select aria-label="Sort roster by" value={sort} onChange={(e) => setSort(e.target.value as SortKey)}>
            {SORT_KEYS.map((k) => (
              <option key={k.id} value={k.id}>
                {k.label}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="btn" aria-expanded={filterOpen} onClick={() => setFilterOpen(!filterOpen)}>
          Filter
        </button>
      </div>
      {filterOpen && <QueryBuilder chips={chips} onToggle={toggleChip} onDone={() => setFilterOpen(false)} />}
      {shown.length === 0 && roster.loaded ? (
        <div className="studioadmin-empty">
          <p>{chips.length > 0 ? `No one matches all ${chips.length} parameter${chips.length === 1 ? "" : "s"}` : "No one matches your search"}</p>
          <p>Try removing the last chip, or clear the query.</p>
          {hasQuery && (
            <button
              type="button"
              className="btn"
              onClick={() => {
                setChips([]);
                setSearch("");
              }}
            >
              Clear query
            </button>
          )}
        </div>
      ) : (
        <ul className="studioadmin-grid" aria-label="Roster">
          {shown.slice(0, limit).map((p) => (
            <PersonCard
              key={p.id}
              person={p}
              own={own}
              cloud={cloud}
              leads={leads.get(p.id) ?? noLeads}
              spacesOwner={spacesOwner === p.id}
              onOpen={setOpen}
            />
          ))}
          {shown.length > limit && <MoreSentinel onVisible={() => setLimit((l) => l + pageSize)} />}
        </ul>
      )}
      {cloud && (
        <InvitedList
          setup={setup}
          error={setupError}
          teams={roster.teams}
          onChanged={() => {
            void reloadSetup();
            void data.reloadRoster();
          }}
        />
      )}
      {adding && <AddPersonDialog onClose={() => setAdding(false)} />}
      {inviting && (
        <InviteDialog
          setup={setup}
          companyName={companyName}
          owner={setup?.owner ?? companyRow?.role === "owner"}
          onClose={() => setInviting(false)}
          onChanged={() => {
            void reloadSetup();
            void data.reloadRoster();
          }}
        />
      )}
      {openPerson && <PersonRecord person={openPerson} spacesOwner={spacesOwner} onClose={() => setOpen(null)} />}
    </section>
  );
}

const pageSize = 48;
// The first page holds the cards a window of this size can show, with rows
// to spare (the grid is narrower and starts lower than the window), so the
// first frame draws no card out of sight; the next page follows as soon as
// the grid's end nears the view.
function firstPage(): number {
  const columns = Math.max(1, Math.floor(window.innerWidth / 260));
  const rows = Math.ceil(window.innerHeight / 200) + 1;
  return Math.min(pageSize, columns * rows);
}

// The nearest ancestor that scrolls (the hub's pane), else the viewport.
function scrollParent(el: Element): Element | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === "auto" || y === "scroll") return p;
  }
  return null;
}
const noLeads: string[] = [];

function MoreSentinel(props: { onVisible(): void }) {
  const ref = useRef<HTMLLIElement | null>(null);
  const visible = useRef(props.onVisible);
  visible.current = props.onVisible;
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof IntersectionObserver === "undefined") return;
    // The margin counts from the pane the grid scrolls in; the next page is
    // drawn without holding up the frames in between.
    const io = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && startTransition(() => visible.current()), {
      root: scrollParent(el),
      rootMargin: "600px",
    });
    io.observe(el);
    return () => io.disconnect();
  });
  return <li ref={ref} className="studioadmin-grid__more" aria-hidden="true" />;
}

// ---- the filter pop-over

function QueryBuilder(props: { chips: QueryChip[]; onToggle(c: QueryChip): void; onDone(): void }) {
  const { roster } = useAdminData();
  const categories = useMemo(
    () => [
      { id: "team", label: "Team" },
      { id: "subteam", label: "Sub-team" },
      ...roster.skillCategories.map((g) => ({ id: groupCategory(g.id), label: g.label })),
      { id: "category", label: "Employment category" },
      { id: "proficiency", label: "Skill level" },
      { id: "leadership", label: "Leadership" },
    ],
    [roster.skillCategories],
  );
  const [current, setCurrent] = useState("team");
  const [text, setText] = useState("");
  const cat = categories.find((c) => c.id === current) ?? categories[0];
  const chosenTeams = props.chips.filter((c) => c.category === "team").map((c) => c.value);

  let values: { value: string; label: string }[] = [];
  let hint = "";
  if (cat.id === "team") {
    values = roster.teams.map((t) => ({ value: t.id, label: t.name }));
    hint = "Toggle any number — top-level teams";
  } else if (cat.id === "subteam") {
    const subs = chosenTeams.length
      ? roster.subTeams.filter((s) => roster.teams.some((t) => chosenTeams.includes(t.id) && t.subTeamIds?.includes(s.id)))
      : roster.subTeams;
    values = subs.map((s) => ({ value: s.id, label: s.name }));
    hint = "Values follow the chosen Team chip";
  } else if (cat.id === "category") {
    values = roster.categories.map((c) => ({ value: c.id, label: c.name }));
    hint = "Toggle any number — from the employment categories";
  } else if (cat.id === "proficiency") {
    values = levelsHighFirst(roster.ranks).map((r) => ({ value: r.id, label: r.name }));
    hint = "Toggle any number — skill levels";
  } else if (cat.id === "leadership") {
    values = [
      { value: "yes", label: "Head of the company" },
      { value: "no", label: "Not leadership" },
    ];
    hint = "Toggle to filter by head-of-the-company status";
  } else {
    const group = cat.id.slice("group:".length);
    values = roster.tags.filter((t) => t.kind === group).map((t) => ({ value: t.label, label: t.label }));
    hint = "Toggle any number — from the global tag repository";
  }
  const q = text.trim().toLowerCase();
  const listed = q ? values.filter((v) => v.label.toLowerCase().includes(q)) : values;
  const active = (v: string) => props.chips.some((c) => c.category === cat.id && c.value === v);
  const empty = q
    ? "Nothing here — clear the filter."
    : cat.id === "subteam"
      ? "Nothing here — add a Team chip first, or clear the filter."
      : "Nothing here yet.";

  return (
    <div className="studioadmin-query-builder" role="dialog" aria-label="Build a query">
      <div className="studioadmin-query-builder__head">
        <strong>Build a query</strong>
        <span>{props.chips.length} active · toggle to add or remove</span>
        <button type="button" className="btn" onClick={props.onDone}>
          Done
        </button>
      </div>
      <div className="studioadmin-query-builder__body">
        <ul className="studioadmin-query-builder__rail">
          {categories.map((c) => {
            const n = props.chips.filter((x) => x.category === c.id).length;
            return (
              <li key={c.id}>
                <button type="button" aria-pressed={c.id === cat.id} onClick={() => (setCurrent(c.id), setText(""))}>
                  {c.label}
                  {n > 0 ? ` ${n}` : ""}
                </button>
              </li>
            );
          })}
        </ul>
        <div className="studioadmin-query-builder__values">
          <div className="studioadmin-query-builder__name">{cat.label.toUpperCase()}</div>
          <div className="studioadmin-query-builder__hint">{hint}</div>
          <input aria-label={`Filter ${cat.label}`} placeholder={`Filter ${cat.label}…`} value={text} onChange={(e) => setText(e.target.value)} />
          {listed.length === 0 ? (
            <p>{empty}</p>
          ) : (
            <ul>
              {listed.map((v) => (
                <li key={v.value}>
                  <button
                    type="button"
                    aria-pressed={active(v.value)}
                    onClick={() => props.onToggle({ category: cat.id, value: v.value, label: v.label })}
                  >
                    {v.label}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      </div>
    </div>
  );
}

// ---- a person's card

export function Avatar(props: { person: Person }) {
  const p = props.person;
  const presence = presenceOf(p);
  const src = typeof p.avatarRef === "string" && /^(https?:|blob:|data:image\/)/.test(p.avatarRef) ? p.avatarRef : null;
  return (
    <span className={`studioadmin-avatar studioadmin-avatar--${presence}`} aria-hidden="true">
      {src ? <img src={src} alt="" /> : initials(displayName(p))}
    </span>
  );
}

export function storageText(tb: unknown): { text: string; warn: boolean } {
  const n = Number(tb) || 0;
  return { text: `${n > 3 ? "⚠ " : ""}${n} TB`, warn: n > 3 };
}

const PersonCard = memo(function PersonCard(props: {
  person: Person;
  own: string | null;
  cloud: boolean;
  leads: string[];
  spacesOwner: boolean;
  onOpen(id: string): void;
}) {
  const { roster, skillsByUser } = useAdminData();
  const p = props.person;
  const teamId = teamOf(p, roster.teams);
  const team = roster.teams.find((t) => t.id === teamId);
  const sub = roster.subTeams.find((s) => s.id === p.subTeamId);
  const category = roster.categories.find((c) => c.id === p.talentCategoryId);
  const device = deviceLabel(p);
  const skills: PersonSkill[] = skillsByUser?.get(p.id) ?? [];
  const storage = storageText(p.storageTb);
  const facts = [p.gender, p.nationality].filter((x) => !!x).join(" · ") || "—";
  return (
    <li className={`studioadmin-card${p.disabled ? " studioadmin-card--suspended" : ""}`}>
      {/* The name is the card's button; its hit area covers the whole card. */}
      <div className="studioadmin-card__open">
        <div className="studioadmin-card__top">
          <Avatar person={p} />
          <div>
            <div className="studioadmin-card__name">
              <button type="button" className="studioadmin-card__hit" onClick={() => props.onOpen(p.id)}>
                {displayName(p)}
              </button>
              {p.isLeadership && <Badge>Leadership</Badge>}
              {props.cloud && props.spacesOwner && <Badge>Spaces owner</Badge>}
              {props.leads.length > 0 && <Badge title={`Team lead of ${props.leads.join(", ")}`}>Team lead</Badge>}
              {p.disabled && <Badge tone="danger">Suspended</Badge>}
            </div>
            <div className="studioadmin-card__title">{p.title || "—"}</div>
            <div className="studioadmin-card__login">{loginAddress(p.id, props.own)}</div>
            <div className="studioadmin-card__facts">{facts}</div>
          </div>
        </div>
        <div className="studioadmin-card__tags">
          {team && <span className="studioadmin-tag">{team.name}</span>}
          {sub && <span className="studioadmin-tag">{sub.name}</span>}
          {category && (
            <span className={`studioadmin-tag studioadmin-tag--${category.kind ?? "other"}`} title={payrollLabel(category.kind)}>
              {category.name}
            </span>
          )}
          {device && <span className="studioadmin-tag studioadmin-tag--device">{device}</span>}
        </div>
        {skills.length === 0 ? (
          <div className="studioadmin-card__skills">No skills recorded yet.</div>
        ) : (
          <SkillMix skills={skills} />
        )}
        <div className="studioadmin-card__foot">
          <span className={storage.warn ? "studioadmin-amber" : undefined}>{storage.text}</span>
          <span>{presenceOf(p) === "offline" ? "OFFLINE" : presenceOf(p).toUpperCase()}</span>
          <span>Expand</span>
        </div>
      </div>
    </li>
  );
});

// The "Skill-level mix" bar with the counts per level, highest first.
export function SkillMix(props: { skills: PersonSkill[]; showSkills?: boolean }) {
  const { roster } = useAdminData();
  const mix = levelMix(props.skills, roster.ranks);
  const total = props.skills.length || 1;
  return (
    <div className="studioadmin-mix">
      <div className="studioadmin-mix__label">Skill-level mix</div>
      <div className="studioadmin-mix__bar" role="img" aria-label="Skill-level mix">
        {mix.counts
          .filter((c) => c.count > 0)
          .map((c) => (
            <span key={c.id} style={{ width: `${(c.count / total) * 100}%`, background: c.color ?? "#999" }} />
          ))}
        {mix.unrated > 0 && <span style={{ width: `${(mix.unrated / total) * 100}%`, background: "#ccc" }} />}
      </div>
      <ul className="studioadmin-mix__counts">
        {mix.counts.map((c) => (
          <li key={c.id}>
            {c.name} {c.count}
            {props.showSkills !== false && c.skills.length > 0 && (
              <span className="studioadmin-mix__skills">
                {" "}
                {c.skills.slice(0, 2).map((s) => tagLabel(roster.tags, s.tag)).join(", ")}
                {c.skills.length > 2 ? ` +${c.skills.length - 2} more` : ""}
              </span>
            )}
          </li>
        ))}
        <li>Unrated {mix.unrated}</li>
      </ul>
    </div>
  );
}

// ---- adding a person (company server)

interface Contact {
  name: string;
  relationship: string;
  phone: string;
}
const noContact: Contact = { name: "", relationship: "", phone: "" };

function AddPersonDialog(props: { onClose(): void }) {
  const data = useAdminData();
  const { roster } = data;
  const domain = ownDomain();
  const [f, setF] = useState({
    name: "",
    title: "",
    email: "",
    phone: "",
    password: "",
    teamId: "",
    subTeamId: "",
    categoryId: "",
    gender: "",
    dob: "",
    tier: roster.ranks[0]?.id ?? "developing",
    nationality: "",
    address: "",
    medical: "",
  });
  const [contacts, setContacts] = useState<Contact[]>([{ ...noContact }, { ...noContact }]);
  const [showPw, setShowPw] = useState(false);
  const [busy, setBusy] = useState(false);
  // The generated password of the person just added: shown once, here only.
  const [created, setCreated] = useState<{ login: string; password: string } | null>(null);
  const set = (k: keyof typeof f) => (e: { target: { value: string } }) => setF((x) => ({ ...x, [k]: e.target.value }));
  const suggestion = suggestEmail(f.name, domain);
  const team = roster.teams.find((t) => t.id === f.teamId);
  const subs = team ? roster.subTeams.filter((s) => team.subTeamIds?.includes(s.id)) : [];

  const add = async () => {
    const who = newLogin({ name: f.name, email: f.email, domain, people: roster.profiles });
    if (!who.ok) {
      showNotice(who.error);
      return;
    }
    const typed = f.password.trim();
    const password = typed || generatePassword();
    const orNull = (v: string) => (v.trim() ? v.trim() : null);
    setBusy(true);
    let created = false;
    try {
      await data.api.adminCreateUser({
        username: who.login,
        password,
        displayName: who.displayName,
        ...(f.title.trim() ? { title: f.title.trim() } : {}),
      });
      created = true;
      const kept = contacts.filter((c) => c.name.trim()).map((c) => ({ name: c.name.trim(), relationship: c.relationship.trim(), phone: c.phone.trim() }));
      await data.api.admin.updateTalent(who.login, {
        gender: orNull(f.gender),
        dob: orNull(f.dob),
        phone: orNull(f.phone),
        subTeamId: orNull(f.subTeamId),
        teamId: f.subTeamId ? null : orNull(f.teamId),
        talentCategoryId: orNull(f.categoryId),
        nationality: orNull(f.nationality),
        address: orNull(f.address),
        overallTier: orNull(f.tier),
        storageTb: 0,
        presence: "active",
        medical: orNull(f.medical),
        emergencyContacts: kept.length ? kept : null,
      });
      showNotice(`${who.displayName} added to the roster`);
      void data.reloadRoster();
      if (typed) props.onClose();
      else setCreated({ login: who.login, password });
    } catch (e) {
      showNotice(messageOf(e, "Could not add person"));
      void data.reloadRoster();
      // The account exists even when its record could not be filled in: a
      // generated password is shown once all the same, or nobody would know it.
      if (created && !typed) setCreated({ login: who.login, password });
    } finally {
      setBusy(false);
    }
  };

  if (created) return <PasswordOnce {...created} onClose={props.onClose} />;

  const contactRow = (i: number, label: string) => (
    <fieldset key={i} className="studioadmin-form__contact">
      <legend>{label}</legend>
      {(["name", "relationship", "phone"] as const).map((k) => (
        <label key={k}>
          <span>{k === "name" ? "Name" : k === "relationship" ? "Relationship" : "Phone"}</span>
          <input
            value={contacts[i][k]}
            onChange={(e) => setContacts((cs) => cs.map((c, j) => (j === i ? { ...c, [k]: e.target.value } : c)))}
          />
        </label>
      ))}
    </fieldset>
  );

  return (
    <Dialog isOpen isDismissable={false} onOpenChange={(o) => !o && props.onClose()} title="Add person to roster" className="studioadmin-dialog">
      <p className="studioadmin-dialog__sub">Skills, software & coding are added later from the person's deep-dive.</p>
      <div className="studioadmin-form">
        <label>
          <span>Full name *</span>
          <input value={f.name} onChange={set("name")} autoFocus />
        </label>
        <label>
          <span>Job title</span>
          <input value={f.title} onChange={set("title")} />
        </label>
        <label>
          <span>Email (auto if blank)</span>
          <input type="email" value={f.email} onChange={set("email")} placeholder={suggestion} />
        </label>
        <label>
          <span>Phone</span>
          <input value={f.phone} onChange={set("phone")} />
        </label>
        <label>
          <span>
            Password <small>(auto-generate if blank)</small>
          </span>
          <span className="studioadmin-form__pw">
            <input type={showPw ? "text" : "password"} value={f.password} onChange={set("password")} placeholder="Set an initial password…" autoComplete="new-password" />
            <button type="button" className="btn btn--link" onClick={() => setShowPw(!showPw)}>
              {showPw ? "Hide" : "Show"}
            </button>
          </span>
        </label>
        <label>
          <span>Team</span>
          <select value={f.teamId} onChange={(e) => setF((x) => ({ ...x, teamId: e.target.value, subTeamId: "" }))}>
            <NamedOptions items={roster.teams} />
          </select>
        </label>
        <label>
          <span>Sub-team</span>
          <select value={f.subTeamId} onChange={set("subTeamId")}>
            <NamedOptions items={subs} />
          </select>
        </label>
        <label>
          <span>Employment category</span>
          <select value={f.categoryId} onChange={set("categoryId")}>
            <NamedOptions items={roster.categories} />
          </select>
        </label>
        <label>
          <span>Gender</span>
          <select value={f.gender} onChange={set("gender")}>
            <option value="">—</option>
            <option value="F">F</option>
            <option value="M">M</option>
            <option value="NB">NB</option>
          </select>
        </label>
        <div className="studioadmin-field">
          <span>Date of birth</span>
          <DateField aria-label="Date of birth" value={f.dob} onChange={(v) => setF((x) => ({ ...x, dob: v }))} />
        </div>
        <label>
          <span>Starting skill level</span>
          <select value={f.tier} onChange={set("tier")}>
            {roster.ranks.length === 0 && <option value="developing">developing</option>}
            {roster.ranks.map((r) => (
              <option key={r.id} value={r.id}>
                {r.name}
              </option>
            ))}
          </select>
        </label>
        <label>
          <span>Nationality</span>
          <input value={f.nationality} onChange={set("nationality")} placeholder="e.g. Trinidad and Tobago" />
        </label>
        <label>
          <span>Address</span>
          <input value={f.address} onChange={set("address")} placeholder="Street, city, country" />
        </label>
        <div className="studioadmin-form__vault">
          <strong>Secure vault</strong>
          <span>Stored in the admin-only lane.</span>
          <label>
            <span>Medical notes</span>
            <textarea value={f.medical} onChange={set("medical")} />
          </label>
          {contactRow(0, "Primary emergency contact")}
          {contactRow(1, "Backup emergency contact (optional)")}
        </div>
      </div>
      <div className="dialog__actions">
        <span className="studioadmin-dialog__note">New entry appears immediately · storage starts at 0 TB</span>
        <button type="button" className="btn" onClick={props.onClose} disabled={busy}>
          Cancel
        </button>
        <button type="button" className="btn btn--primary" onClick={() => void add()} disabled={busy}>
          Add person
        </button>
      </div>
    </Dialog>
  );
}

// A generated password is shown once, with its login, and goes when the
// dialog closes: never toasted, logged or stored.
function PasswordOnce(props: { login: string; password: string; onClose(): void }) {
  const [copied, setCopied] = useState(false);
  return (
    <Dialog isOpen isDismissable={false} onOpenChange={(o) => !o && props.onClose()} title="Person added" className="studioadmin-dialog">
      <p>Give them this login and password. The password is shown only now.</p>
      <dl className="studioadmin-once">
        <dt>Login</dt>
        <dd>{props.login}</dd>
        <dt>Password</dt>
        <dd>
          <code data-testid="generated-password">{props.password}</code>
        </dd>
      </dl>
      <div className="dialog__actions">
        <button
          type="button"
          className="btn"
          onClick={async () => {
            if (await copyText(props.password)) {
              setCopied(true);
              setTimeout(() => setCopied(false), 1500);
            } else showNotice("Couldn't copy. Select the password and copy it yourself.");
          }}
        >
          {copied ? "Copied" : "Copy password"}
        </button>
        <button type="button" className="btn btn--primary" onClick={props.onClose}>
          Done
        </button>
      </div>
    </Dialog>
  );
}

// ---- inviting people (cloud company)

function InviteDialog(props: { setup: SetupInfo | null; companyName: string | null; owner: boolean; onClose(): void; onChanged(): void }) {
  const { roster } = useAdminData();
  const [text, setText] = useState("");
  const [role, setRole] = useState("member");
  const [team, setTeam] = useState("");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ invited: { email: string; role: string; link: string }[]; skipped: string[] } | null>(null);
  const parsed = parseInvites(text);
  const ownEmail = cloudSession.current().email;
  const domains = props.setup?.domains.length ? props.setup.domains : ownEmail && ownEmail.includes("@") ? [ownEmail.slice(ownEmail.lastIndexOf("@") + 1)] : [];
  const note = externalNote(externalAddresses(parsed.valid, domains), props.companyName);
  const sample = domains[0] ?? "example.com";
  const n = parsed.valid.length;

  const invite = async () => {
    setBusy(true);
    try {
      const rows = parsed.valid.map((email) => ({ email, role, team_id: team || null }));
      const answer = ((await orgRpc("create_invites", { p_rows: rows })) ?? {}) as Rec;
      const base = await signupUrl();
      const invited = (Array.isArray(answer.invited) ? (answer.invited as Rec[]) : [])
        .filter((i) => typeof i?.email === "string" && typeof i.token === "string")
        .map((i) => ({ email: String(i.email), role: String(i.role ?? role), link: inviteLink(base, String(i.token)) }));
      const skipped = (Array.isArray(answer.skipped) ? answer.skipped : []).map(String);
      setResult({ invited, skipped });
      setText("");
      props.onChanged();
    } catch (e) {
      showNotice(messageOf(e, "Couldn't invite"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog isOpen onOpenChange={(o) => !o && props.onClose()} title="Invite people" className="studioadmin-dialog">
      <p className="studioadmin-dialog__sub">Each person gets a private link that works for 14 days.</p>
      <label className="studioadmin-form__wide">
        <span>Work emails</span>
        <textarea value={text} onChange={(e) => setText(e.target.value)} placeholder={`alex@${sample}, sam@${sample}`} />
      </label>
      {parsed.invalid.length > 0 && <p role="alert">These don't look like email addresses: {parsed.invalid.join(", ")}</p>}
      {note && <p className="studioadmin-note">{note}</p>}
      <div className="studioadmin-form">
        <label>
          <span>Invite as</span>
          <select value={role} onChange={(e) => setRole(e.target.value)}>
            <option value="member">Member</option>
            {props.owner && <option value="admin">Admin</option>}
            <option value="guest">Guest</option>
          </select>
        </label>
        <label>
          <span>Team</span>
          <select value={team} onChange={(e) => setTeam(e.target.value)}>
            <option value="">None</option>
            {roster.teams.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        </label>
      </div>
      {result && (
        <div className="studioadmin-invited-now">
          <ul aria-label="Invited">
            {result.invited.map((i) => (
              <li key={i.email}>
                {i.email} · {i.role} <CopyLink link={i.link} />
              </li>
            ))}
          </ul>
          {result.skipped.length > 0 && (
            <p>
              Already in {props.companyName ?? "the company"}: {result.skipped.join(", ")}
            </p>
          )}
        </div>
      )}
      <div className="dialog__actions">
        <span className="studioadmin-dialog__note">They show under Invited until they accept</span>
        <button type="button" className="btn" onClick={props.onClose}>
          {result && result.invited.length > 0 ? "Done" : "Cancel"}
        </button>
        <button type="button" className="btn btn--primary" disabled={busy || n === 0} onClick={() => void invite()}>
          {busy ? "Inviting…" : n > 1 ? `Invite ${n} people` : "Invite"}
        </button>
      </div>
    </Dialog>
  );
}

function CopyLink(props: { link: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <button
      type="button"
      className="btn btn--link"
      onClick={async () => {
        if (await copyText(props.link)) {
          setCopied(true);
          setTimeout(() => setCopied(false), 1500);
        } else showNotice(copyFailed);
      }}
    >
      {copied ? "Copied" : "Copy link"}
    </button>
  );
}

function InvitedList(props: { setup: SetupInfo | null; error: string | null; teams: Team[]; onChanged(): void }) {
  const [confirm, setConfirm] = useState<Invitation | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  if (props.error) return <p className="studioadmin-invited" role="alert">Couldn't load invites: {props.error}</p>;
  const list = props.setup?.invites ?? [];
  const until = (iso: string | null) => {
    const d = iso ? new Date(iso) : null;
    return d && !Number.isNaN(d.getTime()) ? d.toLocaleDateString(undefined, { month: "short", day: "numeric" }) : "—";
  };
  const fresh = async (i: Invitation) => {
    try {
      const answer = ((await orgRpc("create_invites", { p_rows: [{ email: i.email, role: i.role, team_id: i.team_id }] })) ?? {}) as Rec;
      const row = (Array.isArray(answer.invited) ? (answer.invited as Rec[]) : []).find((x) => typeof x?.token === "string");
      if (!row) showNotice(`${i.email} has already joined.`);
      else if (await copyText(inviteLink(await signupUrl(), String(row.token)))) {
        setCopied(i.id);
        setTimeout(() => setCopied((c) => (c === i.id ? null : c)), 2000);
      } else showNotice("New link made, but it couldn't be copied. Try again.");
    } catch (e) {
      showNotice(messageOf(e, "Couldn't make a new link"));
    }
    props.onChanged();
  };
  const revoke = async (i: Invitation) => {
    setConfirm(null);
    try {
      await orgRpc("revoke_invite", { p_invite: i.id });
    } catch (e) {
      showNotice(messageOf(e, "Couldn't cancel the invite"));
    }
    props.onChanged();
  };
  return (
    <section className="studioadmin-invited" aria-label="Invited">
      <h3>Invited {list.length}</h3>
      <ul>
        {list.map((i) => (
          <li key={i.id || i.email}>
            <span>{i.email}</span> <span>{i.role}</span>{" "}
            <span>{props.teams.find((t) => sameTeamId(t.id, i.team_id))?.name ?? ""}</span>{" "}
            <span>waiting · link works until {until(i.expires_at)}</span>{" "}
            <button type="button" className="btn btn--link" title="Makes a fresh link and copies it; the old link stops working" onClick={() => void fresh(i)}>
              {copied === i.id ? "Link copied" : "Copy new link"}
            </button>
            <button type="button" className="btn btn--link" onClick={() => setConfirm(i)}>
              Cancel
            </button>
          </li>
        ))}
      </ul>
      {confirm && (
        <Dialog isOpen onOpenChange={(o) => !o && setConfirm(null)} title="Cancel this invite?" className="studioadmin-dialog">
          <p>{confirm.email}</p>
          <div className="dialog__actions">
            <button type="button" className="btn" onClick={() => setConfirm(null)}>
              Keep
            </button>
            <button type="button" className="btn btn--danger" onClick={() => void revoke(confirm)}>
              Cancel invite
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}
