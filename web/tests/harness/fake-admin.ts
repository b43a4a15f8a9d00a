// The team server's company administration routes, kept in memory and
// installed on a fake team server's `routes`: people, teams and sub-teams,
// employment categories, skill groups, levels, skills and people's skills,
// the company settings and the roles update (absent when `functions` is
// "missing"). Every change is answered the way the server would, and the
// records stay readable for assertions.
import type { LoggedRequest, Reply } from "./fake-http";
import type { FakeTeamServer } from "./fake-team-server";

type Rec = Record<string, any>;
export interface AdminSeed {
  profiles?: Rec[];
  teams?: Rec[];
  subTeams?: Rec[];
  categories?: Rec[];
  ranks?: Rec[];
  skillCategories?: Rec[];
  tags?: Rec[];
  skills?: Rec[];
  settings?: Rec;
  functions?: Rec[] | "missing";
}
export interface FakeAdmin {
  profiles: Rec[];
  teams: Rec[];
  subTeams: Rec[];
  categories: Rec[];
  ranks: Rec[];
  skillCategories: Rec[];
  tags: Rec[];
  skills: Rec[];
  settings: Rec;
  functions: Rec[] | "missing";
}

export function installAdminRoutes(team: FakeTeamServer, seed: AdminSeed = {}): FakeAdmin {
  const s: FakeAdmin = {
    profiles: seed.profiles ?? [],
    teams: seed.teams ?? [],
    subTeams: seed.subTeams ?? [],
    categories: seed.categories ?? [],
    ranks: seed.ranks ?? [],
    skillCategories: seed.skillCategories ?? [],
    tags: seed.tags ?? [],
    skills: seed.skills ?? [],
    settings: seed.settings ?? {},
    functions: seed.functions ?? [],
  };
  let next = 1;
  const newId = (prefix: string) => `${prefix}-${next++}`;
  const ok = (body: unknown, status = 200): Reply => ({ status, body: body as any });
  const notFound: Reply = { status: 404, body: { error: "not found" } };
  // A plain list with create, update and delete under one base path.
  const crud = (list: () => Rec[], prefix: string, method: string, id: string | undefined, b: Rec): Reply | undefined => {
    if (!id && method === "GET") return ok(list());
    if (!id && method === "POST") {
      const row = { id: newId(prefix), ...b };
      list().push(row);
      return ok(row, 201);
    }
    const at = list().findIndex((x) => x.id === id);
    if (at < 0) return notFound;
    if (method === "PUT") {
      Object.assign(list()[at], b);
      return ok(list()[at]);
    }
    if (method === "DELETE") {
      list().splice(at, 1);
      return { status: 204 };
    }
    return undefined;
  };

  team.routes.push((r: LoggedRequest): Reply | undefined => {
    const path = decodeURI(r.path.split("?")[0]);
    const m = r.method;
    const b = (r.json ?? {}) as Rec;
    if (!path.startsWith("/v1/") || ["/v1/health", "/v1/auth/login", "/v1/auth/logout", "/v1/me"].includes(path)) return undefined;
    if (!team.tokens.has((r.headers.authorization ?? "").replace(/^Bearer /, ""))) return undefined;
    let x: RegExpExecArray | null;
    if (path === "/v1/profiles" && m === "GET") return ok(s.profiles);
    if (path === "/v1/settings") {
      if (m === "PUT") s.settings = { ...s.settings, ...b };
      return ok(s.settings);
    }
    if (path === "/v1/directory") return ok(s.profiles.map((p) => ({ username: p.id, mfa: false })));
    if ((x = /^\/v1\/admin\/talent\/([^/]+)$/.exec(path)) && m === "PUT") {
      const p = s.profiles.find((q) => q.id === x![1]);
      if (!p) return notFound;
      Object.assign(p, b);
      return ok(p);
    }
    if (path === "/v1/admin/skills" && m === "GET") return ok(s.skills);
    if (path === "/v1/admin/functions" && m === "GET") {
      return s.functions === "missing" ? notFound : ok(s.functions);
    }
    if (path === "/v1/admin/roles/migration-report") return notFound;
    if (path === "/v1/admin/security/controls" && m === "GET") return ok({ mfaGraceDays: 14 });
    if ((x = /^\/v1\/(admin\/)?teams\/([^/]+)\/lead$/.exec(path)) && m === "PUT") {
      const list = x[1] ? s.teams : s.subTeams;
      const t = list.find((q) => q.id === x![2]);
      if (!t) return notFound;
      t.leadUsername = b.username || null;
      return ok(t);
    }
    if ((x = /^\/v1\/admin\/teams\/([^/]+)\/sub\/([^/]+)$/.exec(path))) {
      const t = s.teams.find((q) => q.id === x![1]);
      if (!t) return notFound;
      const subs: string[] = (t.subTeamIds ??= []);
      if (m === "PUT" && !subs.includes(x[2])) subs.push(x[2]);
      if (m === "DELETE") {
        if (s.profiles.some((p) => p.subTeamId === x![2])) return { status: 409, body: { error: "sub-team has people" } };
        t.subTeamIds = subs.filter((id) => id !== x![2]);
      }
      return ok(t);
    }
    if ((x = /^\/v1\/admin\/teams(?:\/([^/]+))?$/.exec(path))) {
      if (m === "DELETE" && s.profiles.some((p) => p.teamId === x![1])) return { status: 409, body: { error: "team has members" } };
      return crud(() => s.teams, "team", m, x[1], m === "POST" ? { subTeamIds: [], ...b } : b);
    }
    if ((x = /^\/v1\/teams(?:\/([^/]+))?$/.exec(path))) return crud(() => s.subTeams, "sub", m, x[1], b);
    if (path === "/v1/admin/categories/defaults" && m === "POST") {
      const wanted = [["permanent", "Permanent"], ["fixed_term", "Fixed Term"], ["part_time", "Part-Time"], ["intern", "Intern"], ["freelancer", "Freelancer"], ["external_partner", "External Partner"]];
      const added = wanted.filter(([k]) => !s.categories.some((c) => c.kind === k)).map(([kind, name]) => ({ id: newId("cat"), name, kind }));
      s.categories.push(...added);
      return ok({ added: added.map((c) => c.name) });
    }
    if ((x = /^\/v1\/admin\/categories(?:\/([^/]+))?$/.exec(path))) {
      if (m === "DELETE" && s.profiles.some((p) => p.talentCategoryId === x![1])) return { status: 409, body: { error: "category in use" } };
      return crud(() => s.categories, "cat", m, x[1], b);
    }
    if (path === "/v1/admin/ranks/reorder" && m === "PUT") {
      const ids: string[] = Array.isArray(b.ids) ? b.ids : [];
      s.ranks = ids.map((id) => s.ranks.find((q) => q.id === id)).filter(Boolean) as Rec[];
      return ok(s.ranks);
    }
    if ((x = /^\/v1\/admin\/ranks(?:\/([^/]+))?$/.exec(path))) {
      if (m === "GET" && !x[1]) return ok(s.ranks.map((k) => ({ ...k, memberCount: s.profiles.filter((p) => p.overallTier === k.id).length })));
      return crud(() => s.ranks, "rank", m, x[1], b);
    }
    if ((x = /^\/v1\/admin\/skill-categories(?:\/([^/]+))?$/.exec(path))) return crud(() => s.skillCategories, "group", m, x[1], b);
    if ((x = /^\/v1\/admin\/tags(?:\/([^/]+))?$/.exec(path))) {
      return crud(() => s.tags, "tag", m, x[1], m === "POST" ? { label: b.label, kind: b.category } : b);
    }
    return undefined;
  });
  return s;
}
