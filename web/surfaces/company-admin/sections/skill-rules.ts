// The rules of the skill definitions: the colour palette, the name checks
// and the ladder of skill levels (stored lowest first, shown highest first).

export const skillPalette = ["#e8893a", "#5b9bd8", "#3fa34d", "#e7eaf0", "#4FD8EB", "#b8a3e8", "#f4b942", "#f48fb1"];
export const firstLevelColour = skillPalette[0];
export const firstGroupColour = skillPalette[4];

const same = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();

export function checkGroupName(label: string, groups: { label: string }[]): string | null {
  if (!label.trim()) return "Skill group name required";
  if (groups.some((g) => same(g.label, label))) return "That skill group already exists";
  return null;
}
export function checkLevelName(name: string, levels: { name: string }[]): string | null {
  if (!name.trim()) return "Skill level name required";
  if (levels.some((l) => same(l.name, name))) return "That skill level already exists";
  return null;
}
export const checkSkillName = (label: string) => (label.trim() ? null : "Skill name required");

export const keepTwoLevelsText = "Keep at least two skill levels";
export const canRemoveLevel = (count: number) => count > 2;

// "up" moves towards the highest level, which is later in the stored order.
// Null when the level cannot move that way.
export function moveLevel(ids: string[], id: string, dir: "up" | "down"): string[] | null {
  const i = ids.indexOf(id);
  const j = dir === "up" ? i + 1 : i - 1;
  if (i < 0 || j < 0 || j >= ids.length) return null;
  const out = [...ids];
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

// The place word beside a level, given its stored index.
export function levelPlace(index: number, count: number): "Highest" | "Lowest" | "Mid" {
  if (index === count - 1) return "Highest";
  if (index === 0) return "Lowest";
  return "Mid";
}

export const skillCount = (n: number) => (n === 1 ? "1 skill" : `${n} skills`);
export const peopleAtLevel = (n: number) => `${n === 1 ? "1 person" : `${n} people`} at this level`;
