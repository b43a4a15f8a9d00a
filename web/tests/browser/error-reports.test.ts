// Error reports from the page to a fake cloud: a report whose message
// carries secrets in every form arrives with each one replaced, both inside
// the client-state report and on its own.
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
    await withSeam(
      page,
      async (s, lines: string[]) => {
        // Taken while signed out, it waits for the client-state report. The
        // page's reporter may start after this script: the same report twice
        // is taken once.
        const t0 = Date.now();
        while (s.recentReports().length === 0 && Date.now() - t0 < 20000) {
          window.dispatchEvent(new ErrorEvent("error", { message: `first failure ${lines.join(" | ")}` }));
          await new Promise((r) => setTimeout(r, 50));
        }
        await s.cloud.verifyCode("ana@studio.test", "123456");
      },
      secrets,
    );
    const state = await until(() => fake.requests("POST", "/rest/v1/rpc/report_client_state")[0], "the client-state report");
    await withSeam(
      page,
      async (_s, lines: string[]) => {
        window.dispatchEvent(new ErrorEvent("error", { message: `second failure ${lines.join(" | ")}` }));
      },
      secrets,
    );
    const single = await until(() => fake.requests("POST", "/rest/v1/rpc/report_client_error")[0], "the error report");

    const inState = (state.json as { p_state: { errors: { message: string }[] } }).p_state.errors[0].message;
    const alone = (single.json as { p_error: { message: string } }).p_error.message;
    for (const message of [inState, alone]) {
      for (const secret of planted) expect(message).not.toContain(secret);
      expect(message.match(/\[redacted\]/g)).toHaveLength(planted.length);
    }
    expect(alone).toContain('{"token":"[redacted]","refresh_token":"[redacted]","Password":"[redacted]","api_key":"[redacted]"}');
    expect(alone).toContain("cookie: [redacted]");
  });
});
