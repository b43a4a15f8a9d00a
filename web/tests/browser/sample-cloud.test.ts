// The demo's cloud company as its person meets it: signed in by e-mail code,
// My Profile › My forms opens each form with what he must know before
// filling it, and a form fills from the published blank.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startSampleCloud, type SampleCloud } from "../harness/sample-cloud";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
let online: SampleCloud;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  online = await startSampleCloud();
});
afterEach(async () => {
  await online.cloud.close();
});

async function myForms(): Promise<Page> {
  const page = await web.open({ query: { cloudUrl: online.cloud.url, cloudKey: online.cloud.key } });
  await page.getByLabel("Work email").fill(online.person.email);
  await page.getByRole("button", { name: "Email me a code" }).click();
  await page.getByLabel("Code").fill(online.person.code);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.getByRole("button", { name: "Profile and company" }).first().click();
  await page.getByRole("menuitem", { name: "My Profile" }).click();
  await page.getByRole("heading", { name: "Ned Okafor" }).waitFor();
  return page;
}

const warningsOf = (page: Page) => page.getByRole("list", { name: "Before you fill this form" }).getByRole("listitem").allInnerTexts();

describe("the demo's cloud company", () => {
  it("warns Ned of a sex the NI 4 can't read and of the records his own forms can't fill; his TD 1 fills", async () => {
    const page = await myForms();
    const forms = page.getByRole("region", { name: "My forms" });
    await forms.getByRole("button", { name: /Register an employed person with NIS/ }).click();
    await page.getByRole("list", { name: "Before you fill this form" }).waitFor();
    expect(await warningsOf(page)).toEqual([
      'The HR file gives the sex as "Non-binary", which this form can\'t use. Choose Female or Male.',
      "The HR file can't be filled in from here, so the details for it that you enter are kept on this form only.",
    ]);
    expect(await page.getByLabel("Surname", { exact: true }).inputValue()).toBe("Okafor");

    await page.getByRole("button", { name: "Back" }).first().click();
    await forms.getByRole("button", { name: /Employee's declaration of pay/ }).click();
    await page.getByRole("list", { name: "Before you fill this form" }).waitFor();
    expect(await warningsOf(page)).toEqual([
      "The HR file can't be filled in from here, so the details for it that you enter are kept on this form only.",
      "You can't fill in your own payroll numbers, so what you enter for them here is kept on this form only. Payroll can add them to the record.",
    ]);
    // A member reads the company's details; they are not his to change.
    const employer = page.locator("[data-fact='company.legal_name']");
    expect(await employer.innerText()).toContain("Sample Studio Limited");
    await employer.getByText("An owner, an admin or finance keeps the company's details.").waitFor();
    await page.getByLabel("BIR file number").first().fill("100-200-300");
    await page.getByRole("button", { name: "Save and fill" }).click();
    await page.locator("iframe.gov-form__pdf").waitFor({ state: "attached" });
    // His own payroll number stays on this form, not in the record.
    expect(online.gov.people.get("ned")).toMatchObject({ pay: { birNumber: "" } });
    expect(online.gov.overrides.get("ned tt.bir.td1")).toMatchObject({ "person.bir_number": "100-200-300" });
  });
});
