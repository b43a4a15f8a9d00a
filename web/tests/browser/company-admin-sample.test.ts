// Company Admin's chips and System ops in the sample studio (what
// `scripts/run --demo` shows), as its admin meets them: the registry ranks
// chips by their last change, Access counts who turned each chip on, and
// System ops hands the storage array out to people.
import { afterAll, beforeAll, expect, it } from "vitest";
import { openAsStudioOwner } from "../harness/every-surface";
import { startSampleStudio, type SampleStudio } from "../harness/sample-studio";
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

it("the registry's recent order, who turned chips on and the storage leaderboard come from the studio's records", async () => {
  const { context, page, go } = await openAsStudioOwner(web, studio);
  try {

    await go("plugins");
    const cards = page.getByRole("list", { name: "Installed chips" }).getByRole("listitem").filter({ has: page.locator(".chips-card__name") });
    await cards.first().waitFor();
    await page.getByLabel("Sort chips").selectOption("recent");
    await expect.poll(async () => (await cards.locator(".chips-card__name strong").allTextContents()).slice(0, 3)).toEqual(["Cue Sheet", "Brush Kit", "Dailies"]);
    await page.getByText("Music cues per shot.").waitFor();

    await go("chips/access");
    const asset = page.getByRole("list", { name: "Live chips" }).getByRole("listitem", { name: "Asset Board", exact: true });
    await asset.getByText("7 turned on").waitFor();

    await go("ops");
    const board = page.getByRole("group", { name: "Per-person leaderboard" });
    await board.getByRole("listitem").first().waitFor();
    expect((await board.getByRole("listitem").allTextContents())[0]).toBe("⚠ Mara Quinn4 TB");
    expect(await page.getByRole("group", { name: "Over 3 TB" }).textContent()).toContain("4");
    const recent = page.getByRole("group", { name: "Recent module changes" }).getByRole("listitem");
    expect(await recent.first().textContent()).toBe("Cue SheetEarly access");

    // The studio's skills name their tags by id; the directory's skill chip
    // still finds who holds one.
    await go("directory");
    await page.getByRole("button", { name: "Filter", exact: true }).click();
    const query = page.getByRole("dialog", { name: "Build a query" });
    await query.getByRole("button", { name: "Craft", exact: true }).click();
    await query.getByRole("button", { name: "Texturing", exact: true }).click();
    await query.getByRole("button", { name: "Done" }).click();
    const roster = page.getByRole("list", { name: "Roster" });
    await roster.getByText("Ned Okafor").waitFor();
    await expect.poll(() => roster.locator(":scope > li").count()).toBe(1);
  } finally {
    await context.close();
  }
}, 120000);

it("a person added to the studio is counted wherever the roster is: Home's Who's in, the talent matrix and Sideloading", async () => {
  const { context, page, go } = await openAsStudioOwner(web, studio);
  try {
    await go("directory");
    await page.getByRole("button", { name: "Add person" }).click();
    const dialog = page.getByRole("dialog", { name: "Add person to roster" });
    await dialog.getByLabel("Full name *").fill("Zoe Park");
    await dialog.getByRole("combobox", { name: /^Gender/ }).selectOption("F");
    await dialog.getByRole("button", { name: "Add person" }).click();
    await page.getByRole("dialog", { name: "Person added" }).getByRole("button", { name: "Done" }).click();

    // The matrix counts thirteen people, with the shares of their genders.
    await go("matrix");
    const matrix = page.locator(".studioadmin");
    await matrix.getByText("13 in scope").waitFor();
    const legend = page.getByRole("group", { name: "Demographic balance" }).locator(".matrix-legend li");
    expect(await legend.allTextContents()).toEqual(["Female (F) 54%", "Male (M) 38%", "Non-binary (NB) 8%"].map((t) => ` ${t}`));

    await go("chips/sideloading");
    await page.getByRole("switch", { name: "Allow Zoe Park to sideload chips" }).waitFor();

    await page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: "home" }).click();
    await page.locator('[data-widget="whosin"]').getByRole("button", { name: "Everyone 13" }).waitFor();
  } finally {
    await context.close();
  }
}, 120000);
