// The shell's background services in a real browser behind the bridge
// stand-in: a found update blocks the hub until it is installed, a failed
// install says so and offers a retry; the network gate refuses team-server
// traffic once the gateway's probe fails.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { BridgeShim, desktopShellAnswers } from "../harness/bridge-shim";
import { withSeam } from "../harness/browser";
import { paintShop } from "../harness/fake-cloud";
import { startWebSide, type WebSide } from "../harness/web-page";

const org = paintShop("member");

let web: WebSide;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});

function shim(extra: ConstructorParameters<typeof BridgeShim>[0] = {}) {
  return new BridgeShim({
    ...desktopShellAnswers(),
    cloud_session: () => ({ signedIn: true, email: "ana@studio.test", userId: "u-ana" }),
    cloud_rpc: (a) => (a.name === "my_companies" ? [org] : null),
    net_status: () => ({ configured: false, active: false, enabled: false, restartRequired: false, summary: null, status: { state: "off", error: null, peer: null } }),
    ...extra,
  });
}
const nav = (page: Page) => page.getByRole("navigation", { name: "Main navigation" });

describe("application update", () => {
  it("a found update shows the required-update screen; a failed install says why and retries", async () => {
    let installs = 0;
    const s = shim({
      app_update_check: () => ({ version: "0.4.0", currentVersion: "0.3.4" }),
      app_update_download: () => null,
      app_update_install_restart: () => {
        installs++;
        throw "signature did not verify";
      },
    });
    const page = await web.open({ shim: s });
    await nav(page).waitFor();
    await withSeam(page, async (seam) => seam.checkForUpdate());
    const screen = page.getByRole("alertdialog", { name: "Tovel 0.4.0 is ready" });
    await screen.waitFor();
    expect(await screen.getByText("UPDATE REQUIRED").count()).toBe(1);
    expect(await screen.getByText("0.3.4 → 0.4.0").count()).toBe(1);
    expect(await nav(page).count()).toBe(0);
    await screen.getByRole("button", { name: "Install & restart" }).click();
    await screen.getByText("The update didn’t install. signature did not verify").waitFor();
    await screen.getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => installs).toBe(2);
    expect(s.commands("app_update_download")).toHaveLength(1);
  });
});

describe("network gate", () => {
  it("with the VPN on and the probe unanswered, team-server requests are refused with the reason", async () => {
    const s = shim({
      cloud_session: () => ({ signedIn: false }),
      net_status: () => ({ configured: true, active: true, enabled: true, restartRequired: false, summary: null, status: { state: "connected", error: null, peer: null } }),
    });
    const page = await web.open({ shim: s, query: { _tvServer: "http://127.0.0.1:9", _tvToken: "t", _tvUser: "ana" } });
    await nav(page).waitFor();
    const gate = await withSeam(page, async (seam) => {
      while (!seam.vpnState.get().blockedReason) await new Promise((r) => setTimeout(r, 50));
      const state = seam.vpnState.get();
      const refused = await seam.server.me().then(
        () => "answered",
        (e: Error) => e.message,
      );
      return { state, refused };
    });
    expect(gate.state).toMatchObject({ vpnOn: true, connected: true });
    expect(gate.refused).toBe(
      "Blocked for safety: the app couldn't confirm its window traffic is protected by the company VPN. Restart the app.",
    );
  });
});

describe("chip downloads", () => {
  it("a chip whose download fails says so on screen, once", async () => {
    const s = shim({
      cloud_session: () => ({ signedIn: false }),
      get_plugins_state: () => [],
      install_plugin: () => {
        throw "the package's hash does not match";
      },
    });
    const page = await web.open({ shim: s, query: { _tvServer: "http://127.0.0.1:9", _tvToken: "t", _tvUser: "ana" } });
    await nav(page).waitFor();
    const catalogue = { modules: [{ id: "hr", enabled: true, latestVersion: "1.2.0", sha256: "ab".repeat(32) }] };
    await withSeam(page, async (seam, c) => {
      await seam.installAll(c);
      await seam.installAll(c);
    }, catalogue);
    await page.getByText(/Couldn't download .*: the package's hash does not match/).waitFor();
    expect(await page.getByText(/Couldn't download/).count()).toBe(1);
    expect(s.commands("install_plugin").length).toBeGreaterThanOrEqual(2);
  });

  it("two passes started together install a package once, the second seeing what the first installed", async () => {
    const installed: { id: string; version: string; status: string }[] = [];
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const s = shim({
      cloud_session: () => ({ signedIn: false }),
      get_plugins_state: () => installed.slice(),
      install_plugin: async (raw) => {
        const args = raw as { id: string; version: string };
        await held;
        installed.push({ id: args.id, version: args.version, status: "ok" });
        return null;
      },
    });
    const page = await web.open({ shim: s, query: { _tvServer: "http://127.0.0.1:9", _tvToken: "t", _tvUser: "ana" } });
    await nav(page).waitFor();
    const catalogue = { modules: [{ id: "hr", enabled: true, latestVersion: "1.2.0", sha256: "ab".repeat(32) }] };
    const both = withSeam(page, async (seam, c) => {
      await Promise.all([seam.installAll(c), seam.installAll(c)]);
    }, catalogue);
    while (s.commands("install_plugin").length === 0) await new Promise((r) => setTimeout(r, 20));
    release();
    await both;
    expect(s.commands("install_plugin").map((c) => c.args?.id)).toEqual(["hr"]);
  });
});
