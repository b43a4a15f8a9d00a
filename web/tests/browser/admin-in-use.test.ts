// Company Admin as its admin meets it in the sample studio (what
// `scripts/run --demo` shows), in the desktop shell behind the bridge
// stand-in: the skill ladder counts the people the matrix counts, Usage has
// the studio's counters with Settings pages by their names, Security lists
// sign-ins and failures, and Sideloading marks the admin as always allowed.
import { afterAll, beforeAll, expect, it } from "vitest";
import { withSeam } from "../harness/browser";
import { shimFor, studioChips } from "../harness/every-surface";
import { samplePeople, startSampleStudio, type SampleStudio } from "../harness/sample-studio";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
let studio: SampleStudio;
beforeAll(async () => {
  web = await startWebSide();
  studio = await startSampleStudio();
});
afterAll(async () => {
  await studio?.team.close();
  await web?.close();
});

it("the ladder, usage, the session list and sideloading read the studio's own records", async () => {
  const context = await web.browser.newContext({ viewport: { width: 1400, height: 900 }, timezoneId: "UTC" });
  try {
    const page = await web.open({ context, shim: shimFor({ url: studio.team.url, chips: studioChips(studio) }) });
    await withSeam(
      page,
      async (s, a: { url: string; user: string; password: string }) => {
        localStorage.setItem(`tovel.onboarded.${a.user}`, "1");
        s.setServerUrl(a.url);
        await s.server.login(a.user, a.password);
      },
      { url: studio.team.url, user: studio.owner.username, password: studio.owner.password },
    );
    await page.locator(".home-grid").waitFor();
    const go = (route: string) => withSeam(page, async (s, r: string) => s.openTarget({ kind: "core", surface: "companyAdmin", route: r }), route);

    await go("skills/levels");
    const rows = page.locator(".org-ladder > li");
    await rows.first().waitFor();
    const people = (rank: string) => samplePeople.filter((p) => p.rank === rank).length;
    const words = (n: number) => `${n === 1 ? "1 person" : `${n} people`} at this level`;
    for (const [name, rank] of [["Lead", "r-lead"], ["Senior", "r-senior"], ["Mid", "r-mid"], ["Junior", "r-junior"]]) {
      await page.locator(`.org-ladder > li[aria-label="${name}"]`).getByText(words(people(rank))).waitFor();
    }

    await go("usage");
    const chips = page.getByRole("table", { name: "Chips usage" });
    await chips.getByRole("row", { name: /Asset Board/ }).waitFor();
    await page.getByRole("tab", { name: "Core app" }).click();
    await page.getByText(/^AI assistants — \d/).waitFor();
    await page.getByText(/^Appearance — \d/).waitFor();

    await go("security");
    const sessions = page.getByRole("group", { name: "Session lifecycle" });
    await sessions.getByText("wrong password", { exact: false }).waitFor();
    expect(await sessions.getByText("login", { exact: true }).count()).toBe(3);
    expect(await sessions.getByText("—", { exact: true }).count()).toBe(0);

    await go("chips/sideloading");
    await page.getByText("Admin — always").first().waitFor();
    expect(await page.getByRole("switch", { name: "Allow Mara Quinn to sideload chips" }).count()).toBe(0);
  } finally {
    await context.close();
  }
}, 120000);
