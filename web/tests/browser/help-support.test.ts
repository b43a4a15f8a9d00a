// Help and the sign-in on their error paths, in a real browser against the
// fake cloud: a failure says what failed (never the empty state or the
// connection when the desk refused), the desk's details need no company,
// and every pointer to somewhere leads there.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BridgeShim, desktopShellAnswers } from "../harness/bridge-shim";
import { type FakeCloud, paintShop, startFakeCloud } from "../harness/fake-cloud";
import { startFakeTeamServer } from "../harness/fake-team-server";
import { signInWithCode, startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
let cloud: FakeCloud;
beforeAll(async () => {
  web = await startWebSide({ storage: { "tovel.onboarded.ana": "1" } });
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  cloud = await startFakeCloud();
});
afterEach(async () => {
  await cloud.close();
});

const org = paintShop("member");
const nav = (page: Page) => page.getByRole("navigation", { name: "Main navigation" });
const rpcCalls = (name: string) => cloud.requests("POST", `/rest/v1/rpc/${name}`).map((r) => r.json as Record<string, any>);
const desk = { supportEmail: "help@tovel.test", whatsapp: { connected: true, number: "+1 (868) 555-0100" } };

function companyCloud() {
  cloud.rpc.set("my_companies", () => ({ body: [org] }));
  cloud.rpc.set("set_active_org", () => ({ body: null }));
  cloud.rpc.set("my_support_tickets", () => ({ body: [] }));
  cloud.rpc.set("support_desk_info", () => ({ body: {} }));
}
async function openHelp(page: Page) {
  await nav(page).waitFor();
  await page.getByRole("button", { name: "Help", exact: true }).click();
}
async function signInToHelp() {
  const page = await web.open({ query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
  await signInWithCode(page);
  await openHelp(page);
  return page;
}

describe("help on its error paths", () => {
  it("a failed search and a failed page say why, not that nothing matches", async () => {
    companyCloud();
    cloud.rpc.set("help_books", () => ({ body: [{ id: "b", sections: [{ title: "Basics", articles: [{ id: "p1", title: "Exporting" }] }] }] }));
    cloud.rpc.set("help_search", () => ({ status: 400, body: { code: "P0001", message: "search is being rebuilt" } }));
    cloud.rpc.set("help_page", () => ({ status: 403, body: { code: "42501", message: "not a member" } }));
    const page = await signInToHelp();
    await page.getByRole("tab", { name: "help articles", exact: true }).click();
    await page.getByRole("searchbox", { name: "Search help articles" }).fill("export");
    await page.getByText("Search is being rebuilt.").waitFor();
    expect(await page.getByText(/Nothing matches/).count()).toBe(0);
    expect(rpcCalls("help_search")).toEqual([{ p_q: "export" }]);
    await page.getByRole("searchbox", { name: "Search help articles" }).fill("");
    await page.getByRole("button", { name: "Exporting" }).click();
    await page.getByText("You're not a member of this company any more.").waitFor();
  });

  it("a request the desk refuses says what it refused; one that never arrived blames the connection", async () => {
    companyCloud();
    let refuse = true;
    cloud.rpc.set("support_create_ticket", () =>
      refuse ? { status: 400, body: { code: "P0001", message: "subjects may not be only digits" } } : { status: 502, body: { message: "bad gateway" } },
    );
    const page = await signInToHelp();
    const form = page.getByRole("form", { name: "Start a request" });
    await form.getByLabel("Subject").fill("1234");
    await form.getByLabel("What happened?").fill("It stays grey.");
    await form.getByRole("button", { name: "Send request" }).click();
    await form.getByText("Subjects may not be only digits.").waitFor();
    expect(await form.getByText(/Check your connection/).count()).toBe(0);
    refuse = false;
    await form.getByRole("button", { name: "Send request" }).click();
    await form.getByText("That didn't go through. Check your connection and try again.").waitFor();
  });

  it("the rating goes with its comment when a star is picked", async () => {
    companyCloud();
    const row = { id: "t5", number: 5, subject: "Payslip PDF", status: "solved", topic: "how_to", kind: "support", mine: true, updatedAt: "2026-02-01T10:00:00Z" };
    cloud.rpc.set("my_support_tickets", () => ({ body: [row] }));
    cloud.rpc.set("my_support_ticket", () => ({ body: { ...row, messages: [{ id: "m1", author: "Ana", at: "2026-02-01T09:00:00Z", body: "Where is it?" }], canRate: true } }));
    cloud.rpc.set("support_rate", () => ({ body: null }));
    const page = await signInToHelp();
    await page.getByRole("tab", { name: /^my requests \(1\)/ }).click();
    await page.getByRole("button", { name: "Closed (1)" }).click();
    await page.getByRole("button", { name: /#5 Payslip PDF/ }).click();
    const rating = page.getByRole("region", { name: "How did we do?" });
    await rating.getByLabel("Anything to add? (optional)").fill("  Quick and clear ");
    await rating.getByRole("button", { name: "4 of 5" }).click();
    await page.getByText("Thanks for rating this answer 4 of 5.").waitFor();
    expect(rpcCalls("support_rate")).toEqual([{ p_id: "t5", p_csat: 4, p_comment: "Quick and clear" }]);
  });
});

describe("help's forms and lists", () => {
  it("WhatsApp needs a whole number and consent; files that fail to attach are listed after the request is made", async () => {
    companyCloud();
    cloud.rpc.set("support_desk_info", () => ({ body: { whatsapp: { connected: false, number: "+1 868 555 0199" } } }));
    cloud.rpc.set("support_create_ticket", () => ({ body: { id: "t7", number: 7 } }));
    cloud.rpc.set("support_whatsapp_consent", () => ({ status: 500, body: { message: "consent store down" } }));
    cloud.rpc.set("support_attach", () => ({ status: 400, body: { code: "P0001", message: "attachments are full" } }));
    const page = await signInToHelp();
    const form = page.getByRole("form", { name: "Start a request" });
    await form.getByLabel("Subject").fill("Payslip");
    await form.getByLabel("What happened?").fill("Missing.");
    await form.locator("input[type=file]").setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hi") });
    await form.getByLabel("WhatsApp", { exact: true }).check();
    await form.getByText("WhatsApp replies aren't switched on yet: until they are, we'll answer by email and here.").waitFor();
    const send = form.getByRole("button", { name: "Send request" });
    await form.getByLabel("WhatsApp number").fill("12");
    await form.getByText("Use the full number, e.g. +1 868 555 0100.").waitFor();
    expect(await send.isDisabled()).toBe(true);
    await form.getByLabel("WhatsApp number").fill(" +1 868 555 0100 ");
    expect(await send.isDisabled()).toBe(true);
    await form.getByLabel(/I agree to get replies about this request on WhatsApp/).check();
    await send.click();
    const done = page.getByRole("status").filter({ hasText: "Thanks, we've got it." });
    await done.getByText("Your request number is #7. We'll reply here and by email until WhatsApp is connected.").waitFor();
    await done.getByText("These files did not attach: notes.txt. You can add them from the request.").waitFor();
    expect(rpcCalls("support_create_ticket")[0].p_ticket.contact).toEqual({ method: "whatsapp", whatsapp: "+1 868 555 0100" });
    // The consent's failure is not the request's.
    expect(rpcCalls("support_whatsapp_consent")).toEqual([{ p_id: "t7", p_consent: true }]);
  });

  it("an empty list leads to a request; a request waiting on the person is marked in the tab, the row and the thread", async () => {
    companyCloud();
    const page = await signInToHelp();
    await page.getByRole("tab", { name: /^my requests \(0\)/ }).click();
    await page.getByText("You haven't contacted support yet.").waitFor();
    await page.getByRole("button", { name: "Start a request" }).click();
    await page.getByRole("form", { name: "Start a request" }).waitFor();

    const row = { id: "t3", number: 3, subject: "Invoice", status: "pending_customer", topic: "billing", kind: "support", mine: true, lastFromStaff: true, updatedAt: "2026-02-01T10:00:00Z" };
    cloud.rpc.set("my_support_tickets", () => ({ body: [row] }));
    cloud.rpc.set("my_support_ticket", () => ({ body: { ...row, messages: [{ id: "m1", author: "Desk", from_staff: true, at: "2026-02-01T09:00:00Z", body: "Which invoice?" }], canReply: true } }));
    await page.getByRole("tab", { name: /^my requests/ }).click();
    await page.getByRole("tab", { name: "my requests (1) 1 waiting on you" }).waitFor();
    const listed = page.getByRole("button", { name: /#3 Invoice/ });
    expect(await listed.innerText()).toMatch(/Billing & plan[\s\S]*New reply[\s\S]*Waiting on you/);
    await page.getByRole("button", { name: "Closed (0)" }).click();
    await page.getByText("No closed requests yet.").waitFor();
    await page.getByRole("button", { name: "Open (1)" }).click();
    await listed.click();
    await page.getByText("Support is waiting for your reply. Answer below, or mark it solved if you're all set.").waitFor();
    await page.getByLabel("Reply").waitFor();
  });
});

describe("diagnostics on their own", () => {
  it("a refused send keeps the note and says why; a sent one gives the code to quote", async () => {
    companyCloud();
    let refuse = true;
    cloud.rpc.set("support_send_diagnostics", () => (refuse ? { status: 429, body: { code: "54000", message: "rate limited" } } : { body: { code: "DX-42" } }));
    const page = await signInToHelp();
    await page.getByRole("button", { name: "Send diagnostics only" }).click();
    const dialog = page.getByRole("dialog", { name: "Send diagnostics" });
    await dialog.getByLabel("Note (optional)").fill("  after the update ");
    await dialog.getByRole("button", { name: "Send diagnostics" }).click();
    await dialog.getByText("You've sent a lot of requests in the last hour. Please try again a little later.").waitFor();
    expect(await dialog.getByLabel("Note (optional)").inputValue()).toBe("  after the update ");
    refuse = false;
    await dialog.getByRole("button", { name: "Send diagnostics" }).click();
    await dialog.getByText("Sent. Quote this code to support:").waitFor();
    await dialog.getByText("DX-42", { exact: true }).waitFor();
    const sent = rpcCalls("support_send_diagnostics").at(-1)!;
    expect([sent.p_org, sent.p_ticket, sent.p_payload.note, typeof sent.p_install_id]).toEqual([org.org_id, null, "after the update", "string"]);
  });
});

describe("help without a company", () => {
  it("a company list that fails to load: the last company stands in; without one the desk's contact details still show", async () => {
    companyCloud();
    cloud.rpc.set("support_desk_info", () => ({ body: desk }));
    const page = await signInToHelp();
    await page.getByRole("tab", { name: "contact" }).waitFor();
    cloud.rpc.set("my_companies", () => ({ status: 500, body: { message: "down" } }));
    const before = rpcCalls("my_support_tickets").length;
    await page.reload();
    await openHelp(page);
    await page.getByRole("tab", { name: "contact" }).waitFor();
    await expect.poll(() => rpcCalls("my_support_tickets").length).toBeGreaterThan(before);
    expect(rpcCalls("my_support_tickets").at(-1)).toEqual({ p_org: org.org_id });

    // No company to stand in: the signed-out face, with the desk's details.
    await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("tovel.cloud.org.")).forEach((k) => localStorage.removeItem(k)));
    await page.reload();
    await openHelp(page);
    await page.getByRole("heading", { name: "Sign in to reach support" }).waitFor();
    const contact = page.getByRole("region", { name: "Contact" });
    await contact.getByRole("link", { name: "help@tovel.test" }).waitFor();
    expect(await contact.getByRole("link", { name: "+1 (868) 555-0100" }).getAttribute("href")).toBe("https://wa.me/18685550100");
  });

  it("signed out, Sign in and Get help open the sign-in screen, which can be left", async () => {
    const page = await web.open({ query: { allChips: "1" } });
    await openHelp(page);
    await page.getByRole("heading", { name: "Sign in to reach support" }).waitFor();
    for (const from of [page.locator(".help-signed-out").getByRole("button", { name: "Sign in" }), page.getByRole("region", { name: "Contact" }).getByRole("button", { name: "Get help" })]) {
      await from.click();
      await page.getByRole("button", { name: "Email me a code" }).waitFor();
      await page.getByRole("button", { name: "Cancel" }).click();
      await page.getByRole("button", { name: "Email me a code" }).waitFor({ state: "detached" });
    }
  });

  it("in a company, the contact card's Get help opens the request form; no stray hours line; the form's groups are drawn", async () => {
    companyCloud();
    const page = await signInToHelp();
    await page.getByRole("tab", { name: "contact" }).click();
    await page.getByRole("region", { name: "Contact" }).getByRole("button", { name: "Get help" }).click();
    const form = page.getByRole("form", { name: "Start a request" });
    await form.waitFor();
    expect(await page.getByRole("region", { name: "Support hours" }).innerText()).not.toContain("weekdays, AST");
    const border = await form.locator("fieldset").first().evaluate((f) => getComputedStyle(f).borderTopStyle);
    expect(border).toBe("solid");
  });

  it("after a request from the access-ended screen, My requests lists it and opens it", async () => {
    const row = { id: "t2", number: 31, subject: "My last payslip", status: "new", topic: "not_working", kind: "support", mine: true, updatedAt: "2026-02-01T10:00:00Z" };
    cloud.rpc.set("my_companies", () => ({ body: [{ ...org, role: "alumni" }] }));
    cloud.rpc.set("set_active_org", () => ({ body: null }));
    cloud.rpc.set("my_account_state", () => ({ body: { userBlocked: false, company: { orgId: org.org_id, name: "Paint Shop", slug: "paint", role: "alumni" } } }));
    cloud.rpc.set("support_create_ticket", () => ({ body: { id: "t2", number: 31 } }));
    cloud.rpc.set("my_support_tickets", () => ({ body: [row] }));
    cloud.rpc.set("my_support_ticket", () => ({ body: { ...row, messages: [{ id: "m1", author: "Ana", at: "2026-02-01T09:00:00Z", body: "It is missing." }] } }));
    const page = await web.open({ query: { cloudUrl: cloud.url, cloudKey: cloud.key } });
    await signInWithCode(page);
    await page.getByRole("button", { name: "Contact support" }).click();
    const dialog = page.getByRole("dialog", { name: "Contact support" });
    await dialog.getByLabel("Subject").fill("My last payslip");
    await dialog.getByLabel("What happened?").fill("It is missing.");
    await dialog.getByRole("button", { name: "Send to support" }).click();
    await dialog.getByRole("button", { name: "My requests" }).click();
    const list = page.getByRole("dialog", { name: "My requests" });
    await list.getByRole("button", { name: /#31 My last payslip/ }).click();
    await list.getByText("It is missing.").waitFor();
    expect(rpcCalls("my_support_tickets").at(-1)).toEqual({ p_org: org.org_id });
    await list.getByRole("button", { name: "← My requests" }).click();
    await list.getByRole("button", { name: /#31 My last payslip/ }).waitFor();
  });
});

describe("team-server sign-in holds", () => {
  it("three wrong passwords start the five-minute hold; a fourth try is not sent", async () => {
    const team = await startFakeTeamServer({ users: [{ username: "ana", password: "secret1" }] });
    try {
      const page = await web.open();
      await page.getByRole("button", { name: "Sign in to a company server instead" }).click();
      await page.getByRole("button", { name: "Server options" }).click();
      await page.getByLabel("Server").fill(team.url);
      await page.getByLabel("Work email").fill("ana");
      const signIn = page.getByRole("button", { name: "Sign in", exact: true });
      for (const left of ["2 attempts", "1 attempt"]) {
        await page.getByLabel("Password").fill(`wrong-${left}`);
        await signIn.click();
        await page.getByText(`That email and password don't match. ${left} left before a 5-minute hold.`).waitFor();
      }
      await page.getByLabel("Password").fill("wrong-third");
      await signIn.click();
      await page.getByRole("alert").getByText(/^Too many attempts\. Try again in [45]:\d\d\.$/).waitFor();
      await page.getByLabel("Password").fill("secret1");
      expect(await signIn.isDisabled()).toBe(true);
      await page.getByLabel("Password").press("Enter");
      expect(team.requests("POST", "/v1/auth/login")).toHaveLength(3);
    } finally {
      await team.close();
    }
  });
});

describe("team-server sign-in with the company VPN on", () => {
  it("a VPN that is not connected yet says so, with its way out, instead of an unreachable server", async () => {
    const shim = new BridgeShim({
      ...desktopShellAnswers(),
      cloud_session: () => ({ signedIn: false }),
      net_status: () => ({ configured: true, active: true, enabled: true, restartRequired: false, summary: null, status: { state: "starting", error: null, peer: null } }),
    });
    const context = await web.browser.newContext({ storageState: web.storageState() });
    // The window's traffic is proven to pass the gateway: nothing is held
    // back, so the request itself meets the VPN that is still starting.
    await context.route("http://gateway-probe.tovel.invalid/**", (r) => r.fulfill({ status: 204 }));
    const page = await web.open({ shim, context });
    try {
      await page.getByRole("button", { name: "Sign in to a company server instead" }).click();
      await page.getByLabel("Work email").fill("ana");
      await page.getByLabel("Password").fill("secret1");
      await page.getByRole("button", { name: "Server options" }).click();
      await page.getByLabel("Server", { exact: true }).fill("http://127.0.0.1:9");
      await page.getByRole("button", { name: "Sign in", exact: true }).click();
      const banner = page.getByRole("alert");
      await banner.getByText("The company VPN isn't connected yet — retrying. (In the office? Turn Company VPN off in Settings.)").waitFor();
      expect(await banner.getByRole("button", { name: "Retry" }).count()).toBe(1);
      expect(await page.getByText("Company server unreachable.").count()).toBe(0);
    } finally {
      await context.close();
    }
  });
});
