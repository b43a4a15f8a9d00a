// Company Admin's organisation, skills and company details in a real
// browser: skill levels and the talent matrix against the team server's
// admin routes (web mode and behind the bridge stand-in), and company
// details with the letterhead designer in a cloud company.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BridgeShim, desktopShellAnswers } from "../harness/bridge-shim";
import { withSeam } from "../harness/browser";
import { startFakeCloud, type FakeCloud } from "../harness/fake-cloud";
import { seedAdmin, startFakeTeamServer, type FakeAdminData, type FakeTeamServer } from "../harness/fake-team-server";
import { pngOf } from "../harness/png";
import { startWebSide, type WebSide } from "../harness/web-page";

const org = "0f8fad5b-d9cb-469f-a165-70867728950e";
let web: WebSide;
let cloud: FakeCloud;
let team: FakeTeamServer;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  cloud = await startFakeCloud();
  team = await startFakeTeamServer({ users: [{ username: "ana", password: "pw", role: "admin" }] });
});
afterEach(async () => {
  await cloud.close();
  await team.close();
});

const desktopShim = () =>
  new BridgeShim({
    ...desktopShellAnswers(),
  });

async function openOnServer(mode: "web" | "desktop", route: string): Promise<Page> {
  const page = await web.open(mode === "desktop" ? { shim: desktopShim() } : {});
  await withSeam(
    page,
    async (s, url: string) => {
      localStorage.setItem("tovel.onboarded.ana", "1");
      s.setServerUrl(url);
      await s.server.login("ana", "pw");
    },
    team.url,
  );
  await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
  await withSeam(page, async (s, r: string) => s.openTarget({ kind: "core", surface: "companyAdmin", route: r }), route);
  return page;
}

const levels = (): FakeAdminData["ranks"] => [
  { id: "jr", name: "Junior Standard", color: "#e8893a" },
  { id: "sr", name: "Senior", color: "#5b9bd8" },
];
const orgSeed = (): Partial<FakeAdminData> => ({
  profiles: [
    { id: "ana", displayName: "Ana", role: "admin", subTeamId: "env", talentCategoryId: "perm", gender: "F", nationality: "TT", overallTier: "sr" },
    { id: "ben", displayName: "Ben", teamId: "art", talentCategoryId: "free", gender: "M", nationality: "BB", overallTier: "jr" },
    { id: "cat", displayName: "Cat", teamId: "code", talentCategoryId: "perm", gender: "NB", nationality: "TT" },
    { id: "dan", displayName: "Dan", teamId: "art", talentCategoryId: "perm", gender: "M", nationality: "JM" },
  ],
  teams: [
    { id: "art", name: "Art", subTeamIds: ["env"] },
    { id: "code", name: "Code", subTeamIds: [] },
  ],
  subTeams: [{ id: "env", name: "Environment" }],
  categories: [
    { id: "perm", name: "Staff", kind: "permanent" },
    { id: "free", name: "Contractors", kind: "freelancer" },
  ],
  ranks: levels(),
  skillCategories: [
    { id: "art", label: "Art", color: "#e8893a" },
    { id: "soft", label: "Soft", color: "#4FD8EB" },
  ],
  tags: [
    { id: "paint", label: "Painting", kind: "art" },
    { id: "doc", label: "Documentation", kind: "soft" },
    { id: "lead", label: "Leadership", kind: "soft" },
  ],
  skills: [
    { username: "ana", tag: "paint", kind: "art", tier: "sr" },
    { username: "ben", tag: "paint", kind: "art", tier: "sr" },
    { username: "dan", tag: "paint", kind: "art", tier: "sr" },
    { username: "dan", tag: "doc", kind: "soft", tier: "jr" },
    { username: "cat", tag: "doc", kind: "soft", tier: "jr" },
    { username: "cat", tag: "lead", kind: "soft", tier: "jr" },
  ],
});

describe.each(["web", "desktop"] as const)("on a company server (%s mode)", (mode) => {
  it("refuses removing a level with two left before sending anything; a new level lands on top", async () => {
    seedAdmin(team, { ranks: levels() });
    const page = await openOnServer(mode, "skills/levels");
    const ladder = page.getByRole("region", { name: "Skill levels" });
    await ladder.getByText("2 LEVELS", { exact: true }).waitFor();
    // The locked button still answers a click, with the refusal.
    await page.getByRole("button", { name: "Remove Senior" }).click({ force: true });
    await page.getByText("Keep at least two skill levels").first().waitFor();
    expect(await page.getByRole("button", { name: "Remove Senior" }).getAttribute("title")).toBe("Keep at least two skill levels");
    expect(team.requests("DELETE", /^\/v1\/admin\/ranks\//)).toHaveLength(0);

    await page.getByLabel("New skill level", { exact: true }).fill("Principal");
    await page.getByRole("button", { name: "Add skill level" }).click();
    await page.getByText('"Principal" added as the new highest skill level').waitFor();
    expect(team.requests("POST", "/v1/admin/ranks")[0].json).toEqual({ name: "Principal", color: "#e8893a" });
    const rows = page.locator(".org-ladder > li");
    await rows.nth(2).waitFor();
    expect(await rows.first().getAttribute("aria-label")).toBe("Principal");
    expect(await rows.first().locator(".org-rung__place").textContent()).toBe("Highest");
    // A rung's place is not drawn as a badge beside the level's name.
    expect(await rows.locator(".org-badge").count()).toBe(0);
    await page.getByRole("button", { name: "Remove Senior" }).click();
    await page.getByText("Senior skill level removed").waitFor();
    expect(team.requests("DELETE", /^\/v1\/admin\/ranks\//).map((r) => r.path)).toEqual(["/v1/admin/ranks/sr"]);
  });

  it("counts only the people of the chosen team and category in the heat maps and the gaps", async () => {
    seedAdmin(team, orgSeed());
    const page = await openOnServer(mode, "matrix");
    const matrix = page.getByRole("region", { name: "Talent matrix" });
    await matrix.getByText("4 in scope").waitFor();
    const paintAtSenior = () => matrix.getByRole("figure", { name: "Art density" }).locator("tbody tr").first().locator("td").nth(1);
    await matrix.getByRole("figure", { name: "Art density" }).getByRole("columnheader", { name: "Junior Std" }).waitFor();
    expect(await paintAtSenior().textContent()).toBe("3");
    expect(await paintAtSenior().getAttribute("class")).toContain("matrix-cell--ink");
    const gaps = matrix.getByRole("group", { name: "Soft-skill cross-reference" });
    expect(await gaps.locator("li").allTextContents()).toEqual([
      "Art · 3 people0× Leadership on this teamGAP",
      "Code · 1 personDocumentation ×1 · Leadership ×1BALANCED",
    ]);

    await matrix.getByRole("group", { name: "Teams" }).getByRole("button", { name: /^Art/ }).click();
    await matrix.getByRole("group", { name: "Employment categories" }).getByRole("button", { name: /^Staff/ }).click();
    await matrix.getByText("2 in scope").waitFor();
    await page.getByText("Skills · Capability · Art · Staff").waitFor();
    expect(await paintAtSenior().textContent()).toBe("2");
    expect(await matrix.getByRole("group", { name: "Talent by nationality" }).locator("li").allTextContents()).toEqual(["JM1", "TT1"]);
    expect(team.requests("GET", "/v1/admin/skills")).toHaveLength(1);

    // The ladder counts the same people by their overall level as the ring.
    await page.getByRole("navigation", { name: "Company Admin" }).getByRole("button", { name: "Skills", exact: true }).click();
    await page.getByRole("tablist", { name: "Skills sections" }).getByRole("tab", { name: "Skill levels", exact: true }).click();
    const rows = page.locator(".org-ladder > li");
    await rows.first().getByText("1 person at this level").waitFor();
    expect(await rows.allTextContents()).toEqual([expect.stringContaining("1 person at this level"), expect.stringContaining("1 person at this level")]);
    await page.getByRole("tablist", { name: "Skills sections" }).getByRole("tab", { name: "Skills", exact: true }).click();
    await page.getByText("1 skill", { exact: true }).waitFor();
    await page.getByText("2 skills", { exact: true }).waitFor();
  });
});

describe("teams on a company server", () => {
  it("a sub-team name already in the team creates nothing; a removal the server refuses shows the member count", async () => {
    const seed = orgSeed();
    seed.teams!.push({ id: "ops", name: "Ops", subTeamIds: [], memberCount: 0 });
    const admin = seedAdmin(team, seed);
    // The server still has someone on Ops that the roster does not show.
    team.routes.unshift((r) => (r.method === "DELETE" && r.path === "/v1/admin/teams/ops" ? { status: 409, body: { error: "busy" } } : undefined));
    const page = await openOnServer("web", "teams");
    const art = page.getByRole("group", { name: "Art", exact: true });
    await art.getByLabel("New sub-team of Art").fill("ENVIRONMENT");
    await art.getByRole("button", { name: "Add", exact: true }).click();
    expect(await art.getByLabel("New sub-team of Art").inputValue()).toBe("");
    expect(await art.getByRole("button", { name: "Remove Art" }).count()).toBe(0);
    expect(await art.getByRole("button", { name: "Remove", exact: true }).isDisabled()).toBe(true);

    await art.getByLabel("New sub-team of Art").fill("Lighting");
    await art.getByLabel("New sub-team of Art").press("Enter");
    await page.getByText("Added Lighting to Art").waitFor();
    const created = admin.subTeams.find((s) => s.name === "Lighting")!;
    expect(team.requests("PUT", `/v1/admin/teams/art/sub/${created.id}`)).toHaveLength(1);
    expect(team.requests("POST", "/v1/teams").map((r) => r.json)).toEqual([{ name: "Lighting" }]);

    await page.getByRole("group", { name: "Ops" }).getByRole("button", { name: "Remove", exact: true }).click();
    await page.getByText("Reassign the 0 people on this team first").waitFor();
  });
  it("makes a head of the company after asking; fills in the default categories; a category in use is not removed", async () => {
    const admin = seedAdmin(team, orgSeed());
    const page = await openOnServer("web", "organisation/leadership");
    const section = page.getByRole("region", { name: "Leadership" });
    await section.getByText("No one is marked as leadership yet.").waitFor();
    await section.getByLabel("Add a head of the company…").selectOption({ label: "Ben" });
    await page.getByText("Make Ben a head of the company? They get escalations and the executive overview.").waitFor();
    await page.getByRole("button", { name: "Confirm — make leadership" }).click();
    await page.getByText("Ben is now a head of the company").waitFor();
    await section.getByRole("listitem", { name: "Ben" }).waitFor();
    expect(team.requests("PUT", "/v1/admin/talent/ben").map((r) => r.json)).toEqual([{ isLeadership: true }]);
    expect(admin.profiles.find((p) => p.id === "ben")?.isLeadership).toBe(true);

    await page.getByRole("tab", { name: "Employment categories" }).click();
    const cats = page.getByRole("region", { name: "Employment categories" });
    await cats.getByText("Fixed Term, Part-Time, Intern, External Partner", { exact: false }).waitFor();
    await cats.getByRole("button", { name: "Add default categories" }).click();
    await page.getByText("Added Fixed Term, Part-Time, Intern, External Partner").waitFor();
    await cats.getByText("6 CATEGORIES").waitFor();
    expect(await cats.getByRole("button", { name: "Add default categories" }).count()).toBe(0);
    await cats.getByRole("group", { name: "Staff", exact: true }).getByRole("button", { name: "Remove" }).click();
    await page.getByRole("button", { name: "Confirm", exact: true }).click();
    await page.getByText('Move the people in "Staff" to another category first').waitFor();
    expect(admin.categories.some((c) => c.id === "perm")).toBe(true);
  });
});

// ---- cloud company

const company = { org_id: org, name: "Paint Shop", slug: "paint", role: "owner", setup_completed: true };
function seedCloud(c: FakeCloud, over: Record<string, unknown> = {}) {
  const lh = { canEdit: true, canEditLogo: true, letterhead: null, company: { legalName: "Paint Shop Ltd", email: "hi@paint.test", website: "paint.test" }, ...over };
  let stored: unknown = lh.letterhead;
  c.rpc.set("my_companies", () => ({ body: [company] }));
  c.rpc.set("set_active_org", () => ({ body: null }));
  c.rpc.set("get_me", (_a, _r, user) => ({ body: { id: user, handle: "ana", role: "owner" } }));
  c.rpc.set("get_company_profile", () => ({ body: { access: "edit", profile: { version: 3, legal_name: "Paint Shop Ltd" } } }));
  c.rpc.set("get_setup", () => ({ body: { domains: [{ domain: "paint.test", verified: true }, { domain: "paint.example", verified: false }] } }));
  c.rpc.set("get_app_appearance", () => ({ body: { company: null } }));
  c.rpc.set("company_letterhead", () => ({ body: { ...lh, letterhead: stored } }));
  c.rpc.set("company_letterhead_save", (a) => {
    stored = a.p_lh;
    return { body: { ...lh, letterhead: stored } };
  });
  // Signed asset addresses are fetched by the page without the key.
  c.routes.push((r) => {
    const m = /^\/storage\/v1\/object\/sign\/(.+)$/.exec(r.path.split("?")[0]);
    if (r.method !== "GET" || !m) return undefined;
    const data = c.objects.get(m[1]);
    return data ? { body: data, headers: { "content-type": "image/png" } } : { status: 404 };
  });
}

async function cloudAdmin(route: string): Promise<Page> {
  const page = await web.open({ query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
  await page.getByLabel("Work email").fill("ana@paint.test");
  await page.getByRole("button", { name: "Email me a code" }).click();
  await page.getByLabel("Code").fill("123 456");
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
  await withSeam(page, async (s, r: string) => s.openTarget({ kind: "core", surface: "companyAdmin", route: r }), route);
  return page;
}

describe("company details in a cloud company", () => {
  it("offers Company details and AI assistants, not the move review; shows the domains and a script-free preview", async () => {
    seedCloud(cloud);
    const page = await cloudAdmin("organisation/details");
    const section = page.getByRole("region", { name: "Company details" });
    await section.getByText("Organisation · Cloud").waitFor();
    await page.getByRole("tab", { name: "Company details" }).waitFor();
    const domains = section.getByRole("group", { name: "Email domain" });
    await domains.getByRole("listitem", { name: "paint.test" }).getByText("Verified", { exact: true }).waitFor();
    await domains.getByRole("listitem", { name: "paint.example" }).getByRole("button", { name: "Verify domain" }).waitFor();
    const frame = section.locator('iframe[title="Letterhead preview"]');
    await frame.waitFor();
    expect(await frame.getAttribute("sandbox")).toBe("");
    expect(await frame.getAttribute("srcdoc")).toContain("Paint Shop Ltd");

    // The background: the stored choice cannot be saved again.
    cloud.rpc.set("admin_set_company_background", () => ({ body: null }));
    const bg = section.getByRole("group", { name: "Background", exact: true });
    const saveBg = bg.getByRole("button", { name: "Save background" });
    expect(await saveBg.isDisabled()).toBe(true);
    await bg.getByLabel("Plain colour").check();
    await bg.getByRole("button", { name: "Dark mode: #14201a" }).click();
    await saveBg.click();
    await page.getByText("Company background set to a plain colour").waitFor();
    expect(cloud.requests("POST", "/rest/v1/rpc/admin_set_company_background").map((r) => r.json)).toEqual([
      { p_org: org, p_mode: "colour", p_light: "#eef0f3", p_dark: "#14201a" },
    ]);
    expect(await saveBg.isDisabled()).toBe(true);

    await page.getByRole("button", { name: "Roles & access", exact: true }).click();
    const tabs = page.getByRole("tablist", { name: "Roles & access sections" });
    await tabs.getByRole("tab", { name: "AI assistants" }).waitFor();
    expect(await tabs.getByRole("tab", { name: "Moved from the old setup" }).count()).toBe(0);
  });

  it("a 2000 × 400 header raises the top margin to 48 and is saved with its record", async () => {
    seedCloud(cloud);
    const page = await cloudAdmin("organisation/details");
    const card = page.getByRole("group", { name: "Logo and letterhead" });
    // A white logo with a see-through background goes on the dark block;
    // an opaque one straight on the page.
    cloud.rpc.set("admin_set_company_logo", (a) => ({ body: { legalName: "Paint Shop Ltd", logoPath: a.p_path } }));
    await card.getByLabel("Upload logo…").setInputFiles({ name: "logo.png", mimeType: "image/png", buffer: pngOf(120, 60, [255, 255, 255, 255], 60) });
    await page.getByText("Logo saved: letters, payslips and documents use it now").waitFor();
    await card.getByText("On the dark block", { exact: true }).waitFor();
    await card.getByLabel("Change logo…").setInputFiles({ name: "logo.png", mimeType: "image/png", buffer: pngOf(120, 60, [255, 255, 255, 255]) });
    await card.getByText("On the page", { exact: true }).waitFor();
    const logoCalls = cloud.requests("POST", "/rest/v1/rpc/admin_set_company_logo").map((r) => (r.json as { p_path: string }).p_path);
    expect(logoCalls).toHaveLength(2);
    expect(logoCalls[0]).toMatch(new RegExp(`^${org}/logo/logo-\\d+\\.png$`));

    await card.getByLabel("My header and footer").check();
    const header = card.getByRole("group", { name: "Header", exact: true });
    await header.getByLabel("Upload…").setInputFiles({ name: "head.png", mimeType: "image/png", buffer: pngOf(2000, 400) });
    await header.getByRole("button", { name: "Replace…" }).waitFor();
    expect(await card.getByLabel("top").inputValue()).toBe("48");
    expect(await card.locator('iframe[title="Letterhead preview"]').getAttribute("srcdoc")).toContain("height:48mm");
    await card.getByRole("button", { name: "Save letterhead" }).click();
    await page.getByText("Letterhead saved: letters and documents use it now").waitFor();
    const saved = cloud.requests("POST", "/rest/v1/rpc/company_letterhead_save")[0].json as { p_org: string; p_lh: Record<string, any> };
    expect(saved.p_org).toBe(org);
    expect(saved.p_lh).toMatchObject({ layout: "bands", paper: "A4", margins: { top: 48, right: 20, bottom: 20, left: 20 }, footer: null, page: null });
    expect(saved.p_lh.header).toMatchObject({ mime: "image/png", width: 2000, height: 400 });
    expect(saved.p_lh.header.sha256).toMatch(/^[0-9a-f]{64}$/);
    expect(cloud.objects.has(`org-assets/${saved.p_lh.header.path}`)).toBe(true);
    expect(await card.getByRole("button", { name: "Save letterhead" }).isDisabled()).toBe(true);
  });

  it("chips get the printable letterhead without Company Admin having been opened; unreadable bands fall back to the company head", async () => {
    const header = { path: `${org}/letterhead/header-1.png`, sha256: "ab".repeat(32), mime: "image/png", size: 10, width: 2000, height: 400 };
    seedCloud(cloud, { letterhead: { layout: "bands", paper: "Letter", margins: { top: 30 }, header } });
    const page = await web.open({ query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
    await page.getByLabel("Work email").fill("ana@paint.test");
    await page.getByRole("button", { name: "Email me a code" }).click();
    await page.getByLabel("Code").fill("123 456");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    // The hub is up before the one company is chosen; a chip asking earlier gets no letterhead.
    await page.locator(".hub__footer", { hasText: "Paint Shop" }).waitFor();
    const out = await page.evaluate(async () => (window as any).TovelSDK.caps.company.letterhead());
    expect(out).toMatchObject({
      layout: "company", paper: "Letter", margins: { top: 30, right: 20 },
      company: { lines: { name: "Paint Shop Ltd", email: "hi@paint.test", website: "paint.test" }, contact: "hi@paint.test · paint.test" },
    });
    expect(cloud.requests("GET", `/storage/v1/object/sign/org-assets/${header.path}`)).toHaveLength(1);
    expect(cloud.requests("POST", "/rest/v1/rpc/company_letterhead")).toHaveLength(1);
  });
});

describe("company details behind the bridge stand-in", () => {
  it("refuses a PDF as a header and as a logo with their own texts, sending nothing", async () => {
    const rpcs: string[] = [];
    const shim = new BridgeShim({
      cloud_session: () => ({ signedIn: true, email: "ana@paint.test", userId: "u-ana" }),
      cloud_rpc: (a) => {
        const name = String(a.name);
        rpcs.push(name);
        if (name === "my_companies") return [company];
        if (name === "get_me") return { id: "u-ana", handle: "ana", role: "owner" };
        if (name === "get_company_profile") return { access: "read", profile: { version: 1 } };
        if (name === "get_setup") return { domains: [] };
        if (name === "company_letterhead") return { canEdit: true, canEditLogo: true, letterhead: null, company: { legalName: "Paint Shop Ltd" } };
        return null;
      },
      cloud_upload_asset: () => "never",
      get_snapshot: () => ({ settings: {} }),
      set_server_session: () => null,
      set_storage_session: () => null,
      agent_mcp_set_cloud_company: () => null,
    });
    const page = await web.open({ shim });
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    await withSeam(page, async (s) => s.openTarget({ kind: "core", surface: "companyAdmin", route: "organisation/details" }));
    const section = page.getByRole("region", { name: "Company details" });
    const card = section.getByRole("group", { name: "Logo and letterhead" });
    const pdf = { name: "head.png", mimeType: "image/png", buffer: Buffer.from("%PDF-1.7\n%%EOF\n") };
    await card.getByLabel("My header and footer").check();
    await card.getByRole("group", { name: "Header", exact: true }).getByLabel("Upload…").setInputFiles(pdf);
    await page.getByText("PDF letterheads aren't supported yet. Save the page as a PNG or JPEG image and upload that.").waitFor();
    await card.getByLabel("Upload logo…").setInputFiles(pdf);
    await page.getByText("Use a PNG, SVG, JPEG or WebP image for the logo.").waitFor();
    expect(shim.commands("cloud_upload_asset")).toHaveLength(0);
    // A reader sees the company's government forms, not the filings.
    await section.getByRole("group", { name: "Government forms" }).getByText("Annual return (Form 28)").waitFor();
    expect(await section.getByRole("group", { name: "Your filings" }).count()).toBe(0);
    expect(await section.getByRole("group", { name: "Email domain" }).getByText("No domain yet").count()).toBe(1);
    expect(rpcs).not.toContain("admin_set_company_logo");
  });
});
