// Company Admin as its admin meets it in the sample studio (what
// `scripts/run --demo` shows), in the desktop shell behind the bridge
// stand-in: the skill ladder counts the people the matrix counts, Usage has
// the studio's counters with Settings pages by their names, Security lists
// sign-ins and failures, and Sideloading marks the admin as always allowed.
import { afterAll, beforeAll, expect, it } from "vitest";
import { openAsStudioOwner } from "../harness/every-surface";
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
  const { context, page, go } = await openAsStudioOwner(web, studio);
  try {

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
