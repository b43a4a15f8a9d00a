// Error reports from the page to a fake cloud: a report whose message
// carries secrets in every form arrives with each one replaced.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { withSeam } from "../harness/browser";
import { startFakeCloud, type FakeCloud } from "../harness/fake-cloud";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
let fake: FakeCloud;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});
beforeEach(async () => {
  fake = await startFakeCloud({
    rpc: {
      report_client_state: () => ({ body: { next_secs: 900 } }),
      report_client_error: () => ({ body: null }),
    },
  });
});
afterEach(async () => {
  await fake.close();
});

const secrets = [
  '{"token":"T-json","refresh_token":"R-json","Password":"P-json","api_key":"K-json"}',
  '{\\"access_token\\":\\"A-escaped\\"}',
  "GET /x?id_token=I-query&apikey=K-query",
  "secret=S-pair client_secret=C-pair",
  "Authorization: Basic QS1oZWFkZXItY3JlZA==",
  "password: P-line",
  // A cookie header runs to the end of its line, so it comes last.
  "cookie: sid=C-cookie; theme=dark",
];
const planted = ["T-json", "R-json", "P-json", "K-json", "A-escaped", "I-query", "K-query", "S-pair", "C-pair", "QS1oZWFkZXItY3JlZA==", "P-line", "C-cookie"];

async function until<T>(f: () => T | undefined, what: string): Promise<T> {
  const t0 = Date.now();
  for (;;) {
    const v = f();
    if (v !== undefined) return v;
    if (Date.now() - t0 > 20000) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe("error reports", () => {
  it("reach the cloud with every secret replaced", async () => {
    const page = await web.open({ query: { cloudUrl: fake.url, cloudKey: fake.key } });
    await withSeam(page, async (s) => void (await s.cloud.verifyCode("ana@studio.test", "123456")));
    // The session is the tab's: the reloaded page starts signed in.
    await page.reload();
    const fail = (word: string) =>
      withSeam(
        page,
        async (s, a: { word: string; lines: string[] }) => {
          const message = `${a.word} failure ${a.lines.join(" | ")}`;
          // The page's reporter may start after this script; the same report
          // twice is taken once.
          const t0 = Date.now();
          while (!s.recentReports().some((r: { message: string }) => r.message.startsWith(a.word)) && Date.now() - t0 < 20000) {
            window.dispatchEvent(new ErrorEvent("error", { message }));
            await new Promise((r) => setTimeout(r, 50));
          }
        },
        { word, lines: secrets },
      );
    // What reached the cloud: reports inside the client-state report and
    // reports on their own.
    const arrived = () => [
      ...fake.requests("POST", "/rest/v1/rpc/report_client_state").flatMap((r) => (r.json as { p_state: { errors: { message: string }[] } }).p_state.errors),
      ...fake.requests("POST", "/rest/v1/rpc/report_client_error").map((r) => (r.json as { p_error: { message: string } }).p_error),
    ].map((e) => e.message);
    await fail("first");
    await until(() => arrived().find((m) => m.startsWith("first")), "the first report");
    await fail("second");
    await until(() => arrived().find((m) => m.startsWith("second")), "the second report");
    expect(fake.requests("POST", "/rest/v1/rpc/report_client_error").length).toBeGreaterThan(0);

    for (const message of arrived()) {
      for (const secret of planted) expect(message).not.toContain(secret);
      expect(message.match(/\[redacted\]/g)).toHaveLength(planted.length);
      expect(message).toContain('{"token":"[redacted]","refresh_token":"[redacted]","Password":"[redacted]","api_key":"[redacted]"}');
      expect(message).toContain("cookie: [redacted]");
    }
  });
});
