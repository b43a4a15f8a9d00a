// The move from team-server sign-in to the cloud, as a person meets it: a
// device still signed in to the studio server gets the launch intro once,
// then the cloud sign-in with its e-mail offered; the intro never returns.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});

describe("launch intro", () => {
  it("shows once after the move, steps by keyboard and ends in the cloud sign-in", async () => {
    const page = await web.open();
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    await page.evaluate(() => {
      localStorage.removeItem("tovel.cloud.moveFromStudio");
      localStorage.setItem("tovel.server.token", "old-token");
      localStorage.setItem("tovel.server.user", "Ana@Studio.test");
    });
    await page.reload();
    await page.getByText("Things look a little different.").waitFor();
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "At work, at home or on the go." }).waitFor();
    const progress = page.getByRole("group", { name: "Intro progress" });
    expect(await progress.getByRole("button").count()).toBe(7);
    expect(await page.getByRole("button", { name: "See what's new" }).count()).toBe(1);
    await page.keyboard.press("ArrowRight");
    await page.getByRole("heading", { name: "Work on the go." }).waitFor();
    await page.getByRole("button", { name: "Next" }).waitFor();
    await page.keyboard.press("p");
    await page.getByText("Paused").waitFor();
    await page.keyboard.press("r");
    await page.getByRole("heading", { name: "At work, at home or on the go." }).waitFor();
    await progress.getByRole("button", { name: "Ready" }).click();
    await page.getByRole("heading", { name: "Let's go" }).waitFor();
    await page.getByRole("button", { name: "Skip" }).click();
    await page.getByLabel("Work email").waitFor();
    expect(await page.getByLabel("Work email").inputValue()).toBe("ana@studio.test");
    const record = await page.evaluate(() => JSON.parse(localStorage.getItem("tovel.cloud.moveFromStudio") ?? "null"));
    expect(record).toMatchObject({ email: "ana@studio.test", intro: "seen" });
    await page.reload();
    await page.getByLabel("Work email").waitFor();
    expect(await page.getByText("Something new").count()).toBe(0);
  });
});
