// Settings as a person meets it, in a real browser: search, deep links and
// the appearance in a plain browser; behind the bridge stand-in, the panes
// that reach the back end (launch at login, agent access, the company VPN,
// updates, the data folder).
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { BridgeShim, settingsAnswers, type ShimHandler, desktopShellAnswers } from "../harness/bridge-shim";
import { withSeam } from "../harness/browser";
import { signInWithCode, startWebSide, type WebSide } from "../harness/web-page";
import { startFakeTeamServer } from "../harness/fake-team-server";
import { paintShop, startFakeCloud } from "../harness/fake-cloud";

const org = paintShop("member");

let web: WebSide;
beforeAll(async () => {
  // Ana has been through the first run on this device: the hub is not
  // covered by it.
  web = await startWebSide({ storage: { "tovel.onboarded.ana": "1" } });
});
afterAll(async () => {
  await web?.close();
});

function desktopShim(extra: Record<string, ShimHandler> = {}) {
  return new BridgeShim({
    ...desktopShellAnswers(),
    ...settingsAnswers(),
    cloud_session: () => ({ signedIn: true, email: "ana@studio.test", userId: "u-ana" }),
    cloud_rpc: (a) => (a.name === "my_companies" ? [org] : null),
    ...extra,
  });
}

async function openSettings(page: Page) {
  await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
  await page.locator('[data-usage="rail.settings"]').click();
  await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
}

const group = (page: Page, name: string) => page.getByRole("navigation", { name: "Settings" }).getByRole("button", { name, exact: true });
const card = (page: Page, id: string) => page.locator(`[data-setting-id="${id}"]`);

describe("in a plain browser", () => {
  let page: Page;
  beforeAll(async () => {
    page = await web.open({ query: { allChips: "1" } });
    await openSettings(page);
  });

  it("search ranks, finds nothing for nonsense, and a hit points at its setting", async () => {
    const search = page.getByRole("searchbox", { name: "Search settings" });
    await search.fill("dark");
    const hits = page.getByRole("listbox", { name: "Matching settings" }).getByRole("option");
    await hits.first().waitFor();
    expect(await hits.first().textContent()).toContain("Theme");
    expect(await hits.first().textContent()).toContain("Appearance · Light, dark, or follow your device");
    // The group list gives way to the results.
    expect(await page.locator(".set-nav__list").count()).toBe(0);

    await search.fill("  zq ");
    await page.getByText("Nothing in Settings matches “zq”.").waitFor();

    await search.fill("vpn");
    await hits.first().click();
    expect(await search.inputValue()).toBe("");
    await page.getByRole("heading", { name: "Connections", level: 2 }).waitFor();
    await card(page, "studiovpn").and(page.locator(".set-anchor--hit")).waitFor();
    expect(await page.getByText("Engine not available in this preview.").count()).toBe(1);
  });

  it("the route \"info\" opens About and points at This computer; pointing again replays", async () => {
    await withSeam(page, async (s) => s.openTarget({ kind: "core", surface: "settings", route: "info" }));
    await page.getByRole("heading", { name: "About", level: 2 }).waitFor();
    const device = card(page, "device");
    await device.and(page.locator(".set-anchor--hit")).waitFor();
    expect(await device.textContent()).toContain("Hardware details are only available in the desktop app.");
    // In a browser the version command fails: "dev".
    await page.getByText("Tovel dev").first().waitFor();
    // Local chips are not offered without a team-server session.
    expect(await group(page, "Connections").count()).toBe(1);
    expect(
      await withSeam(page, async (s) => {
        s.openTarget({ kind: "core", surface: "settings", route: "localchips" });
        await new Promise((r) => setTimeout(r, 200));
        return document.querySelector(".set-pane__head h2")?.textContent;
      }),
    ).toBe("About");
  });

  it("the background photo swatches preview their photos: Default and Lamp the lamp, None nothing", async () => {
    await group(page, "Appearance").click();
    const preview = (name: string) =>
      page
        .getByRole("button", { name, exact: true })
        .locator(".set-photo__preview")
        .evaluate((e) => getComputedStyle(e).backgroundImage);
    const applied = await page.evaluate(() => {
      const r = getComputedStyle(document.documentElement);
      const dark = document.documentElement.getAttribute("data-theme") !== "light";
      return r.getPropertyValue(dark ? "--bg-photo-dark" : "--bg-photo-light").trim();
    });
    expect(applied).toMatch(/^url\(/);
    for (const name of ["Default", "Lamp"]) expect(await preview(name)).toMatch(/^url\("data:image\/svg\+xml/);
    expect(await preview("None")).toBe("none");
  });

  it("another group opens at its top, not where the last one was scrolled to", async () => {
    const size = page.viewportSize()!;
    await page.setViewportSize({ width: 1000, height: 420 });
    try {
      await group(page, "Privacy & data").click();
      await page.getByRole("heading", { name: "Privacy & data", level: 2 }).waitFor();
      const scrolled = () =>
        page.evaluate(() => {
          let t = document.scrollingElement?.scrollTop ?? 0;
          for (let e = document.querySelector(".settings")?.parentElement; e; e = e.parentElement) t += e.scrollTop;
          return t;
        });
      await page.evaluate(() => {
        for (let e = document.querySelector(".settings")?.parentElement; e; e = e.parentElement) e.scrollTop = e.scrollHeight;
        window.scrollTo(0, document.body.scrollHeight);
      });
      expect(await scrolled()).toBeGreaterThan(0);
      // Chosen from the keyboard, so nothing scrolls the row into view first.
      await page.evaluate(() => document.querySelector<HTMLElement>('[data-group="about"]')?.focus({ preventScroll: true }));
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: "About", level: 2 }).waitFor();
      await expect.poll(scrolled).toBe(0);
    } finally {
      await page.setViewportSize(size);
    }
  });

  it("Restore default appearance turns Liquid Glass off and puts the rest back", async () => {
    await group(page, "Appearance").click();
    const glass = page.getByRole("switch", { name: "Liquid Glass" });
    expect(await glass.isChecked()).toBe(true);
    expect(await page.evaluate(() => document.documentElement.getAttribute("data-glass"))).toBe("liquid");
    await page.getByRole("button", { name: "Dark", exact: true }).click();
    await page.getByRole("button", { name: "Blue" }).click();
    await page.getByRole("button", { name: /Midnight/ }).click();
    await page.getByRole("button", { name: "Increase scale" }).click();
    await page.getByText("Reset to default (100%)").waitFor();
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim())).toBe("#0e1220");
    // In Chromium the lens bends the background.
    expect(await page.evaluate(() => !!document.getElementById("tovel-liquid-glass"))).toBe(true);

    // The tuner loads when asked for and stores only what differs.
    await page.getByRole("button", { name: "Tune the glass" }).click();
    const tuner = page.getByRole("dialog", { name: "Glass tuner" });
    await tuner.getByRole("group", { name: "Bend" }).waitFor();
    await tuner.getByRole("spinbutton", { name: "Blur value", exact: true }).fill("9");
    await expect.poll(() => page.evaluate(() => localStorage.getItem("tovel.metro.liquidGlass.tuning"))).toBe('{"blur":9}');
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--glass-blur").trim())).toBe("9px");
    await tuner.getByRole("button", { name: "Reset" }).click();
    await expect.poll(() => page.evaluate(() => localStorage.getItem("tovel.metro.liquidGlass.tuning"))).toBeNull();
    await tuner.getByRole("button", { name: "Close" }).click();
    await tuner.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Restore default appearance" }).click();
    await expect.poll(() => glass.isChecked()).toBe(false);
    await expect.poll(() => page.evaluate(() => localStorage.getItem("tovel.ui.scale"))).toBeNull();
    const after = await page.evaluate(() => ({
      glass: localStorage.getItem("tovel.metro.liquidGlass"),
      attr: document.documentElement.getAttribute("data-glass"),
      lens: !!document.getElementById("tovel-liquid-glass"),
      theme: localStorage.getItem("tovel.metro.theme"),
      accent: localStorage.getItem("tovel.metro.accent"),
      canvas: localStorage.getItem("tovel.metro.background"),
      bg: getComputedStyle(document.documentElement).getPropertyValue("--bg").trim(),
    }));
    // Follow system: this browser prefers light, so the light charcoal.
    const light = await page.evaluate(() => document.documentElement.getAttribute("data-theme") === "light");
    expect(after).toEqual({ glass: "0", attr: null, lens: false, theme: null, accent: null, canvas: null, bg: light ? "#f4f3f1" : "#111315" });
    expect(await page.getByRole("button", { name: "Follow system" }).getAttribute("aria-pressed")).toBe("true");
    expect(await page.getByText("Tune the glass").count()).toBe(0);
  });

  it("the scale slider wears the accent colour; each font swatch is set in its own face", async () => {
    await group(page, "Appearance").click();
    await page.getByRole("button", { name: "Blue" }).click();
    const looks = await page.evaluate(() => {
      const accent = document.createElement("span");
      accent.style.color = "var(--accent)";
      document.body.append(accent);
      const want = getComputedStyle(accent).color;
      accent.remove();
      const slider = document.querySelector<HTMLInputElement>('input[type="range"][aria-label="Display scale"]')!;
      const swatches = Array.from(document.querySelectorAll<HTMLElement>(".set-font")).map((b) => [b.textContent, getComputedStyle(b).fontFamily.split(",")[0]]);
      return { want, slider: getComputedStyle(slider).accentColor, swatches };
    });
    expect(looks.slider).toBe(looks.want);
    expect(looks.swatches).toEqual([
      ["AgSegoe UI", '"Segoe UI"'],
      ["AgSpace Grotesk", '"Space Grotesk"'],
      ["AgBricolage", '"Bricolage Grotesque"'],
      ["AgSystem", "system-ui"],
      ["AgJetBrains Mono", '"JetBrains Mono"'],
    ]);
    // The shipped faces are drawn, not stood in for.
    await expect
      .poll(() => page.evaluate(() => ["Space Grotesk", "Bricolage Grotesque", "JetBrains Mono"].map((f) => document.fonts.check(`12px "${f}"`, "Ag"))))
      .toEqual([true, true, true]);
    await page.getByRole("button", { name: "Restore default appearance" }).click();
  });

  it("a chip's switch mutes its bell and badge", async () => {
    await withSeam(page, async (s) => {
      s.chipRegistry.set([
        { id: "flow", label: "Flow", manifestLabel: "Lists & docs", View: () => null },
        { id: "people", label: "People", roleGated: true, View: () => null },
        { id: "bag", label: "Bag", View: () => null },
      ]);
      s.enabledModules.set(new Set(["flow", "people"]));
    });
    await group(page, "Notifications").click();
    const pane = card(page, "chipnotifications");
    // The pane shows once its code is in; role-gated and not enabled chips
    // have no switch.
    await pane.waitFor();
    expect(await pane.getByRole("switch").count()).toBe(1);
    const flow = pane.getByRole("switch", { name: "Lists & docs" });
    expect(await flow.isChecked()).toBe(true);
    await flow.focus();
    await page.keyboard.press("Space");
    await pane.getByText("Muted — no bell or badge").waitFor();
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem("tovel.notifications.muted") ?? "[]"))).toEqual(["flow"]);
  });

  it("the narrow layout lists the groups with their summaries and goes back", async () => {
    const context = await web.browser.newContext({ viewport: { width: 520, height: 800 } });
    const narrow = await web.open({ query: { allChips: "1" }, context });
    await narrow.locator(".os-tabbar__item", { hasText: "More" }).click();
    await narrow.locator(".os-sheet__item", { hasText: "Settings" }).click();
    const list = narrow.getByRole("list", { name: "Settings groups" });
    await list.waitFor();
    expect(await list.getByRole("button").count()).toBe(7);
    await list.getByRole("button", { name: /Privacy & data/ }).click();
    await narrow.getByRole("heading", { name: "Privacy & data", level: 2 }).waitFor();
    await narrow.locator('[data-usage="settings.back"]').click();
    await list.waitFor();
    await context.close();
  });
});

describe("signed in to the cloud in a plain browser", () => {
  it("the Trash, a request waiting for confirmation and the assistants read and send what the cloud expects", async () => {
    const day = 86400_000;
    const cloud = await startFakeCloud();
    let requests = [
      { id: "r1", action: "company.bk_attachment_delete", payload: { fileName: "scan.pdf", docType: "credit_note", docId: "D7" }, mine: false, requestedBy: "Bo" },
      { id: "r2", action: "company.other", reason: "Close March", mine: true },
    ];
    cloud.rpc.set("my_companies", () => ({ body: [org] }));
    cloud.rpc.set("set_active_org", () => ({ body: null }));
    cloud.rpc.set("get_app_appearance", () => ({ body: { backgrounds: [], revision: 1, company: { mode: "colour", light: "#e8f0ff", dark: "#101a2e", revision: 1 } } }));
    cloud.rpc.set("chip_trash", () => ({
      body: {
        items: [
          { pluginId: "flow", what: "record", collection: "docs", id: "d1", title: "Brief", purgeAt: new Date(Date.now() + 1.5 * day).toISOString() },
          { pluginId: "vault", what: "file", collection: "files", id: "f1", title: "hero.png", purgeAt: new Date(Date.now() - day).toISOString() },
        ],
        trashDays: 30,
      },
    }));
    cloud.rpc.set("company_requests", () => ({ body: { items: requests, canConfirm: true } }));
    cloud.rpc.set("company_request_decide", () => {
      requests = requests.filter((r) => r.id !== "r1");
      return { body: null };
    });
    cloud.rpc.set("agent_settings", () => ({ body: { enabled: true, writesEnabled: false, connectorUrl: "https://mcp.tovel.test/ana", canManage: false, product: null } }));
    let apps = [{ clientId: "c1", app: "claude", company: null, lastUsed: null }];
    cloud.rpc.set("agent_my_apps", () => ({ body: apps }));
    cloud.rpc.set("agent_my_app_revoke", () => {
      apps = [];
      return { body: null };
    });
    try {
      const page = await web.open({ query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
      await page.getByLabel("Work email").fill("ana@studio.test");
      await page.getByRole("button", { name: "Email me a code" }).click();
      await page.getByLabel("Code").fill("123 456");
      await page.getByRole("button", { name: "Sign in", exact: true }).click();
      await openSettings(page);
      // The company's own colour is the default background.
      await expect.poll(() => page.evaluate(() => document.documentElement.getAttribute("data-photo"))).toBe("colour");
      expect(cloud.requests("POST", "/rest/v1/rpc/get_app_appearance")[0].json).toEqual({ p_org: org.org_id });
      await page.getByRole("button", { name: "Company colour" }).waitFor();
      await group(page, "Privacy & data").click();
      const trash = card(page, "trash");
      await trash.getByText("Brief · flow · record · erased in 2 days").waitFor();
      await trash.getByText("hero.png · vault · file · erased today").waitFor();
      await trash.getByText(/files for 90 days/).waitFor();
      await page.getByText("Remove “scan.pdf” from credit note D7 · asked by Bo").waitFor();
      // One's own request can only be withdrawn.
      const own = page.locator(".set-row", { hasText: "Close March · asked by you" });
      expect(await own.getByRole("button").allTextContents()).toEqual(["Cancel request"]);
      await page.getByRole("button", { name: "Confirm" }).click();
      await page.getByText("Close March · asked by you").waitFor();
      await expect.poll(() => page.getByText(/scan\.pdf/).count()).toBe(0);
      await expect.poll(() => cloud.requests("POST", "/rest/v1/rpc/company_request_decide").map((r) => r.json)).toEqual([
        { p_org: org.org_id, p_id: "r1", p_decision: "confirm", p_comment: null },
      ]);
      expect(cloud.requests("POST", "/rest/v1/rpc/chip_trash")[0].json).toEqual({ p_org: org.org_id, p_plugin: null });

      await group(page, "AI assistants").click();
      const connect = card(page, "connectai");
      await connect.getByText("Allowed · read only").waitFor();
      expect(await connect.getByRole("textbox", { name: "Connector address" }).inputValue()).toBe("https://mcp.tovel.test/ana");
      await connect.getByRole("tab", { name: "ChatGPT" }).click();
      await connect.getByText(/Apps & Connectors › Advanced/).waitFor();
      const mine = card(page, "aiapps");
      await mine.getByText("No company picked · last used never").waitFor();
      await mine.getByRole("button", { name: "Disconnect" }).click();
      await mine.getByText("Disconnect claude? It stops at once and would have to ask you to sign in again.").waitFor();
      await mine.getByRole("button", { name: "Disconnect" }).click();
      await mine.getByText("No assistants connected yet").waitFor();
      // The assistant's own list carries no company.
      await expect.poll(() => cloud.requests("POST", "/rest/v1/rpc/agent_my_app_revoke").map((r) => r.json)).toEqual([{ p_client: "c1" }]);
      expect(cloud.requests("POST", "/rest/v1/rpc/agent_my_apps")[0].json).toEqual({});
      await page.close();
    } finally {
      await cloud.close();
    }
  });
});

describe("the cloud-backed panes on their error paths", () => {
  it("a Trash, assistant setting or assistant list that fails says so in the card; a failed restore names the item; a failed request list hides its card", async () => {
    const cloud = await startFakeCloud();
    const refuse = (message: string) => () => ({ status: 400, body: { code: "P0001", message } });
    cloud.rpc.set("my_companies", () => ({ body: [org] }));
    cloud.rpc.set("set_active_org", () => ({ body: null }));
    let trashFails = true;
    cloud.rpc.set("chip_trash", () =>
      trashFails
        ? { status: 500, body: { message: "trash offline" } }
        : { body: { items: [{ pluginId: "flow", what: "record", collection: "docs", id: "d1", title: "Brief", purgeAt: new Date(Date.now() + 86400_000).toISOString() }], trashDays: 30 } },
    );
    cloud.rpc.set("chip_trash_restore", refuse("record is locked"));
    cloud.rpc.set("company_requests", refuse("requests offline"));
    let settingsFail = true;
    cloud.rpc.set("agent_settings", () => (settingsFail ? { status: 500, body: { message: "down" } } : { body: { enabled: false, canManage: false } }));
    cloud.rpc.set("agent_my_apps", refuse("apps offline"));
    try {
      const page = await web.open({ query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
      await signInWithCode(page);
      await openSettings(page);
      await group(page, "Privacy & data").click();
      const trash = card(page, "trash");
      await trash.getByText("Couldn't load the Trash. Try again in a moment.").waitFor();
      expect(await page.getByText("Waiting for confirmation").count()).toBe(0);
      // Shown again, the card asks again.
      trashFails = false;
      await group(page, "About").click();
      await group(page, "Privacy & data").click();
      await trash.getByText(/^Brief · flow · record · erased in/).waitFor();
      await trash.getByRole("button", { name: "Restore" }).click();
      await trash.getByText("Couldn't restore Brief. Try again.").waitFor();
      expect(await trash.getByRole("button", { name: "Restore" }).isEnabled()).toBe(true);

      await group(page, "AI assistants").click();
      const connect = card(page, "connectai");
      await connect.getByText("Couldn't check", { exact: true }).waitFor();
      await connect.getByText("We couldn't check your company's setting.").waitFor();
      settingsFail = false;
      await connect.getByRole("button", { name: "Try again" }).click();
      await connect.getByText("AI assistants are off for your company. Ask a company admin to allow them.").waitFor();
      await card(page, "aiapps").getByText("Couldn't load your connected assistants. Try again in a moment.").waitFor();
      await page.close();
    } finally {
      await cloud.close();
    }
  });
});

describe("the connections on their error paths", () => {
  it("a refused pairing, unpairing, agent-access switch and side-load each say so in their card and leave it usable", async () => {
    const team = await startFakeTeamServer({ users: [] });
    team.tokens.set("tok-ana", "ana");
    team.routes.push((r) => {
      if (r.path === "/v1/me/can-sideload") return { body: { canSideload: true } };
      if (r.path === "/v1/auth/pair/list") return { body: { integrations: ["maya"] } };
      if (r.path === "/v1/auth/pair/start") return { status: 503, body: { error: "pairing is paused" } };
      if (r.path === "/v1/auth/pair/unpair") return { status: 500, body: { error: "unpair failed on the server" } };
      return undefined;
    });
    const shim = desktopShim({
      cloud_session: () => ({ signedIn: false }),
      get_plugins_state: () => [],
      agent_mcp_status: () => ({ enabled: false, listening: false, signedIn: true, port: null, discoveryFile: "/run/user/1000/tovel/mcp.json" }),
      agent_mcp_set_enabled: () => {
        throw "the agent port is in use";
      },
      sideload_plugin: () => {
        throw "not a chip package";
      },
    });
    try {
      const page = await web.open({ shim, query: { _tvServer: team.url, _tvToken: "tok-ana", _tvUser: "ana" } });
      await openSettings(page);
      await group(page, "Connections").click();
      const unreal = page.getByRole("group", { name: "Unreal Engine" });
      await unreal.getByRole("button", { name: "Pair" }).click();
      await unreal.getByText(/^Couldn’t start pairing: .*pairing is paused/).waitFor();
      expect(await unreal.getByRole("button", { name: "Pair" }).isEnabled()).toBe(true);
      const maya = page.getByRole("group", { name: "Maya" });
      await maya.getByRole("button", { name: "Unpair" }).click();
      await maya.getByText(/^Couldn’t unpair: .*unpair failed on the server/).waitFor();
      expect(await maya.getByText("Paired", { exact: true }).count()).toBe(1);

      const agent = card(page, "agentaccess");
      await agent.getByRole("button", { name: "Turn on" }).click();
      await agent.getByText("the agent port is in use").waitFor();
      expect(await agent.getByRole("button", { name: "Turn on" }).isEnabled()).toBe(true);

      const local = card(page, "localchips");
      await local.locator('input[type="file"]').setInputFiles({ name: "brushes.chip", mimeType: "application/octet-stream", buffer: Buffer.from("PK") });
      await local.getByText("Couldn’t add that chip: not a chip package").waitFor();
      expect(await local.getByRole("button", { name: "Add a local chip…" }).isEnabled()).toBe(true);
      await page.close();
    } finally {
      await team.close();
    }
  });
});

describe("switching cloud companies with Settings open", () => {
  it("the Trash and the company's assistant setting are the new company's", async () => {
    const cloud = await startFakeCloud();
    const other = { ...org, org_id: "5b1f7a2e-0c44-4d7e-9a51-2f6c8e9d3b10", name: "Ink Works", slug: "ink" };
    cloud.rpc.set("my_companies", () => ({ body: [org] }));
    cloud.rpc.set("set_active_org", () => ({ body: null }));
    const purgeAt = new Date(Date.now() + 86400_000).toISOString();
    cloud.rpc.set("chip_trash", (a) => ({
      body: { items: [{ pluginId: "flow", what: "record", collection: "docs", id: "d1", title: a.p_org === other.org_id ? "Ink notes" : "Brief", purgeAt }], trashDays: 30 },
    }));
    cloud.rpc.set("company_requests", () => ({ body: { items: [], canConfirm: false } }));
    cloud.rpc.set("agent_settings", (a) => ({ body: { enabled: a.p_org === other.org_id, writesEnabled: false, connectorUrl: "https://mcp.tovel.test/x", canManage: false } }));
    cloud.rpc.set("agent_my_apps", () => ({ body: [] }));
    try {
      const page = await web.open({ query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
      await withSeam(page, async (s) => s.cloudSession.verifyCode("ana@studio.test", "123456"));
      await openSettings(page);
      await group(page, "Privacy & data").click();
      const trash = card(page, "trash");
      await trash.getByText(/^Brief · flow/).waitFor();
      await group(page, "AI assistants").click();
      await card(page, "connectai").getByText("Off for your company").first().waitFor();
      await group(page, "Privacy & data").click();
      cloud.rpc.set("my_companies", () => ({ body: [org, other] }));
      await withSeam(
        page,
        async (s, id: string) => {
          await s.cloudSession.refreshCompanies();
          await s.cloudSession.selectCompany(id);
        },
        other.org_id,
      );
      await trash.getByText(/^Ink notes · flow/).waitFor();
      expect(await trash.getByText(/^Brief/).count()).toBe(0);
      await group(page, "AI assistants").click();
      await card(page, "connectai").getByText("Allowed · read only").first().waitFor();
      // Back to the first company with the assistants pane open.
      await withSeam(page, async (s, id: string) => s.cloudSession.selectCompany(id), org.org_id);
      await card(page, "connectai").getByText("Off for your company").first().waitFor();
      await page.close();
    } finally {
      await cloud.close();
    }
  });
});

describe("in the desktop program", () => {
  it("Launch at login sends the whole settings record; a refusal leaves the switch as the store holds it", async () => {
    let fail = false;
    const shim = desktopShim({
      update_settings: (a) => {
        if (fail) throw new Error("settings.json: disk full");
        return a.settings;
      },
    });
    const page = await web.open({ shim });
    await openSettings(page);
    await group(page, "General").click();
    const launch = page.getByRole("switch", { name: "Launch at login" });
    await expect.poll(() => shim.commands("get_settings").length).toBeGreaterThan(0);
    const flip = () => page.locator("label.kit-switch", { has: launch }).click();
    await flip();
    await expect.poll(() => launch.isChecked()).toBe(true);
    expect(shim.commands("update_settings").map((c) => c.args)).toEqual([
      { settings: { launchAtLogin: true, serverUrl: "http://studio.test", cloudUrl: "", cloudPublishableKey: "" } },
    ]);
    fail = true;
    await flip();
    await expect.poll(() => shim.commands("update_settings").length).toBe(2);
    expect(await launch.isChecked()).toBe(true);
    // Chips may open in a window of their own here.
    await page.getByRole("button", { name: "New window" }).click();
    expect(await page.evaluate(() => localStorage.getItem("tovel.chips.openIn"))).toBe("window");
    await page.getByText("Each chip opens in its own window.").waitFor();
    await page.close();
  });

  it("Agent access reads its port and copies the connection text", async () => {
    let enabled = false;
    const status = () => ({ enabled, listening: enabled, signedIn: true, port: 47123, session: "cloud", discoveryFile: "/home/ana/.tovel/agent.json" });
    const shim = desktopShim({
      agent_mcp_status: status,
      agent_mcp_set_enabled: (a) => {
        enabled = a.enabled === true;
        return status();
      },
      agent_mcp_connection_json: () => '{"mcpServers":{}}',
    });
    const page = await web.open({ shim });
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await openSettings(page);
    await group(page, "Connections").click();
    const agent = card(page, "agentaccess");
    await agent.getByText("Off", { exact: true }).waitFor();
    await agent.getByRole("button", { name: "Turn on" }).click();
    await agent.getByText("Listening on 127.0.0.1:47123").waitFor();
    expect(shim.commands("agent_mcp_set_enabled").map((c) => c.args)).toEqual([{ enabled: true }]);
    await agent.getByText("/home/ana/.tovel/agent.json").waitFor();
    await agent.getByRole("button", { name: "Copy .mcp.json" }).click();
    await agent.getByRole("button", { name: "Copied ✓" }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('{"mcpServers":{}}');
    await page.close();
  });

  it("a VPN import with two ignored settings lists both, and the new view shows", async () => {
    const view = {
      configured: true,
      active: true,
      enabled: true,
      restartRequired: false,
      summary: { endpoint: "vpn.studio.test:51820", serverKeyFingerprint: "ab12cd", addresses: ["10.8.0.7/32"], allowedIPs: ["10.8.0.0/24", "10.9.0.0/24"], hasPresharedKey: true },
      status: { state: "connected", error: null, peer: { handshakeAgeSec: 42, rxBytes: 1536, txBytes: 3 * 1024 * 1024 } },
    };
    const shim = desktopShim({
      net_import_conf: () => ({ summary: view.summary, warnings: ["DNS is not used", "Table is not used"], view }),
    });
    // The gateway probe answers as the local gateway would.
    const page = await web.open({ shim });
    await page.route("http://gateway-probe.tovel.invalid/", (r) => r.fulfill({ status: 204 }));
    await openSettings(page);
    await group(page, "Connections").click();
    const vpn = card(page, "studiovpn");
    await vpn.getByRole("checkbox", { name: /Delete the file after importing/ }).uncheck();
    await vpn.getByRole("button", { name: "Import VPN config…" }).click();
    await vpn.getByText("Imported. Ignored from the file: DNS is not used; Table is not used.").waitFor();
    expect(shim.commands("net_import_conf").map((c) => c.args)).toEqual([{ deleteFile: false }]);
    await vpn.getByText("Connected", { exact: true }).waitFor();
    const facts = await vpn.locator(".set-facts").textContent();
    expect(facts).toContain("10.9.0.0/24");
    expect(facts).toContain("ab12cd…");
    expect(facts).toContain("42s ago");
    expect(facts).toContain("2 KB in · 3.0 MB out");
    await page.close();
  });

  it("Check now answered with nothing is up to date; Show opens the data folder", async () => {
    const shim = desktopShim({
      app_update_check: () => null,
      data_folder: () => "/home/ana/.local/share/tovel",
      open_path: () => null,
      get_device_profile: () => ({
        hostname: "ana-box",
        os: "Debian 12",
        cpu: { name: "Ryzen 7", coresPhysical: 8 },
        memory: { modules: [{ capacityBytes: 0 }, {}], totalBytes: 32 * 1024 ** 3 },
        gpus: [{ isReal: true, name: "RTX 4070", vendor: "nvidia", vramBytes: 12 * 1024 ** 3, driverVersion: "550.1" }],
        network: [{ kind: "wifi", name: "wlan0", mac: "aa:bb:cc:dd:ee:ff" }],
      }),
    });
    const page = await web.open({ shim });
    await openSettings(page);
    await group(page, "About").click();
    const updates = card(page, "updates");
    await updates.getByText("Tovel 0.3.4").waitFor();
    await updates.getByText("The app updates itself. Last checked never.").waitFor();
    await updates.getByRole("button", { name: "Check now" }).click();
    await updates.getByText("You’re up to date. Last checked just now.").waitFor();

    const device = card(page, "device");
    const text = await device.locator(".set-facts").textContent();
    expect(text).toContain("8 cores · ? threads");
    // No module reports a capacity: the total stands in.
    expect(text).toContain("32 GB");
    expect(text).toContain("NVIDIA · 12 GB · driver 550.1");
    expect(text).toContain("Wi-Fi");

    await group(page, "Privacy & data").click();
    await card(page, "datafolder").getByRole("button", { name: "Show" }).click();
    await expect.poll(() => shim.commands("open_path").length).toBe(1);
    const order = shim.commands().filter((c) => c.cmd === "data_folder" || c.cmd === "open_path");
    expect(order.map((c) => [c.cmd, c.args])).toEqual([
      ["data_folder", {}],
      ["open_path", { path: "/home/ana/.local/share/tovel" }],
    ]);
    // The removal card names what is true on this system.
    await page.getByRole("button", { name: "Remove Tovel data from this PC…" }).click();
    const dialog = page.getByRole("dialog", { name: "Remove Tovel data from this PC?" });
    await dialog.getByText(/system key store/).waitFor();
    expect(await dialog.getByText(/Windows|Credential Manager/).count()).toBe(0);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await page.close();
  });

  it("a check that cannot run says so in words: a stand-in cloud's updates are off, a feed that does not answer is named as such", async () => {
    const feed = "/storage/v1/object/public/downloads/updates/stable/linux-x86_64/latest.json";
    let failure = `update endpoint must use https: http://127.0.0.1:41234${feed}`;
    const shim = desktopShim({
      app_update_check: () => {
        throw failure;
      },
    });
    const page = await web.open({ shim });
    await openSettings(page);
    await group(page, "About").click();
    const updates = card(page, "updates");
    await updates.getByRole("button", { name: "Check now" }).click();
    await updates.getByText("Updates are off: this copy of Tovel talks to a stand-in cloud on this computer, which offers no updates.").waitFor();
    failure = "update check failed: error sending request: connection refused";
    await updates.getByRole("button", { name: "Check now" }).click();
    await updates.getByText("Couldn’t check for updates: the update server didn’t answer. Check your connection and try again.").waitFor();
    const text = await updates.innerText();
    expect(text).not.toMatch(/127\.0\.0\.1|https:|update check failed|latest\.json/);
    await page.close();
  });

  it("removing the device's data keeps the dialog up with the quitting text", async () => {
    const shim = desktopShim({
      local_data_remove_device: () => ({ removed: ["settings.json"], failed: [] }),
      cloud_sign_out: () => ({ signedIn: false }),
      local_data_sign_out_wipe: () => null,
    });
    const page = await web.open({ shim });
    await openSettings(page);
    await group(page, "Privacy & data").click();
    await page.getByRole("button", { name: "Remove Tovel data from this PC…" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Remove data" }).click();
    await page.getByText("Removed. Tovel is quitting…").waitFor();
    expect(shim.commands("local_data_remove_device").map((c) => c.args)).toEqual([{ trashApp: true }]);
    expect(await page.getByRole("heading", { name: "Sign in" }).count()).toBe(0);
    await page.close();
  });

  it("a paired tool is judged at each refresh: connected turns stale once its device has gone quiet", async () => {
    const team = await startFakeTeamServer({ users: [] });
    team.tokens.set("tok-ana", "ana");
    const seen = Date.now();
    team.routes.push((r) => {
      if (r.path === "/v1/me/can-sideload") return { body: { canSideload: false } };
      if (r.path === "/v1/auth/pair/list") {
        return { body: { integrations: ["maya"], devices: [{ integration: "maya", sessionId: "s1", deviceName: "studio-pc", lastSeenAt: seen, createdAt: seen }] } };
      }
      return undefined;
    });
    const context = await web.browser.newContext({ storageState: web.storageState() });
    await context.clock.install();
    try {
      const shim = desktopShim({ cloud_session: () => ({ signedIn: false }) });
      const page = await web.open({ context, shim, query: { _tvServer: team.url, _tvToken: "tok-ana", _tvUser: "ana" } });
      await openSettings(page);
      await group(page, "Connections").click();
      const maya = page.getByRole("group", { name: "Maya" });
      await maya.getByText("Paired — connected").waitFor();
      const reads = team.requests("GET", "/v1/auth/pair/list").length;
      await page.clock.fastForward("10:00");
      await expect.poll(() => team.requests("GET", "/v1/auth/pair/list").length).toBeGreaterThan(reads);
      await maya.getByText("Paired — not connected · last seen 10 min ago").waitFor();
      expect(await maya.locator(".set-dot--amber").count()).toBe(1);
    } finally {
      await context.close();
      await team.close();
    }
  });

  it("with a team-server session: paired tools by state, a pairing code's countdown, and local chips", async () => {
    const team = await startFakeTeamServer({ users: [] });
    team.tokens.set("tok-ana", "ana");
    const now = Date.now();
    team.routes.push((r) => {
      if (r.path === "/v1/me/can-sideload") return { body: { canSideload: true } };
      if (r.path === "/v1/auth/pair/list") {
        return {
          body: {
            integrations: ["maya", "substance-painter"],
            devices: [
              { integration: "maya", sessionId: "s1", deviceName: "studio-pc", lastSeenAt: now - 12 * 60_000, createdAt: now - 86400_000 },
              { integration: "maya", sessionId: "s2", lastSeenAt: now - 40 * 60_000, createdAt: now - 86400_000 },
            ],
          },
        };
      }
      if (r.path === "/v1/auth/pair/start") return { body: { code: "482913", expiresAt: Date.now() + 61_200 } };
      return undefined;
    });
    const shim = desktopShim({
      cloud_session: () => ({ signedIn: false }),
      get_plugins_state: () => [
        { id: "brushes", version: "1.2.0", status: "ok", reason: null, manifest: { label: "Brushes", icon: "wand" }, sideload: true },
        { id: "broken", version: "0.1.0", status: "incompatible", reason: "needs engine 0.30", manifest: null, sideload: true },
        { id: "vault", version: "2.0.0", status: "ok", manifest: { label: "Vault" }, sideload: false },
      ],
      get_modules_state: () => ({ active: [], source: "local", updatedAt: 0 }),
      set_active_modules: () => ({ active: [], source: "local", updatedAt: 0 }),
    });
    try {
      const page = await web.open({ shim, query: { _tvServer: team.url, _tvToken: "tok-ana", _tvUser: "ana" } });
      await openSettings(page);
      await group(page, "Connections").click();
      const maya = page.getByRole("group", { name: "Maya" });
      await maya.getByText("Paired — not connected · last seen 12 min ago").waitFor();
      expect(await maya.locator(".set-dot--amber").count()).toBe(1);
      await maya.getByText(/hasn’t talked to the server in the last few minutes/).waitFor();
      expect(await maya.getByText("Unnamed device").count()).toBe(1);
      const unreal = page.getByRole("group", { name: "Unreal Engine" });
      await unreal.getByText("Not paired").waitFor();
      await unreal.getByRole("button", { name: "Pair" }).click();
      await unreal.getByLabel("Pairing code 4 8 2 9 1 3").waitFor();
      await unreal.getByText(/^Expires in 1:0\d$/).waitFor();
      expect(team.requests("POST", "/v1/auth/pair/start").map((r) => r.json)).toEqual([{ integration: "unreal" }]);
      expect(await page.getByRole("group", { name: "Marmoset Toolbag" }).getByText("Coming soon").count()).toBe(1);

      const local = card(page, "localchips");
      await local.getByText("Brushes").waitFor();
      expect(await local.getByText("needs engine 0.30").count()).toBe(1);
      expect(await local.getByText("Vault").count()).toBe(0);
      const use = local.getByRole("switch", { name: "Use Brushes" });
      expect(await use.isChecked()).toBe(false);
      await use.focus();
      await page.keyboard.press("Space");
      await expect.poll(() => page.evaluate(() => localStorage.getItem("tovel.sideload.enabled"))).toBe('["brushes"]');
      await expect.poll(() => shim.commands("set_active_modules").length).toBeGreaterThan(0);
      // No switch for a chip that cannot run.
      expect(await local.getByRole("switch").count()).toBe(1);

      // On a team server the records are the company server's, not the cloud's.
      await group(page, "Privacy & data").click();
      await card(page, "yourdata").getByText(/^Your company's records are kept on your company server\. /).waitFor();
      await page.getByRole("button", { name: "Remove Tovel data from this PC…" }).click();
      await page.getByRole("dialog").getByText(/Your company's records stay safe on your company server\.$/).waitFor();
      expect(await page.getByText(/Tovel Cloud/).count()).toBe(0);
      await page.close();
    } finally {
      await team.close();
    }
  });
});
