// The talent matrix: a scope of teams, sub-teams and categories, one heat map
// per skill group (skills by level), the soft-skill gaps per team and the
// make-up of the people in scope, drawn as our own SVG rings and CSS bars.
import { memo, useEffect, useMemo, useState } from "react";
import { useAdminData, type SkillGroup, type SkillLevel, type SkillTag } from "../data";
import { SectionHeader } from "../parts";
import { peopleCount } from "./teams-rules";
import {
  ageBandCounts,
  ageBands,
  cellInk,
  cellMix,
  countBy,
  emptyScope,
  genderShares,
  inScope,
  levelColumnLabel,
  matrixCounts,
  scopeLabel,
  softSkillGaps,
  softSkillsMissingText,
  toggleScope,
  type Scope,
} from "./matrix-rules";
import { firstGroupColour } from "./skill-rules";

export function TalentMatrix() {
  const data = useAdminData();
  const { profiles, teams, subTeams, categories, tags, ranks, skillCategories } = data.roster;
  const skills = data.skillsByUser;
  const [scope, setScope] = useState<Scope>(emptyScope);
  useEffect(() => void data.ensureSkills(), [data.ensureSkills]);

  const people = useMemo(() => profiles.filter((p) => inScope(p, scope, teams)), [profiles, scope, teams]);
  const counts = useMemo(() => matrixCounts(people, skills ?? new Map(), tags), [people, skills, tags]);
  const labelOf = (kind: keyof Scope, id: string) =>
    (kind === "teams" ? teams.find((t) => t.id === id)?.name : kind === "subTeams" ? subTeams.find((s) => s.id === id)?.name : categories.find((c) => c.id === id)?.name) ?? id;
  const label = scopeLabel(scope, labelOf);
  const anyScope = scope.teams.length + scope.subTeams.length + scope.categories.length > 0;

  const scopeCounts = useMemo(() => {
    const team = countBy(profiles, (p) => {
      if (p.subTeamId) {
        const holder = teams.find((t) => (t.subTeamIds ?? []).includes(p.subTeamId!));
        if (holder) return holder.id;
      }
      return p.teamId ?? null;
    });
    const of = (list: { id: string; n: number }[]) => new Map(list.map((x) => [x.id, x.n]));
    return {
      teams: of(team),
      subTeams: of(countBy(profiles, (p) => p.subTeamId)),
      categories: of(countBy(profiles, (p) => p.talentCategoryId)),
    };
  }, [profiles, teams]);

  const toggles: { kind: keyof Scope; title: string; items: { id: string; name: string }[] }[] = [
    { kind: "teams", title: "Teams", items: teams },
    { kind: "subTeams", title: "Sub-teams", items: subTeams },
    { kind: "categories", title: "Employment categories", items: categories },
  ];

  return (
    <section className="org-section matrix" aria-label="Talent matrix">
      <SectionHeader
        eyebrow={`Skills · Capability · ${label}`}
        title="Talent matrix"
        actions={
          <>
            <span className="org-muted">{people.length} in scope</span>
            <button type="button" className="btn" disabled={!anyScope} onClick={() => setScope(emptyScope)}>
              Clear scope
            </button>
          </>
        }
      />
      <div className="matrix-scope">
        {toggles.map((g) => (
          <div key={g.kind} role="group" aria-label={g.title} className="matrix-scope__group">
            <span className="org-label">{g.title}</span>
            {g.items.map((it) => (
              <button
                key={it.id}
                type="button"
                className="org-toggle"
                aria-pressed={scope[g.kind].includes(it.id)}
                onClick={() => setScope((s) => toggleScope(s, g.kind, it.id))}
              >
                {it.name} <span className="org-muted">{scopeCounts[g.kind].get(it.id) ?? 0}</span>
              </button>
            ))}
          </div>
        ))}
      </div>
      <div className="matrix-maps">
        {skillCategories.map((g) => (
          <HeatMap key={g.id} group={g} tags={tags.filter((t) => t.kind === g.id)} ranks={ranks} counts={counts} />
        ))}
      </div>
      <div className="matrix-grid">
        <GapsCard people={people} />
        <DemographicCard people={people} label={label} />
        <LevelRing people={people} ranks={ranks} />
        <Bars
          title="Talent by employment category"
          sub={label}
          rows={countBy(people, (p) => p.talentCategoryId, (id) => {
            const c = categories.find((x) => x.id === id);
            return c ? c.name : id;
          })}
        />
        <Bars title="Talent by nationality" sub={label} rows={countBy(people, (p) => p.nationality)} />
      </div>
    </section>
  );
}

const HeatMap = memo(function HeatMap(props: { group: SkillGroup; tags: SkillTag[]; ranks: SkillLevel[]; counts: Map<string, Map<string, number>> }) {
  const colour = props.group.color ?? firstGroupColour;
  return (
    <div className="org-card matrix-map" role="figure" aria-label={`${props.group.label} density`}>
      <div className="org-card__head">
        <strong>{props.group.label} density</strong>
        <span className="org-label">{props.group.label.toUpperCase()} × SKILL LEVEL</span>
      </div>
      <p className="org-muted">Cell = people with that skill at that skill level.</p>
      {props.tags.length === 0 ? (
        <p className="org-muted">No skills in this skill group yet.</p>
      ) : (
        <table className="matrix-table">
          <thead>
            <tr>
              <td />
              {props.ranks.map((r) => (
                <th key={r.id} scope="col">
                  {levelColumnLabel(r.name)}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {props.tags.map((t) => {
              const row = props.counts.get(t.id);
              return (
                <tr key={t.id}>
                  <th scope="row">{t.label}</th>
                  {props.ranks.map((r) => {
                    const n = row?.get(r.id) ?? 0;
                    return (
                      <td
                        key={r.id}
                        className={cellInk(n) ? "matrix-cell matrix-cell--ink" : "matrix-cell"}
                        style={{ background: `color-mix(in srgb, ${colour} ${cellMix(n)}%, transparent)` }}
                      >
                        {n}
                      </td>
                    );
                  })}
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
});

function GapsCard(props: { people: ReturnType<typeof useAdminData>["roster"]["profiles"] }) {
  const data = useAdminData();
  const { teams, tags, skillCategories } = data.roster;
  const rows = useMemo(
    () => softSkillGaps(props.people, teams, tags, data.skillsByUser ?? new Map(), skillCategories),
    [props.people, teams, tags, data.skillsByUser, skillCategories],
  );
  return (
    <div className="org-card" role="group" aria-label="Soft-skill cross-reference">
      <div className="org-card__head">
        <strong>Soft-skill cross-reference</strong>
        <span className="org-label">GAPS</span>
      </div>
      {rows === null ? (
        <p className="org-muted">{softSkillsMissingText}</p>
      ) : rows.length === 0 ? (
        <p className="org-muted">No teams yet.</p>
      ) : (
        <ul className="org-list">
          {rows.map((r) => (
            <li key={r.team.id} className="org-row">
              <span className="org-grow">
                {r.team.name} · {peopleCount(r.people)}
              </span>
              <span>{r.text}</span>
              <span className={r.kind === "gap" ? "org-badge org-badge--warn" : "org-badge"}>{r.kind === "gap" ? "GAP" : "BALANCED"}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// A ring of shares (0..1 each) around a number; what the shares leave over
// stays empty.
function Ring(props: { label: string; centre: number; caption: string; parts: { label: string; share: number; colour: string }[] }) {
  const r = 40;
  const c = 2 * Math.PI * r;
  let at = 0;
  return (
    <svg className="matrix-ring" viewBox="0 0 100 100" role="img" aria-label={props.label}>
      <circle cx="50" cy="50" r={r} fill="none" stroke="var(--line, #ddd)" strokeWidth="12" />
      {props.parts.map((p) => {
        const len = Math.max(0, Math.min(1, p.share)) * c;
        const el = (
          <circle
            key={p.label}
            cx="50"
            cy="50"
            r={r}
            fill="none"
            stroke={p.colour}
            strokeWidth="12"
            strokeDasharray={`${len} ${c - len}`}
            strokeDashoffset={-at}
            transform="rotate(-90 50 50)"
          />
        );
        at += len;
        return el;
      })}
      <text x="50" y="50" textAnchor="middle" className="matrix-ring__n">
        {props.centre}
      </text>
      <text x="50" y="64" textAnchor="middle" className="matrix-ring__caption">
        {props.caption}
      </text>
    </svg>
  );
}

const genderColours = { F: "#f48fb1", M: "#5b9bd8", NB: "#b8a3e8" };
const genderNames = { F: "Female", M: "Male", NB: "Non-binary" } as const;

function DemographicCard(props: { people: ReturnType<typeof useAdminData>["roster"]["profiles"]; label: string }) {
  const shares = genderShares(props.people);
  const ages = ageBandCounts(props.people);
  const total = props.people.length;
  return (
    <div className="org-card" role="group" aria-label="Demographic balance">
      <div className="org-card__head">
        <strong>Demographic balance</strong>
        <span className="org-label">{props.label}</span>
      </div>
      <div className="matrix-ring-row">
        <Ring
          label="Gender"
          centre={total}
          caption="people"
          parts={(["F", "M", "NB"] as const).map((g) => ({ label: g, share: total ? shares[g].n / total : 0, colour: genderColours[g] }))}
        />
        <ul className="matrix-legend">
          {(["F", "M", "NB"] as const).map((g) => (
            <li key={g}>
              <span className="org-dot" style={{ background: genderColours[g] }} /> {genderNames[g]} ({g}) {shares[g].pct}%
            </li>
          ))}
        </ul>
      </div>
      <div className="org-label">Age</div>
      <Bars rows={ageBands.map((b) => ({ id: b, label: b, n: ages[b] }))} bare />
    </div>
  );
}

function LevelRing(props: { people: ReturnType<typeof useAdminData>["roster"]["profiles"]; ranks: SkillLevel[] }) {
  const total = props.people.length;
  const byLevel = new Map(countBy(props.people, (p) => p.overallTier).map((x) => [x.id, x.n]));
  const highestFirst = [...props.ranks].reverse();
  return (
    <div className="org-card" role="group" aria-label="Skill level">
      <div className="org-card__head">
        <strong>Skill level</strong>
      </div>
      <div className="matrix-ring-row">
        <Ring
          label="Skill level"
          centre={total}
          caption="staff"
          parts={highestFirst.map((r) => ({ label: r.id, share: total ? (byLevel.get(r.id) ?? 0) / total : 0, colour: r.color ?? "#888" }))}
        />
        <ul className="matrix-legend">
          {highestFirst.map((r) => (
            <li key={r.id}>
              <span className="org-dot" style={{ background: r.color ?? "#888" }} /> {r.name} {byLevel.get(r.id) ?? 0}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}

function Bars(props: { title?: string; sub?: string; rows: { id: string; label: string; n: number }[]; bare?: boolean }) {
  const max = Math.max(1, ...props.rows.map((r) => r.n));
  const list =
    props.rows.length === 0 ? (
      <p className="org-muted">No data.</p>
    ) : (
      <ul className="matrix-bars">
        {props.rows.map((r) => (
          <li key={r.id}>
            <span className="matrix-bars__label">{r.label}</span>
            <span className="matrix-bars__track">
              <span className="matrix-bars__fill" style={{ width: `${(r.n / max) * 100}%` }} />
            </span>
            <span className="matrix-bars__n">{r.n}</span>
          </li>
        ))}
      </ul>
    );
  if (props.bare) return list;
  return (
    <div className="org-card" role="group" aria-label={props.title}>
      <div className="org-card__head">
        <strong>{props.title}</strong>
        <span className="org-label">{props.sub}</span>
      </div>
      {list}
    </div>
  );
}
