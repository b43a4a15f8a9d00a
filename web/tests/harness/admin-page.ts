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
