// The flows above the hub as a person meets them: a team-server member's
// first run in web mode, and a cloud owner's company set-up behind the
// bridge stand-in (desktop mode).
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ApiErrorReply, BridgeShim } from "../harness/bridge-shim";
import { withSeam } from "../harness/browser";
import { startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});

const dialog = (page: Page) => page.getByRole("dialog");

describe("first run (web mode)", () => {
  let team: FakeTeamServer;
  // The roster as the server answers it: people by `id`, their login.
  const seedRoster = (people: Record<string, unknown>[]) => team.profiles.splice(0, team.profiles.length, ...people);
  beforeEach(async () => {
    team = await startFakeTeamServer({ users: [{ username: "ana", password: "issued" }] });
    seedRoster([
      { id: "ana", role: "member", displayName: "", interests: "", dob: "1990-05-01", gender: "NB", phone: "+1 868 555 0100" },
      { id: "boss", role: "admin" },
      { id: "cy", role: "admin" },
      { id: "dee", role: "member" },
    ]);
  });
  afterEach(async () => {
    await team.close();
  });

  async function openFirstRun() {
    team.tokens.set("t", "ana");
    const page = await web.open({ query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    await page.getByText("STEP 2 / 7 · YOUR INFO").waitFor();
    return page;
  }

  // From the interests step (something picked) past empty goals, no link
  // and no chips to the welcome.
  async function interestsToWelcome(page: Page) {
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("STEP 5 / 7 · LEARNING GOALS").waitFor();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("button", { name: "Continue without a link" }).click();
    await page.getByText("No chips available to you yet", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Continue" }).click();
  }

  it("opens at the member's info with the record, and reports it to each admin as the company-admin module", async () => {
    const page = await openFirstRun();
    const title = page.getByRole("heading", { name: "Does this look right?" });
    expect(await title.getAttribute("id")).toBe("fr-step-title");
    expect(await title.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.getByRole("dialog", { name: "Does this look right?" }).waitFor();
    expect(await page.getByRole("navigation", { name: "Setup steps" }).getByRole("listitem").allTextContents()).toEqual([
      "✓Login (done)", "2Your info", "3Profile photo", "4Interests", "5Learning goals", "6Portfolio", "7Chips",
    ]);
    expect(await dialog(page).getByText("Non-binary").count()).toBe(1);
    // The birth date as the record gives it, with the age in whole years.
    const age = new Date().getFullYear() - 1990 - (new Date() < new Date(new Date().getFullYear(), 4, 1) ? 1 : 0);
    await dialog(page).getByText(`1990-05-01 · ${age} yrs`, { exact: true }).waitFor();

    await page.getByRole("button", { name: "Report an error to your admin" }).click();
    await page.getByText("✓ Reported — your admin will take a look.").waitFor();
    const sent = team.requests("POST", "/v1/notifications").map((r) => r.json as Record<string, unknown>);
    expect(sent.map((b) => [b.pluginId, b.to, b.title]).sort()).toEqual([
      ["studioadmin", "boss", "ana flagged their profile info"],
      ["studioadmin", "cy", "ana flagged their profile info"],
    ]);
    expect(sent[0].body).toBe("They reported something in their HR record needs fixing.");
  });

  it("with no other admin the report says to tell one directly, and sends nothing", async () => {
    seedRoster([{ ...team.profiles[0], role: "admin" }, { id: "dee", role: "member" }]);
    const page = await openFirstRun();
    await page.getByRole("button", { name: "Report an error to your admin" }).click();
    await page.getByText("Couldn't reach an admin — tell your admin directly.").waitFor();
    expect(team.requests("POST", "/v1/notifications")).toHaveLength(0);
  });

  it("saves each answer, sends no empty goals, and Get started remembers the member; the welcome tour brings it back", async () => {
    const page = await openFirstRun();
    await page.getByLabel("Display name").fill("  ana.lima@studio.test ");
    await page.getByRole("button", { name: "All correct" }).click();
    await page.getByRole("button", { name: "Skip — use initials" }).click();
    expect(await page.getByRole("button", { name: "Pick at least one" }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "+ Other…" }).click();
    await page.getByLabel("Other interest").fill("hard, soft");
    await interestsToWelcome(page);
    await page.getByRole("heading", { name: "Welcome to Tovel, Ana." }).waitFor();
    expect(await page.getByText("HARD; SOFT").count()).toBe(1);

    const puts = team.requests("PUT", "/v1/profiles/me").map((r) => r.json as Record<string, unknown>);
    expect(puts.map((p) => [p.displayName, p.interests, "desiredToLearn" in p])).toEqual([
      ["ana.lima@studio.test", "", false],
      ["ana.lima@studio.test", "hard; soft", false],
    ]);

    await page.getByRole("button", { name: "Get started" }).click();
    await dialog(page).waitFor({ state: "detached" });
    expect(await page.evaluate(() => localStorage.getItem("tovel.onboarded.ana"))).toBe("1");
    await page.reload();
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    expect(await dialog(page).count()).toBe(0);
    await page.evaluate(() => window.dispatchEvent(new Event("tovel:reonboard")));
    await page.getByText("STEP 2 / 7 · YOUR INFO").waitFor();
    expect(await page.evaluate(() => localStorage.getItem("tovel.onboarded.ana"))).toBeNull();
  });

  it("a save answered without the display name keeps the typed one for the welcome", async () => {
    // A server that answers a profile save with only some of its fields.
    team.routes.push((r) =>
      r.method === "PUT" && r.path.split("?")[0] === "/v1/profiles/me" ? { body: { id: "ana", role: "member", interests: (r.json as Record<string, unknown>)?.interests ?? "" } } : undefined,
    );
    const page = await openFirstRun();
    await page.getByLabel("Display name").fill("Rosa Lima");
    await page.getByRole("button", { name: "All correct" }).click();
    await page.getByRole("button", { name: "Skip — use initials" }).click();
    await page.getByRole("button", { name: "Modeling" }).click();
    await interestsToWelcome(page);
    await page.getByRole("heading", { name: "Welcome to Tovel, Rosa." }).waitFor();
    // The interests step sent the whole working copy, the typed name with it.
    const puts = team.requests("PUT", "/v1/profiles/me").map((r) => (r.json as Record<string, unknown>).displayName);
    expect(puts).toEqual(["Rosa Lima", "Rosa Lima"]);
  });

  it("a refused save says so and Continue anyway moves on unsaved; a refused chip switch stays on its step with the reason", async () => {
    let refuseSave = true;
    team.modules.push({ id: "hr", available: true, enabled: false, manifest: { label: "HR" } });
    team.routes.push((r) => {
      const path = r.path.split("?")[0];
      if (r.method === "PUT" && path === "/v1/profiles/me" && refuseSave) return { status: 500, body: { error: "profile store is read-only" } };
      if (r.method === "PUT" && path === "/v1/modules/hr/state") return { status: 403, body: { error: "HR is switched on by your admin" } };
      return undefined;
    });
    const page = await openFirstRun();
    await page.getByLabel("Display name").fill("Rosa Lima");
    await page.getByRole("button", { name: "All correct" }).click();
    await dialog(page).getByRole("alert").getByText("Couldn't save: profile store is read-only").waitFor();
    await page.getByRole("button", { name: "Continue anyway" }).click();
    await page.getByText("STEP 3 / 7 · PROFILE PHOTO").waitFor();
    refuseSave = false;
    await page.getByRole("button", { name: "Skip — use initials" }).click();
    await page.getByRole("button", { name: "Modeling" }).click();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("STEP 5 / 7 · LEARNING GOALS").waitFor();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("button", { name: "Continue without a link" }).click();
    await dialog(page).getByRole("switch", { name: "HR" }).click();
    await page.getByRole("button", { name: "Continue" }).click();
    await dialog(page).getByRole("alert").getByText(/HR is switched on by your admin/).waitFor();
    await page.getByText("STEP 7 / 7 · CHIPS").waitFor();
    expect(await page.getByRole("heading", { name: /^Welcome to Tovel/ }).count()).toBe(0);
  });

  it("an onboarded member who must change the password sees that step alone; the issued one is refused as the new", async () => {
    team.tokens.set("t", "ana");
    const page = await web.open({
      query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" },
      storage: { "tovel.onboarded.ana": "1", "tovel.server.mustChangePw": "1" },
    });
    await page.getByRole("heading", { name: "Set your own password" }).waitFor();
    expect(await page.getByRole("navigation", { name: "Setup steps" }).getByRole("listitem").allTextContents()).toEqual(["1New password"]);
    expect(await page.getByRole("button", { name: "Back" }).count()).toBe(0);
    await page.getByLabel("Current password").fill("wrong1");
    await page.getByLabel("New password", { exact: true }).fill("wrong1");
    await page.getByText("Pick something different from the issued password.").waitFor();
    await page.getByLabel("New password", { exact: true }).fill("mine-now");
    await page.getByLabel("Confirm new password").fill("mine-now");
    await page.getByRole("button", { name: "Set password & continue" }).click();
    await page.getByText("That current password isn't right. Use the one your admin gave you.").waitFor();
    await page.getByLabel("Current password").fill("issued");
    await page.getByRole("button", { name: "Set password & continue" }).click();
    await dialog(page).waitFor({ state: "detached" });
    expect(team.requests("POST", "/v1/me/password").at(-1)?.json).toEqual({ oldPassword: "issued", newPassword: "mine-now" });
  });
});

describe("company set-up (desktop mode)", () => {
  const org = { org_id: "0f8fad5b-d9cb-469f-a165-70867728950e", name: "Northlight", slug: "northlight", role: "owner", setup_completed: false };

  function ownerShim(step: string, procs: Record<string, (args: Record<string, unknown>) => unknown> = {}, role = "owner") {
    const shim = new BridgeShim({
      cloud_session: () => ({ signedIn: true, email: "ana@northlight.test", userId: "u-ana" }),
      cloud_rpc: (a) => {
        const name = String(a.name);
        const args = (a.args ?? {}) as Record<string, unknown>;
        if (procs[name]) return procs[name](args);
        if (name === "my_companies") return [{ ...org, role }];
        if (name === "get_setup") {
          return {
            org: { name: "Northlight", sector_label: "", logo_path: null },
            sectors: [],
            details: { legal_form: "private_company" },
            me: { display_name: "Ana", email: "ana@northlight.test", role },
            teams: [],
            defaults: { teams: [], chips: [] },
            chips: [],
            domains: [],
            invites: [],
            setup: { step, completed: false, skipped: [] },
          };
        }
        return null;
      },
      get_host_config: () => ({ appConfig: { cloudSignupUrl: "https://join.tovel.test/signup/" } }),
      get_snapshot: () => ({ settings: {} }),
      set_server_session: () => null,
      set_storage_session: () => null,
      agent_mcp_set_cloud_company: () => null,
    });
    const rpcs = (name: string) => shim.commands("cloud_rpc").filter((c) => c.args?.name === name).map((c) => c.args?.args as Record<string, unknown>);
    return { shim, rpcs };
  }

  it("resumes at the stored step; checks the year end, sends the PAYE account normalised with the stored version, keeps edits on a conflict", async () => {
    const { shim, rpcs } = ownerShim("details", {
      get_company_profile: () => ({
        access: "edit",
        profile: { version: 7, country: "TT", legal_form: "private_company", legal_name: "Northlight Studios Limited", has_employees: true },
        prefill: null,
      }),
      save_company_profile: () => {
        throw new ApiErrorReply("invalidArgument", "pg:40001: the profile changed since version 7");
      },
    });
    const page = await web.open({ shim });
    await page.getByText("STEP 6 / 7 · COMPANY DETAILS").waitFor();
    await page.getByRole("heading", { name: "Company details" }).waitFor();
    const nav = page.getByRole("navigation", { name: "Setup steps" });
    expect(await nav.locator('[aria-current="step"]').textContent()).toBe("6Company details");

    await page.getByLabel("Year-end month").selectOption({ label: "April" });
    await page.getByLabel("Year-end day").fill("31");
    await page.getByRole("button", { name: "Save and continue" }).click();
    await page.getByText("Not a valid financial year end.").waitFor();
    await page.getByText("Check the highlighted fields.").waitFor();
    await page.getByLabel("Year-end month").and(page.locator(":focus")).waitFor();
    expect(rpcs("save_company_profile")).toHaveLength(0);

    await page.getByLabel("Year-end day").fill("30");
    expect(await page.getByText("Not a valid financial year end.").count()).toBe(0);
    await page.getByLabel("Pay As You Earn (PAYE) account").fill("paye 0123 4567");
    await page.getByRole("button", { name: "Save and continue" }).click();
    await page.getByText("Someone else changed these details. Reload to see theirs; your edits are still here.").waitFor();
    const [saved] = rpcs("save_company_profile");
    expect(saved).toMatchObject({ p_org: org.org_id, p_version: 7 });
    expect(saved.p_profile).toMatchObject({ tax_accounts: { paye: "PYE-01234567" }, fy_end_month: 4, fy_end_day: 30, health_surcharge: "applies" });
    expect(await page.getByLabel("Pay As You Earn (PAYE) account").inputValue()).toBe("paye 0123 4567");
    await page.getByText("STEP 6 / 7 · COMPANY DETAILS").waitFor();

    const before = shim.commands("cloud_rpc").length;
    await page.getByRole("button", { name: "Finish later" }).click();
    await page.getByRole("heading", { name: "Company details" }).waitFor({ state: "detached" });
    const after = shim.commands("cloud_rpc").slice(before).map((c) => c.args?.name);
    expect(after.filter((n) => n !== "my_companies" && n !== "my_account_state")).toEqual([]);
  });

  it("a field refused by the cloud carries the cloud's message; a save moves on and records the next step", async () => {
    let saves = 0;
    const { shim, rpcs } = ownerShim("details", {
      get_company_profile: () => ({ access: "edit", profile: null, prefill: { legal_name: "Northlight Studios Limited", legal_form: "private_company", country: "JM" } }),
      save_company_profile: (a) => {
        if (++saves === 1) throw new ApiErrorReply("invalidArgument", "pg:22023: field address: the city is missing");
        return { access: "edit", profile: { ...(a.p_profile as object), version: 1 }, sync: { bookkeeping: "synced" } };
      },
    });
    const page = await web.open({ shim });
    await page.getByLabel("Legal name (required)").waitFor();
    expect(await page.getByLabel("Base currency").inputValue()).toBe("JMD");
    expect(await page.getByLabel("GCT registration number").count()).toBe(0);
    await page.getByRole("button", { name: "Save and continue" }).click();
    await page.getByText("the city is missing").waitFor();
    // Focus moves once the messages are drawn.
    await page.getByLabel("Registered office", { exact: true }).and(page.locator(":focus")).waitFor();
    expect(rpcs("save_company_profile")[0]).toMatchObject({ p_version: null, p_profile: { country: "JM", legal_form: "private_company" } });
    await page.getByRole("button", { name: "Save and continue" }).click();
    await page.getByRole("heading", { name: "Invite your team" }).waitFor();
    expect(rpcs("save_setup_step").at(-1)).toEqual({ p_org: org.org_id, p_step: "invite", p_skipped: false });
  });

  it("uploads a new logo and photo, and a skipped step saved later counts again", async () => {
    // A 2 × 1 PNG.
    const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAEUlEQVR4nGP4z8DwHwQZGAAh9AP9JL6WlQAAAABJRU5ErkJggg==", "base64");
    const { shim, rpcs } = ownerShim("company", {
      get_setup: () => ({
        org: { name: "Northlight", logo_path: "org/old-logo.png" },
        details: {},
        me: { display_name: "Ana", job_title: "", role: "owner" },
        titles: { suggested: ["Founder"], existing: [] },
        setup: { step: "company", completed: false, skipped: ["you"] },
      }),
    });
    let n = 0;
    shim.handlers.set("cloud_upload_asset", (a) => `org/${a.kind}-${++n}.png`);
    shim.handlers.set("cloud_asset_url", (a) => `data:image/png;base64,${png.toString("base64")}#${a.path}`);
    const page = await web.open({ shim });
    await page.getByRole("heading", { name: "Your company" }).waitFor();
    expect(shim.commands("cloud_asset_url").map((c) => c.args)).toEqual([{ path: "org/old-logo.png" }]);
    expect(await page.getByRole("navigation", { name: "Setup steps" }).getByText("You · skipped").count()).toBe(1);
    await page.getByLabel("Choose logo").setInputFiles({ name: "logo.png", mimeType: "image/png", buffer: png });
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("Choose the type of company. It decides which returns and filings apply.").waitFor();
    expect(await page.getByRole("radio", { name: /Sole trader/ }).evaluate((el) => el === document.activeElement)).toBe(true);
    await page.getByRole("radio", { name: /Limited liability company/ }).check();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("heading", { name: "About you" }).waitFor();
    const [logo] = shim.commands("cloud_upload_asset").map((c) => c.args as Record<string, string>);
    expect(logo).toMatchObject({ orgId: org.org_id, kind: "logo" });
    expect(logo.dataUrl.startsWith("data:image/png;base64,")).toBe(true);
    expect(rpcs("update_company")).toEqual([
      { p_org: org.org_id, p_name: "Northlight", p_studio_type: null, p_size: null, p_logo_path: "org/logo-1.png", p_sector: null, p_sector_other: null },
    ]);
    expect(rpcs("set_company_legal_form")).toEqual([{ p_org: org.org_id, p_legal_form: "private_company", p_legal_form_other: null }]);

    expect(await page.getByLabel("Job title").inputValue()).toBe("Founder");
    await page.getByLabel("Choose photo").setInputFiles({ name: "me.png", mimeType: "image/png", buffer: png });
    await page.locator('.company-setup__drop--round img[src^="data:image/jpeg"]').waitFor();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("heading", { name: "Your teams" }).waitFor();
    const photo = shim.commands("cloud_upload_asset").map((c) => c.args as Record<string, string>)[1];
    expect(photo.kind).toBe("photo");
    expect(photo.dataUrl.startsWith("data:image/jpeg;base64,")).toBe(true);
    expect(rpcs("update_my_profile")).toEqual([{ p_org: org.org_id, p_display_name: "Ana", p_job_title: "Founder", p_photo_path: "org/photo-2.png" }]);
    expect(rpcs("save_setup_step").map((a) => [a.p_step, a.p_skipped])).toEqual([["you", false], ["you", false], ["teams", false]]);
    expect(await page.getByRole("navigation", { name: "Setup steps" }).getByText("You · skipped").count()).toBe(0);
  });

  it("a finished set-up reopened at the domain opens there, shows the company's domain, and Finish later closes it untouched", async () => {
    const { shim, rpcs } = ownerShim("done", {
      my_companies: () => [{ ...org, setup_completed: true }],
      get_setup: () => ({
        org: { name: "Northlight" },
        me: { email: "ana@gmail.com", role: "owner" },
        domains: [{ domain: "northlight.test", join_policy: "request", txt_record: "tovel-verify=abc", verified: false }],
        setup: { step: "done", completed: true, skipped: [] },
      }),
    });
    const page = await web.open({ shim });
    await page.locator(".hub__footer", { hasText: "Northlight" }).waitFor();
    expect(await page.getByRole("dialog").count()).toBe(0);
    await withSeam(page, async (s) => s.cloudSession.reopenSetup("domain"));
    await page.getByRole("heading", { name: "Domain & joining" }).waitFor();
    expect(await page.getByLabel("Company email domain").inputValue()).toBe("northlight.test");
    await page.getByText("tovel-verify=abc").waitFor();
    await page.getByRole("button", { name: "Finish later" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    expect(rpcs("save_setup_step")).toEqual([]);
    expect(rpcs("add_domain")).toEqual([]);
  });

  it("every chip card of the chips step shows its icon; one address to invite reads as one person", async () => {
    const { shim } = ownerShim("done", {
      my_companies: () => [{ ...org, setup_completed: true }],
      get_setup: () => ({ org: { name: "Northlight" }, me: { role: "owner" }, defaults: { chips: ["flow", "hr"] }, chips: [], setup: { step: "done", completed: true, skipped: [] } }),
    });
    const page = await web.open({ shim });
    await page.locator(".hub__footer", { hasText: "Northlight" }).waitFor();
    await withSeam(page, async (s) => s.cloudSession.reopenSetup("chips"));
    await page.getByRole("heading", { name: "Choose your chips" }).waitFor();
    const cards = page.locator(".company-setup__chip");
    expect(await cards.count()).toBe(15);
    expect(await cards.evaluateAll((els) => els.filter((el) => !el.querySelector("svg path")).length)).toBe(0);
    await page.getByRole("button", { name: "Finish later" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await withSeam(page, async (s) => s.cloudSession.reopenSetup("invite"));
    await page.getByRole("heading", { name: "Invite your team" }).waitFor();
    await page.getByLabel("Emails").fill("bo@northlight.test");
    await page.getByRole("button", { name: "Invite 1 person" }).waitFor();
  });

  it("an admin who is not the owner invites as Member or Guest, never as Admin", async () => {
    const { shim, rpcs } = ownerShim("invite", { create_invites: () => ({ invited: [], skipped: [] }) }, "admin");
    const page = await web.open({ shim });
    await page.getByRole("heading", { name: "Invite your team" }).waitFor();
    expect(await page.getByRole("radio").count()).toBe(2);
    expect(await page.getByRole("radio", { name: "Admin" }).count()).toBe(0);
    await page.getByRole("radio", { name: "Guest" }).waitFor();
    await page.getByLabel("Emails").fill("maya@northlight.test");
    await page.getByRole("button", { name: /^Invite / }).click();
    await expect.poll(() => rpcs("create_invites").length).toBe(1);
    expect(rpcs("create_invites")[0].p_rows).toEqual([{ email: "maya@northlight.test", role: "member" }]);
  });

  it("invites the pasted addresses with links from the configured sign-up address", async () => {
    const { shim, rpcs } = ownerShim("invite", {
      create_invites: (a) => ({
        invited: (a.p_rows as { email: string; role: string }[]).slice(0, 1).map((r) => ({ ...r, token: "tok/1" })),
        skipped: ["bo@northlight.test"],
      }),
    });
    const page = await web.open({ shim, permissions: ["clipboard-read", "clipboard-write"] });
    await page.getByRole("heading", { name: "Invite your team" }).waitFor();
    expect(await page.getByRole("radio", { name: "Admin" }).count()).toBe(1);
    await page.getByLabel("Emails").fill("Maya@Northlight.test, <bo@northlight.test>; cy@nodot");
    await page.getByText("Check these: cy@nodot").waitFor();
    await page.getByRole("radio", { name: "Admin" }).check();
    await page.getByRole("button", { name: "Invite 2 people" }).click();
    await page.getByText("You've invited 1 person. Links work for 14 days.").waitFor();
    await page.getByText("Already in Northlight: bo@northlight.test").waitFor();
    expect(rpcs("create_invites")[0].p_rows).toEqual([
      { email: "maya@northlight.test", role: "admin" },
      { email: "bo@northlight.test", role: "admin" },
    ]);
    await page.getByRole("button", { name: "Copy link" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("https://join.tovel.test/signup/#/invite?t=tok%2F1");
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("heading", { name: "Northlight is ready" }).waitFor();
  });
});
