// The directory's rules without a screen: matching people against the
// search and the query chips, sorting, the login and password a new person
// gets, and reading invitation addresses.
import { displayName, tagLabel, type Category, type Person, type PersonSkill, type SkillLevel, type SkillTag, type Team } from "./data";

// ---- query chips

export interface QueryChip {
  category: string; // "team", "subteam", "category", "proficiency", "leadership", or "group:{skill group id}"
  value: string;
  label: string;
}
export const groupCategory = (groupId: string) => `group:${groupId}`;

// The team a person counts under: the team holding their sub-team, else
// their own team.
export function teamOf(p: Person, teams: Team[]): string | null {
  if (p.subTeamId) {
    const holder = teams.find((t) => Array.isArray(t.subTeamIds) && t.subTeamIds.includes(p.subTeamId as string));
    if (holder) return holder.id;
  }
  return p.teamId ?? null;
}

export interface MatchContext {
  teams: Team[];
  skillsByUser: Map<string, PersonSkill[]> | null;
  // The tag repository: a person's skill may name its tag by id or by label.
  tags?: SkillTag[];
}

// The text a search looks in, kept per person record so that a keystroke
// does not build it again for the whole roster.
const haystacks = new WeakMap<Person, string>();
function haystack(p: Person): string {
  let h = haystacks.get(p);
  if (h === undefined) haystacks.set(p, (h = `${displayName(p)} ${p.title ?? ""} ${p.id}`.toLowerCase()));
  return h;
}

export function matchesSearch(p: Person, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (!q) return true;
  return haystack(p).includes(q);
}

export function matchesChip(p: Person, chip: QueryChip, ctx: MatchContext): boolean {
  switch (chip.category) {
    case "team":
      return teamOf(p, ctx.teams) === chip.value;
    case "subteam":
      return (p.subTeamId ?? null) === chip.value;
    case "category":
      return (p.talentCategoryId ?? null) === chip.value;
    case "proficiency":
      return (p.overallTier ?? null) === chip.value;
    case "leadership":
      return chip.value === "yes" ? p.isLeadership === true : p.isLeadership !== true;
    default: {
      if (!chip.category.startsWith("group:")) return false;
      // Before the skills arrive a skill chip holds back nobody.
      if (!ctx.skillsByUser) return true;
      const group = chip.category.slice("group:".length);
      return (ctx.skillsByUser.get(p.id) ?? []).some(
        (s) => s.kind === group && (s.tag === chip.value || tagLabel(ctx.tags ?? [], s.tag) === chip.value),
      );
    }
  }
}

export function filterPeople(people: Person[], search: string, chips: QueryChip[], ctx: MatchContext): Person[] {
  return people.filter((p) => matchesSearch(p, search) && chips.every((c) => matchesChip(p, c, ctx)));
}

export type SortKey = "name" | "team" | "category" | "nationality";
export const SORT_KEYS: { id: SortKey; label: string }[] = [
  { id: "name", label: "Name" },
  { id: "team", label: "Team" },
  { id: "category", label: "Employment category" },
  { id: "nationality", label: "Nationality" },
];

const collator = new Intl.Collator();

export function sortPeople(people: Person[], key: SortKey, names: { teams: Team[]; categories: Category[] }): Person[] {
  const byName = (a: Person, b: Person) => collator.compare(displayName(a), displayName(b));
  if (key === "name") return [...people].sort(byName);
  const value = (p: Person): string | null => {
    if (key === "team") {
      const id = teamOf(p, names.teams);
      return id ? (names.teams.find((t) => t.id === id)?.name ?? id) : null;
    }
    if (key === "category") {
      const id = p.talentCategoryId;
      return id ? (names.categories.find((c) => c.id === id)?.name ?? id) : null;
    }
    return p.nationality ? String(p.nationality) : null;
  };
  return [...people].sort((a, b) => {
    const va = value(a);
    const vb = value(b);
    if (va === null && vb !== null) return 1;
    if (vb === null && va !== null) return -1;
    if (va !== null && vb !== null && va !== vb) return collator.compare(va, vb);
    return byName(a, b);
  });
}

// Skill levels from highest to lowest: the server lists them lowest first.
export const levelsHighFirst = (ranks: SkillLevel[]) => [...ranks].reverse();

// ---- adding a person

export function suggestEmail(fullName: string, domain: string | null): string {
  const words = fullName.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (!domain || words.length === 0) return "";
  const local = words.length === 1 ? words[0] : `${words[0][0]}.${words[words.length - 1]}`;
  return `${local}@${domain}`.replace(/[^a-z0-9.@-]/g, "");
}

export type NewLogin = { ok: true; login: string; displayName: string } | { ok: false; error: string };

// The login and display name of a new person, free of everyone already on
// the roster.
export function newLogin(input: { name: string; email: string; domain: string | null; people: Person[] }): NewLogin {
  const name = input.name.trim();
  if (!name) return { ok: false, error: "Name required" };
  const typed = input.email.trim();
  const address = (typed || suggestEmail(name, input.domain)).toLowerCase();
  const at = address.indexOf("@");
  if (at < 0 && !input.domain) return { ok: false, error: "Enter their work email" };
  const base = (at < 0 ? address : address.slice(0, at)).replace(/[^a-z0-9.]/g, "") || "user";
  const tail = at < 0 ? `@${input.domain}` : address.slice(at);
  const taken = new Set(input.people.map((p) => p.id.toLowerCase()));
  let local = base;
  for (let n = 2; taken.has(`${local}${tail}`) || taken.has(local); n++) local = `${base}${n}`;
  const sameName = input.people.some((p) => displayName(p) === name);
  return { ok: true, login: `${local}${tail}`, displayName: sameName ? `${name} (new)` : name };
}

// Short nature words for generated passwords: 128, so seven random bits
// pick one without bias.
export const PASSWORD_WORDS = (
  "acorn alder amber aspen autumn bamboo bay beach birch bloom bluff brook bud canyon cedar clay cliff clover " +
  "cloud coast coral cove creek crest dawn delta dew dune dusk earth elm ember fern field fig fir flint flower " +
  "fog forest frost glade glen grove gulf hail harbor hazel heath hill holly ice island ivy juniper lake larch " +
  "leaf lichen lily lotus maple marsh meadow mesa mist moon moss oak ocean olive orchid palm peak pebble pine " +
  "plum pond poppy prairie rain reed reef ridge river rock rose sage sand shore sky slate snow spring spruce " +
  "star stone storm stream summit sun surf thorn tide timber trail tulip tundra vale valley vine violet wave " +
  "willow wind winter wood yarrow yew zephyr basil briar cairn geyser heron lagoon otter wren"
).split(" ");

type RandomFill = (bytes: Uint8Array) => Uint8Array;
const cryptoFill: RandomFill = (bytes) => crypto.getRandomValues(bytes);

// Four words, then a number from 10 to 99, from the secure random source.
export function generatePassword(fill: RandomFill = cryptoFill): string {
  const picks = fill(new Uint8Array(4));
  const words = Array.from(picks, (b) => PASSWORD_WORDS[b & 127]);
  let n: number;
  do n = fill(new Uint8Array(1))[0];
  while (n >= 180);
  return `${words.join("-")}-${10 + (n % 90)}`;
}

// ---- inviting people

export interface ParsedInvites {
  valid: string[];
  invalid: string[];
}
const addressRe = /^[^\s<>@]+@[^\s<>@]+\.[^\s<>@]+$/;

export function parseInvites(text: string): ParsedInvites {
  const valid: string[] = [];
  const invalid: string[] = [];
  for (const raw of text.split(/[\s,;]+/)) {
    const word = raw.replace(/^<+/, "").replace(/>+$/, "").toLowerCase();
    if (!word.includes("@")) continue;
    if (addressRe.test(word)) {
      if (!valid.includes(word)) valid.push(word);
    } else if (!invalid.includes(word)) invalid.push(word);
  }
  return { valid, invalid };
}

export const domainOf = (address: string) => address.slice(address.lastIndexOf("@") + 1).toLowerCase();

export function externalAddresses(valid: string[], domains: string[]): string[] {
  const own = new Set(domains.map((d) => d.replace(/^@/, "").toLowerCase()).filter(Boolean));
  if (own.size === 0) return [];
  return valid.filter((a) => !own.has(domainOf(a)));
}

export function externalNote(external: string[], company: string | null): string | null {
  if (external.length === 0) return null;
  const whose = company ? `the ${company}` : "your";
  return external.length === 1
    ? `External address: ${external[0]}. Please note you are sending an invite to an address outside of ${whose} organization.`
    : `External addresses: ${external.join(", ")}. Please note you are sending invites to addresses outside of ${whose} organization.`;
}

export function inviteLink(signupUrl: string, token: string): string {
  return `${signupUrl.replace(/\/+$/, "")}/#/invite?t=${encodeURIComponent(token)}`;
}

// Team ids from the set-up record and the roster may differ in case and
// dashes.
export const sameTeamId = (a: unknown, b: unknown) =>
  typeof a === "string" && typeof b === "string" && a.replace(/-/g, "").toLowerCase() === b.replace(/-/g, "").toLowerCase();

// ---- cards

// The compute device shown on a card: the first real NVIDIA GPU, else the
// first real GPU, else the CPU.
export function deviceLabel(p: Person): string | null {
  const gpus = (p.device?.gpus ?? []).filter((g) => g && g.isReal);
  const nvidia = gpus.find((g) => /nvidia/i.test(`${g.vendor ?? ""} ${g.name ?? ""}`));
  const gpu = nvidia ?? gpus[0];
  if (gpu?.name) return gpu.name;
  const cpu = p.device?.cpu?.name;
  return cpu ? `${cpu} (CPU)` : null;
}

export function presenceOf(p: Person): "active" | "idle" | "offline" {
  if (p.disabled) return "offline";
  if (p.presence === "active") return "active";
  if (p.presence === "away" || p.presence === "idle") return "idle";
  return "offline";
}

export interface LevelMix {
  counts: { id: string; name: string; color?: string | null; count: number; skills: PersonSkill[] }[];
  unrated: number;
  unratedSkills: PersonSkill[];
}
export function levelMix(skills: PersonSkill[], ranks: SkillLevel[]): LevelMix {
  const counts = levelsHighFirst(ranks).map((r) => ({ id: r.id, name: r.name, color: r.color, count: 0, skills: [] as PersonSkill[] }));
  const unratedSkills: PersonSkill[] = [];
  for (const s of skills) {
    const c = counts.find((x) => x.id === s.tier);
    if (c) {
      c.count++;
      c.skills.push(s);
    } else unratedSkills.push(s);
  }
  return { counts, unrated: unratedSkills.length, unratedSkills };
}
