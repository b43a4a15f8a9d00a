// Opening Company Admin in a test page: a team-server sign-in with the
// module pinned, and the pin's click.
import type { Page } from "playwright-core";
import { withSeam } from "./browser";

export const mainNav = (page: Page) => page.getByRole("navigation", { name: "Main navigation" });

// `preview` is the shell's switch that shows every built-in chip whatever
// the role.
export async function signInToTeam(page: Page, url: string, user: string, options: { preview?: boolean; password?: string } = {}) {
  await withSeam(
    page,
    async (s, a: { url: string; user: string; password: string; preview: boolean }) => {
      localStorage.setItem(`tovel.onboarded.${a.user}`, "1");
      localStorage.setItem("tovel.sidebar.pinsReset", "2026-11-08");
      localStorage.setItem("tovel.sidebar.pins", JSON.stringify(["studioadmin"]));
      if (a.preview) localStorage.setItem("tovel.preview.allChips", "1");
      s.setServerUrl(a.url);
      await s.server.login(a.user, a.password);
    },
    { url, user, password: options.password ?? "pw", preview: options.preview === true },
  );
  await mainNav(page).waitFor();
}

export async function openCompanyAdmin(page: Page, eyebrow = "People · Company server") {
  await mainNav(page).getByRole("button", { name: "Company Admin" }).click();
  await page.getByText(eyebrow).waitFor();
}

// The commands a signed-in desktop shell calls on its own, answered for a
// Company Admin page behind the bridge stand-in.
export const adminDesktopHandlers = () => ({
  cloud_session: () => ({ signedIn: false }),
  get_snapshot: () => ({ settings: {} }),
  set_server_session: () => null,
  set_storage_session: () => null,
  agent_mcp_set_cloud_company: () => null,
  plugins_list_installed: () => [],
  get_modules_state: () => ({ active: [] }),
  get_host_config: () => ({ appConfig: { cloudSignupUrl: "https://signup.test" } }),
});

// Opens a pivot and one of its sub-sections by their labels.
export async function openSection(page: Page, pivot: string, section: string) {
  await page.getByRole("navigation", { name: "Company Admin" }).getByRole("button", { name: pivot, exact: true }).click();
  await page.getByRole("tablist", { name: `${pivot} sections` }).getByRole("tab", { name: section, exact: true }).click();
}

// Every toast the page shows from now on, in order, for checking what was
// (and was not) said after toasts have gone again.
export async function recordToasts(page: Page) {
  await page.evaluate(() => {
    const w = window as unknown as { __toastsSeen: string[] };
    w.__toastsSeen = [];
    const seen = new WeakSet<Node>();
    const scan = () => {
      document.querySelectorAll(".toasts > *").forEach((n) => {
        if (seen.has(n)) return;
        seen.add(n);
        w.__toastsSeen.push((n.textContent ?? "").replace(/^\s*✓\s*/, "").trim());
      });
    };
    new MutationObserver(scan).observe(document.body, { childList: true, subtree: true });
  });
}
export const toastsSeen = (page: Page) => page.evaluate(() => (window as unknown as { __toastsSeen: string[] }).__toastsSeen);
export const toast = (page: Page, text: string) => page.locator(".toasts .toast").filter({ hasText: text }).first().waitFor();
