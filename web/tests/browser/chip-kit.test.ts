// A chip built only from the SDK's UI kit, in a real browser: its dialogs,
// menu and mention field behave for a person, the block editor arrives only
// when first shown, and files dropped on the window reach the chip's
// handler in the desktop program (behind the bridge stand-in) but nothing
// is subscribed in a plain page. Chips also get one review object, whose
// notes stay in the browser when there is no team server.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BridgeShim, desktopShellAnswers } from "../harness/bridge-shim";
import { startFakeTeamServer, type FakeTeamServer } from "../harness/fake-team-server";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
let team: FakeTeamServer;
beforeAll(async () => {
  // Ana has been through the first run on this device: the hub is not
  // covered by it.
  web = await startWebSide({ storage: { "tovel.onboarded.ana": "1" } });
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  team = await startFakeTeamServer({ users: [{ username: "ana", password: "secret1" }] });
  team.tokens.set("t", "ana");
});
afterEach(async () => {
  await team.close();
});

// Pinned by default, so it shows in the rail.
const chip = `data:text/javascript,${encodeURIComponent(`
const { react: R, ui, caps } = window.TovelSDK;
const h = R.createElement;
function Detail() {
  const [open, setOpen] = R.useState(false);
  const [editor, setEditor] = R.useState(false);
  const [panel, setPanel] = R.useState(false);
  const [text, setText] = R.useState("");
  const [drops, setDrops] = R.useState([]);
  R.useEffect(() => caps.files.onFileDrop((paths) => setDrops((d) => [...d, paths.join("|")])), []);
  return h("div", null,
    h(ui.PageHeader, { eyebrow: "KIT", title: "Kit chip" }),
    h(ui.PrimaryPill, { onPress: () => setOpen(true) }, "Open dialog"),
    h(ui.Dialog, { isOpen: open, onOpenChange: setOpen, title: "Kit dialog", isDismissable: true },
      ({ close }) => h(ui.Button, { onPress: close }, "Done")),
    h("button", { type: "button", onClick: () => setPanel(true) }, "Open panel"),
    h(ui.Dialog, { isNonModal: true, isOpen: panel, onOpenChange: setPanel, "aria-label": "Panel" },
      h("button", { type: "button" }, "First"), h("button", { type: "button" }, "Second")),
    h(ui.MenuButton, { label: "Actions", onAction: (k) => setText("picked " + k) },
      h(ui.MenuItem, { id: "copy" }, "Copy"), h(ui.MenuItem, { id: "move" }, "Move")),
    h(ui.MentionTextarea, { "aria-label": "Comment", value: text, onChange: setText,
      members: [{ id: "ana.k", name: "Ana Kovač" }, { id: "bo", name: "Bo Lind" }] }),
    h("output", { "aria-label": "comment text" }, text),
    h("ul", { "aria-label": "drops" }, drops.map((d) => h("li", { key: d }, d))),
    h(ui.SoftPill, { onPress: () => setEditor(true) }, "Write"),
    editor ? h(ui.RichEditor, { initialHtml: "<p>first words</p>" }) : null);
}
export default { Detail };
`)}`;

function shimWithChip() {
  return new BridgeShim({
    ...desktopShellAnswers(),
    plugins_list_installed: () => [
      { id: "hr", version: "1.0.0", status: "ok", uiUrl: chip, manifest: { id: "hr", label: "Kit", surfaces: { tile: { label: "Kit" } } } },
    ],
    get_modules_state: () => ({ active: ["hr"] }),
  });
}

async function openKit(page: Page) {
  await page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: "Kit" }).click();
  await page.getByRole("heading", { name: "Kit chip" }).waitFor();
}

describe("a chip built from the kit", () => {
  it("dialog, menu and mentions work by keyboard and pointer; the block editor loads on first use", async () => {
    const shim = shimWithChip();
    const page = await web.open({ shim, query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    const scripts: string[] = [];
    page.on("request", (r) => scripts.push(r.url()));
    await openKit(page);
    expect(scripts.some((u) => u.includes("rich-editor-impl"))).toBe(false);

    await page.getByRole("button", { name: "Open dialog" }).click();
    await page.getByRole("dialog", { name: "Kit dialog" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Kit dialog" }).waitFor({ state: "detached" });

    // The non-modal dialog keeps Tab inside itself and gives focus back.
    await page.getByRole("button", { name: "Open panel" }).click();
    const focused = () => page.evaluate(() => document.activeElement?.textContent ?? "");
    await page.getByRole("dialog", { name: "Panel" }).waitFor();
    expect(await focused()).toBe("First");
    await page.keyboard.press("Tab");
    expect(await focused()).toBe("Second");
    await page.keyboard.press("Tab");
    expect(await focused()).toBe("First");
    await page.keyboard.press("Shift+Tab");
    expect(await focused()).toBe("Second");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Panel" }).waitFor({ state: "detached" });
    expect(await focused()).toBe("Open panel");

    await page.getByRole("button", { name: "Actions" }).click();
    await page.getByRole("menuitem", { name: "Move" }).click();
    expect(await page.getByLabel("comment text").textContent()).toBe("picked move");

    const comment = page.getByLabel("Comment", { exact: true });
    await comment.fill("");
    await comment.pressSequentially("hi @lin");
    await page.getByRole("option", { name: /Bo Lind/ }).waitFor();
    await page.keyboard.press("Enter");
    expect(await page.getByLabel("comment text").textContent()).toBe("hi @bo ");

    await page.getByRole("button", { name: "Write" }).click();
    await page.locator('[data-rich-editor="ready"]').getByText("first words").waitFor();
    expect(scripts.some((u) => u.includes("rich-editor-impl"))).toBe(true);
  });

  it("files dropped on the window reach the chip as their paths", async () => {
    const shim = shimWithChip();
    const page = await web.open({ shim, query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    await openKit(page);
    const listens = () => shim.calls.filter((c) => c.cmd === "plugin:event|listen" && c.args?.event === "tovel://drag-drop");
    await expect.poll(() => listens().length).toBe(1);
    await shim.emit(page, "tovel://drag-drop", { type: "drop", paths: [], position: { x: 0, y: 0 } });
    await shim.emit(page, "tovel://drag-drop", { type: "drop", paths: ["/home/ana/a.png", "/home/ana/b c.exr"], position: { x: 5, y: 9 } });
    await page.getByLabel("drops").getByText("/home/ana/a.png|/home/ana/b c.exr").waitFor();
    expect(await page.getByLabel("drops").locator("li").count()).toBe(1);
  });
});

describe("chip entries", () => {
  it("an entry pinned by default opens its chip inline at the entry's route", async () => {
    const spaces = `data:text/javascript,${encodeURIComponent(
      `const { react } = window.TovelSDK; export default { Detail: ({ route }) => react.createElement("p", null, "spaces at " + (route || "start")) };`,
    )}`;
    const shim = shimWithChip();
    shim.handlers.set("plugins_list_installed", () => [
      {
        id: "flow",
        version: "1.0.0",
        status: "ok",
        uiUrl: spaces,
        manifest: {
          id: "flow",
          label: "Spaces",
          surfaces: { tile: { label: "Spaces" }, entries: [{ id: "docs", label: "Docs", route: "docs" }, { id: "dashboards", label: "Dashboards", route: "dash" }] },
        },
      },
    ]);
    shim.handlers.set("get_modules_state", () => ({ active: ["flow"] }));
    const page = await web.open({ shim, query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    const rail = page.getByRole("navigation", { name: "Main navigation" });
    await rail.getByRole("button", { name: "Dashboards" }).click();
    await page.getByText("spaces at dash").waitFor();
    expect(await page.locator(".studio-header__title").textContent()).toBe("Dashboards");
    await rail.getByRole("button", { name: "Spaces" }).click();
    await page.getByText("spaces at start").waitFor();
  });
});

describe("embedding documents", () => {
  it("the picker lists what may be embedded here and creates the reference; the card shows its end's state", async () => {
    const docs: [string, Record<string, unknown>, Record<string, unknown>][] = [
      ["a1", { title: "Hero prop" }, { mode: "team" }],
      ["a2", { name: "Set dressing" }, { mode: "workspace", workspaceId: "w1" }],
      ["a3", { title: "Other workspace" }, { mode: "workspace", workspaceId: "w2" }],
      ["a4", { title: "Binned", deletedAt: "2026-12-01" }, { mode: "team" }],
    ];
    for (const [id, body, acl] of docs) team.pluginData.put("vault", "assets", id, body, { acl });
    const embedder = `data:text/javascript,${encodeURIComponent(`
const { react: R, ui } = window.TovelSDK;
const h = R.createElement;
function Detail() {
  const [ref, setRef] = R.useState(null);
  const host = { plugin: "hr", collection: "notes", docId: "n1" };
  if (!ref) return h(ui.RefPicker, { host, workspaceId: "w1", onPick: setRef, onClose: () => {} });
  return h("div", null, h("p", null, "linked " + ref.toDocId + " as " + ref.kind), h(ui.EmbedCard, { refRow: ref, end: "to" }));
}
export default { Detail };`)}`;
    const shim = shimWithChip();
    shim.handlers.set("plugins_list_installed", () => [
      { id: "hr", version: "1.0.0", status: "ok", uiUrl: embedder, manifest: { id: "hr", label: "Notes", surfaces: { tile: { label: "Notes" } } } },
    ]);
    const page = await web.open({ shim, query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    await page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: "Notes" }).click();
    await page.getByText("Embed from the workspace").waitFor();
    const picker = page.getByRole("dialog", { name: "Embed" });
    await picker.getByRole("button", { name: "Set dressing" }).waitFor();
    expect(await picker.getByRole("button").allTextContents()).toEqual(["Hero prop", "Set dressing", "Cancel"]);
    await picker.getByLabel("Search").fill("dress");
    expect(await picker.getByRole("button", { name: "Hero prop" }).count()).toBe(0);
    await picker.getByRole("button", { name: "Set dressing" }).click();
    await page.getByText("linked a2 as embed").waitFor();
    // Resolved, but the vault chip is not loaded here.
    await page.getByText("Install Vault to view").waitFor();
    expect(team.requests("POST", "/v1/refs")[0].json).toEqual({
      fromPlugin: "hr",
      fromCollection: "notes",
      fromDocId: "n1",
      toPlugin: "vault",
      toCollection: "assets",
      toDocId: "a2",
      kind: "embed",
    });
    expect(team.refs).toHaveLength(1);
  });
});

describe("in a plain page", () => {
  it("a drop handler subscribes to nothing and the kit still renders", async () => {
    const page = await web.open({ query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    // With no chip to wait for it, the kit arrives once the page is idle.
    await page.waitForFunction(() => (window as any).TovelSDK?.ui?.kitVersion !== undefined);
    const out = await page.evaluate(() => {
      const sdk = (window as any).TovelSDK;
      const off = sdk.caps.files.onFileDrop(() => {});
      off();
      return { kit: sdk.ui.kitVersion, editor: typeof sdk.ui.preloadRichEditor, ingest: typeof sdk.caps.files.ingestStart };
    });
    expect(out).toEqual({ kit: 2, editor: "function", ingest: "function" });
  });

  it("hands chips one review object, in caps and at the top", async () => {
    const page = await web.open({ query: { _tvServer: team.url, _tvToken: "t", _tvUser: "ana" } });
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    const out = await page.evaluate(() => {
      const sdk = (window as any).TovelSDK;
      const r = sdk.review;
      return {
        same: r === sdk.caps.review,
        norm: r.NORM_VERSION,
        features: r.features,
        members: ["useReview", "useDraft", "reviewItems", "pinNumbers", "viewLabels", "rootOf", "animStampLabel"].filter((k) => typeof r[k] !== "function"),
        label: r.animStampLabel({ frame: 9, t: 0.3 }),
      };
    });
    expect(out).toEqual({
      same: true,
      norm: 2,
      features: ["draft", "shapes", "groups", "resolve", "threads", "hideOthers", "ticks", "thumb"],
      members: [],
      label: "F10 · 0.30s",
    });
  });

  it("without a team server a note stays in this browser across a reload, written by You", async () => {
    const page = await web.open();
    await page.waitForFunction(() => !!(window as any).TovelSDK?.review);
    // A chip's view of one asset: shows its notes and adds one when asked.
    const mountView = () =>
      page.evaluate(() => {
        const sdk = (window as any).TovelSDK;
        const R = sdk.react;
        const host = document.createElement("div");
        document.body.append(host);
        (window as any).reviewView = null;
        function View() {
          const r = sdk.review.useReview("asset-9");
          R.useEffect(() => {
            (window as any).reviewView = r;
          });
          return R.createElement("output", { id: "notes" }, r.annotations.map((a: any) => `${a.author}: ${a.note}`).join("; "));
        }
        sdk.reactDomClient.createRoot(host).render(R.createElement(View));
      });
    await mountView();
    await page.waitForFunction(() => !!(window as any).reviewView);
    await page.evaluate(() => (window as any).reviewView.addPin([0.4, 0.6], undefined, "needs a bevel"));
    await expect.poll(() => page.locator("#notes").textContent()).toBe("You: needs a bevel");
    await page.reload();
    await page.waitForFunction(() => !!(window as any).TovelSDK?.review);
    await mountView();
    await expect.poll(() => page.locator("#notes").textContent()).toBe("You: needs a bevel");
  });
});
