// The Skills pivot: skill groups, the ladder of skill levels, the skills by
// group, and the talent matrix for a chosen scope.
import { useCallback, useEffect, useMemo, useState } from "react";
import { showNotice } from "../../../shell/notice";
import { useAdminData, useAdminView, type SkillGroup, type SkillLevel } from "../data";
import { SectionHeader } from "../parts";
import { ColourPicker, Confirm, Count, useOneAtATime } from "./bits";
import { TalentMatrix } from "./matrix";
import {
  canRemoveLevel,
  checkGroupName,
  checkLevelName,
  checkSkillName,
  firstGroupColour,
  firstLevelColour,
  keepTwoLevelsText,
  levelPlace,
  moveLevel,
  peopleAtLevel,
  skillCount,
  skillPalette,
} from "./skill-rules";
import "./sections.css";

export function SkillsSection() {
  const { section } = useAdminView();
  if (section === "levels") return <SkillLevels />;
  if (section === "skills") return <Skills />;
  if (section === "matrix") return <TalentMatrix />;
  return <SkillGroups />;
}

// After a change the roster is read again, and people's skills too once
// they are loaded (deleting a group or a skill takes it from everyone).
function useSkillChanges() {
  const data = useAdminData();
  const { reloadRoster, reloadSkills, skillsByUser } = data;
  const after = useCallback(async () => {
    await reloadRoster();
    if (skillsByUser) await reloadSkills();
  }, [reloadRoster, reloadSkills, skillsByUser]);
  return { data, ...useOneAtATime(after) };
}

function SkillGroups() {
  const { data, busy, run } = useSkillChanges();
  const groups = data.roster.skillCategories;
  const [label, setLabel] = useState("");
  const [colour, setColour] = useState(firstGroupColour);
  const [doomed, setDoomed] = useState<SkillGroup | null>(null);
  const api = data.api.admin.skillCategories;

  const add = async () => {
    const problem = checkGroupName(label, groups);
    if (problem) return showNotice(problem);
    const name = label.trim();
    if (await run(() => api.create({ label: name, color: colour }), { success: `"${name}" skill group added` })) setLabel("");
  };
  return (
    <section className="org-section" aria-label="Skill groups">
      <SectionHeader eyebrow="Skills · Studio server" title="Skill groups" />
      <p className="org-lead">
        Skills are organised into skill groups. Each group is its own density heatmap in the Talent matrix and its own filter in the
        directory. Deleting a group removes its skills from everyone who has them.
      </p>
      <Count>{groups.length} SKILL GROUPS</Count>
      <div className="org-add">
        <ColourPicker label="New skill group colour" value={colour} palette={skillPalette} onPick={setColour} />
        <input
          aria-label="New skill group"
          placeholder="New skill group — e.g. Production, Audio…"
          value={label}
          onChange={(e) => setLabel(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void add()}
        />
        <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void add()}>
          New skill group
        </button>
      </div>
      <ul className="org-list">
        {groups.map((g) => (
          <li key={g.id} className="org-row">
            <ColourPicker
              label="Change colour"
              value={g.color ?? firstGroupColour}
              palette={skillPalette}
              disabled={busy}
              onPick={(c) => void run(() => api.update(g.id, { color: c }))}
            />
            <LabelField
              label={g.label}
              aria={`Skill group name: ${g.label}`}
              onSave={(v) => void run(() => api.update(g.id, { label: v }))}
            />
            <span className="org-muted">{skillCount(data.roster.tags.filter((t) => t.kind === g.id).length)}</span>
            <button
              type="button"
              className="btn btn--icon"
              aria-label={`Delete ${g.label} and detach its skills`}
              disabled={busy}
              onClick={() => setDoomed(g)}
            >
              ✕
            </button>
          </li>
        ))}
      </ul>
      <Confirm
        open={!!doomed}
        text={doomed ? `Delete ${doomed.label} and detach its skills?` : ""}
        confirm="Delete skill group"
        onCancel={() => setDoomed(null)}
        onConfirm={() => {
          const g = doomed!;
          setDoomed(null);
          void run(() => api.delete(g.id), { success: "Skill group removed" });
        }}
      />
    </section>
  );
}

// A name edited in place: saved on leaving or Enter when changed and not empty.
function LabelField(props: { label: string; aria: string; onSave: (v: string) => void }) {
  const [v, setV] = useState(props.label);
  useEffect(() => setV(props.label), [props.label]);
  const save = () => {
    const t = v.trim();
    if (!t) setV(props.label);
    else if (t !== props.label) props.onSave(t);
  };
  return (
    <input
      className="org-inline-input"
      aria-label={props.aria}
      value={v}
      onChange={(e) => setV(e.target.value)}
      onBlur={save}
      onKeyDown={(e) => e.key === "Enter" && (e.currentTarget as HTMLInputElement).blur()}
    />
  );
}

function Skills() {
  const { data, busy, run } = useSkillChanges();
  const { skillCategories: groups, tags } = data.roster;
  return (
    <section className="org-section" aria-label="Skills">
      <SectionHeader eyebrow="Skills · Studio server" title="Skills" />
      <p className="org-lead">The skills people can be rated on, listed under their skill group. Deleting a skill removes it from everyone who has it.</p>
      <Count>{tags.length} SKILLS</Count>
      {groups.length === 0 ? (
        <p className="org-empty">No skill groups yet — add one under Skill groups first.</p>
      ) : (
        groups.map((g) => <SkillGroupCard key={g.id} group={g} busy={busy} run={run} tags={tags.filter((t) => t.kind === g.id)} />)
      )}
    </section>
  );
}

function SkillGroupCard(props: {
  group: SkillGroup;
  tags: { id: string; label: string }[];
  busy: boolean;
  run: ReturnType<typeof useOneAtATime>["run"];
}) {
  const data = useAdminData();
  const [label, setLabel] = useState("");
  const g = props.group;
  const add = async () => {
    const problem = checkSkillName(label);
    if (problem) return showNotice(problem);
    const name = label.trim();
    if (await props.run(() => data.api.admin.tags.create({ label: name, category: g.id }), { success: `"${name}" added` })) setLabel("");
  };
  return (
    <div className="org-card" role="group" aria-label={g.label}>
      <div className="org-card__head">
        <span className="org-dot" style={{ background: g.color ?? firstGroupColour }} />
        <strong>{g.label}</strong>
        <span className="org-muted">{skillCount(props.tags.length)}</span>
      </div>
      {props.tags.length === 0 ? (
        <p className="org-muted">No skills yet.</p>
      ) : (
        <div className="org-chips">
          {props.tags.map((t) => (
            <span key={t.id} className="org-chip">
              {t.label}
              <button
                type="button"
                aria-label={`Remove ${t.label}`}
                disabled={props.busy}
                onClick={() => void props.run(() => data.api.admin.tags.delete(t.id), { success: `${t.label} removed` })}
              >
                ✕
              </button>
            </span>
          ))}
        </div>
      )}
      <div className="org-add">
        <input
          aria-label={`Add skill to ${g.label}`}
          placeholder="Add skill…"
          value={label}
          onChange={(e) => setLabel(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void add()}
        />
        <button type="button" className="btn btn--icon" aria-label={`Add skill to ${g.label} now`} disabled={props.busy} onClick={() => void add()}>
          +
        </button>
      </div>
    </div>
  );
}

const memberCount = (l: SkillLevel) => {
  const n = Number((l as SkillLevel & { memberCount?: unknown }).memberCount);
  return Number.isFinite(n) && n > 0 ? n : 0;
};

function SkillLevels() {
  const { data, busy, run } = useSkillChanges();
  const levels = data.roster.ranks;
  const [name, setName] = useState("");
  const [colour, setColour] = useState(firstLevelColour);
  const api = data.api.admin.ranks;
  const ids = useMemo(() => levels.map((l) => l.id), [levels]);
  const shown = useMemo(() => levels.map((l, i) => ({ level: l, index: i })).reverse(), [levels]);

  const add = async () => {
    const problem = checkLevelName(name, levels);
    if (problem) return showNotice(problem);
    const n = name.trim();
    if (await run(() => api.create({ name: n, color: colour }), { success: `"${n}" added as the new highest skill level` })) setName("");
  };
  const move = (id: string, dir: "up" | "down") => {
    const order = moveLevel(ids, id, dir);
    if (order) void run(() => api.reorder(order));
  };
  const remove = (l: SkillLevel) => {
    // Checked before anything is sent: the ladder needs both ends.
    if (!canRemoveLevel(levels.length)) return showNotice(keepTwoLevelsText);
    void run(() => api.delete(l.id), { success: `${l.name} skill level removed` });
  };
  const locked = !canRemoveLevel(levels.length);
  return (
    <section className="org-section" aria-label="Skill levels">
      <SectionHeader eyebrow="Skills · Studio server" title="Skill levels" />
      <p className="org-lead">
        Skill levels order every skill from lowest to highest. They drive the <strong>Skill level</strong> filter, the level badge on every
        profile, and the density columns in the Talent matrix. Reorder the ladder to change what counts as the lowest and the highest level.
      </p>
      <Count>{levels.length} LEVELS</Count>
      <div className="org-card">
        <div className="org-card__head">
          <strong>Skill level ladder · top = highest</strong>
          <span className="org-muted">{levels.length} levels</span>
        </div>
        <ol className="org-ladder">
          {shown.map(({ level: l, index }, k) => (
            <li key={l.id} className="org-row" aria-label={l.name}>
              {/* The rung's place on the ladder stands with its number, apart
                  from the name: "Mid" here is a place, not the level of that name. */}
              <span className="org-rung" title="Place on the ladder">
                <span className="org-muted">{k + 1}</span>
                <span className="org-rung__place">{levelPlace(index, levels.length)}</span>
              </span>
              <ColourPicker
                label={`Colour of ${l.name}`}
                value={l.color ?? firstLevelColour}
                palette={skillPalette}
                disabled={busy}
                onPick={(c) => void run(() => api.update(l.id, { color: c }))}
              />
              <span className="org-grow">{l.name}</span>
              <span className="org-muted">{peopleAtLevel(memberCount(l))}</span>
              <button type="button" className="btn btn--icon" aria-label={`Move ${l.name} up`} disabled={busy || index === levels.length - 1} onClick={() => move(l.id, "up")}>
                ↑
              </button>
              <button type="button" className="btn btn--icon" aria-label={`Move ${l.name} down`} disabled={busy || index === 0} onClick={() => move(l.id, "down")}>
                ↓
              </button>
              <button
                type="button"
                className="btn btn--icon"
                aria-label={`Remove ${l.name}`}
                aria-disabled={locked || busy}
                title={locked ? keepTwoLevelsText : undefined}
                onClick={() => !busy && remove(l)}
              >
                ✕
              </button>
            </li>
          ))}
        </ol>
      </div>
      <div className="org-add">
        <ColourPicker label="New skill level colour" value={colour} palette={skillPalette} onPick={setColour} />
        <input
          aria-label="New skill level"
          placeholder="New skill level — e.g. Principal, Legend…"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void add()}
        />
        <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void add()}>
          Add skill level
        </button>
      </div>
      <p className="org-muted">
        New skill levels land at the top as the highest — use the arrows to slot them into place. Every level stays available in the Skill
        level filter, profile badges, and the Matrix.
      </p>
    </section>
  );
}
