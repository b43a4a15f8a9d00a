// Error reports from the page to a fake cloud: a report whose message and
// stack carry secrets in every form arrives with each one replaced.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BridgeShim, desktopShellAnswers } from "../harness/bridge-shim";
import { withSeam } from "../harness/browser";
import { startFakeCloud, type FakeCloud } from "../harness/fake-cloud";
import { startWebSide, type WebSide } from "../harness/web-page";
import { version as packageVersion } from "../../package.json";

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

// Each group's lines, and the secrets planted in them; a group is one
// report's message (cut at 500 characters, so the forms are spread over
// three), and every group's lines are also in every report's stack.
const groups: { lines: string[]; planted: string[] }[] = [
  {
    lines: [
      '{"token":"T-json","refresh_token":"R-json","Password":"P-json","api_key":"K-json"}',
      '{\\"access_token\\":\\"A-escaped\\"}',
      "GET /x?id_token=I-query&apikey=K-query",
      "secret=S-pair client_secret=C-pair",
      "Authorization: Basic QS1oZWFkZXItY3JlZA==",
      "password: P-line",
      // A cookie header runs to the end of its line, so it comes last.
      "cookie: sid=C-cookie; theme=dark",
    ],
    planted: ["T-json", "R-json", "P-json", "K-json", "A-escaped", "I-query", "K-query", "S-pair", "C-pair", "QS1oZWFkZXItY3JlZA==", "P-line", "C-cookie"],
  },
  {
    lines: [
      "GET https://ana:U-pass@files.test/x",
      "X-Api-Key: H-xapi Api-Key: H-api X-Custom-Key: H-custom X-Auth-Token: H-tok",
      '{"secret_key":"S-sk","secretKey":"S-camel","private_key":"S-priv","webhookSecret":"S-hook"}',
      '[["x-api-key", "H-pair"]]',
      '{"password":\n  "P-next"}',
    ],
    planted: ["U-pass", "H-xapi", "H-api", "H-custom", "H-tok", "S-sk", "S-camel", "S-priv", "S-hook", "H-pair", "P-next"],
  },
  {
    lines: [
      "https://b.test/o?X-Amz-Signature=G-amz&sig=G-sig&signature=G-sign&X-Goog-Signature=G-goog&code=G-code",
      "next=https%3A%2F%2Fu%3AE-pw%40h.test%2Fp%3Ftoken%3DE-tok%26sig%3DE-sig",
      "sent Basic QmFzaWMtbm9rZXk= and Bearer B-nokey123",
    ],
    planted: ["G-amz", "G-sig", "G-sign", "G-goog", "G-code", "E-pw", "E-tok", "E-sig", "QmFzaWMtbm9rZXk=", "B-nokey123"],
  },
  {
    lines: [
      "POST user[password]=F-form&user%5Bpwd%5D=F-enc passwd=F-passwd",
      '{"pass":"F-pass","secretAccessKey":"K-sak"} AWS_SECRET_ACCESS_KEY=K-env',
      "-----BEGIN RSA PRIVATE KEY-----\nMIIE-PEM-BODY\n-----END RSA PRIVATE KEY-----",
      "sessionid=C-sess https://maps.test/a?key=K-url",
      "{\\u0022password\\u0022:\\u0022P-u22\\u0022}",
      "//ana:U-bare@cdn.test/x",
      "Authorization: Bearer B-sh",
      "password:\n\n  P-below",
      // Sentences and error codes stay readable.
      "basic authentication failed (42501)",
      "Set-Cookie: sid=C-set; Path=/",
    ],
    planted: ["F-form", "F-enc", "F-passwd", "F-pass", "K-sak", "K-env", "MIIE-PEM-BODY", "C-sess", "K-url", "P-u22", "U-bare", "B-sh", "P-below", "C-set"],
  },
];
const allPlanted = groups.flatMap((g) => g.planted);
const stackOf = (word: string) => [`Error: ${word}`, ...groups.flatMap((g) => g.lines.map((l) => `    at ${l.replace(/\n/g, " ")}`))].join("\n");

async function until<T>(f: () => T | undefined, what: string, ms = 20000): Promise<T> {
  const t0 = Date.now();
  for (;;) {
    const v = f();
    if (v !== undefined) return v;
    if (Date.now() - t0 > ms) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe("error reports", () => {
  it("reach the cloud with every secret replaced", async () => {
    const page = await web.open({ query: { cloudUrl: fake.url, cloudKey: fake.key } });
    await withSeam(page, async (s) => void (await s.cloud.verifyCode("ana@studio.test", "123456")));
    // The session is the tab's: the reloaded page starts signed in.
    await page.reload();
    const fail = (word: string, lines: string[]) =>
      withSeam(
        page,
        async (s, a: { word: string; lines: string[]; stack: string }) => {
          const message = `${a.word} failure ${a.lines.join(" | ")}`;
          const error = Object.assign(new Error(message), { stack: a.stack });
          // The page's reporter may start after this script; the same report
          // twice is taken once.
          while (!s.recentReports().some((r: { message: string }) => r.message.startsWith(a.word))) {
            window.dispatchEvent(new ErrorEvent("error", { message, error }));
            await new Promise((r) => setTimeout(r, 50));
          }
        },
        { word, lines, stack: stackOf(word) },
      );
    // What reached the cloud: reports inside the client-state report and
    // reports on their own.
    type Arrived = { message: string; stack: string };
    const arrived = (): Arrived[] => [
      ...fake.requests("POST", "/rest/v1/rpc/report_client_state").flatMap((r) => (r.json as { p_state: { errors: Arrived[] } }).p_state.errors),
      ...fake.requests("POST", "/rest/v1/rpc/report_client_error").map((r) => (r.json as { p_error: Arrived }).p_error),
    ];
    const words = ["first", "second", "third", "fourth", "fifth"];
    for (const [i, word] of words.entries()) {
      await fail(word, groups[Math.max(0, i - 1)].lines);
      await until(() => arrived().find((e) => e.message.startsWith(word)), `the ${word} report`);
    }
    expect(fake.requests("POST", "/rest/v1/rpc/report_client_error").length).toBeGreaterThan(0);
    // A plain page has no back end to ask: it names the web package's version.
    const versions = fake.requests("POST", "/rest/v1/rpc/report_client_state").map((r) => (r.json as { p_state: { app_version: unknown } }).p_state.app_version);
    expect(new Set(versions)).toEqual(new Set([packageVersion]));

    const all = arrived();
    expect(new Set(all.map((e) => e.message.split(" ")[0]))).toEqual(new Set(words));
    for (const e of all) {
      const group = groups[Math.max(0, words.indexOf(e.message.split(" ")[0]) - 1)];
      for (const secret of allPlanted) {
        expect(e.message).not.toContain(secret);
        expect(e.stack).not.toContain(secret);
      }
      expect(e.message.match(/\[redacted\]/g)).toHaveLength(group.planted.length);
      expect(e.stack.match(/\[redacted\]/g)).toHaveLength(allPlanted.length);
    }
    const first = all.find((e) => e.message.startsWith("first"))!.message;
    expect(first).toContain('{"token":"[redacted]","refresh_token":"[redacted]","Password":"[redacted]","api_key":"[redacted]"}');
    expect(first).toContain("cookie: [redacted]");
    const third = all.find((e) => e.message.startsWith("third"))!.message;
    expect(third).toContain('[["x-api-key", "[redacted]"]]');
    expect(third).toContain("https://[redacted]@files.test/x");
    const fifth = all.find((e) => e.message.startsWith("fifth"))!;
    for (const text of [fifth.message, fifth.stack]) {
      expect(text).toContain("basic authentication failed (42501)");
      expect(text).toContain("user[password]=[redacted]&user%5Bpwd%5D=[redacted]");
      expect(text).toContain("-----BEGIN RSA PRIVATE KEY-----[redacted]-----END RSA PRIVATE KEY-----");
      expect(text).toContain("{\\u0022password\\u0022:\\u0022[redacted]\\u0022}");
      expect(text).toContain("//[redacted]@cdn.test/x");
      expect(text).toContain("https://maps.test/a?key=[redacted]");
    }
  });

  it("a chip that fails to load is reported once with stage load; the client-state report names each chip's version and the company's own storage", async () => {
    const rpcs: { name: string; args: Record<string, unknown> }[] = [];
    const chip = `data:text/javascript,${encodeURIComponent("export default { Detail: () => null };")}`;
    const shim = new BridgeShim({
      ...desktopShellAnswers(),
      // The program's version is the back end's, not the page's own number.
      "plugin:app|version": () => "7.6.5",
      cloud_session: () => ({ signedIn: true, userId: "u-ana", email: "ana@studio.test" }),
      cloud_rpc: (a) => {
        const call = a as { name: string; args: Record<string, unknown> };
        rpcs.push(call);
        if (call.name === "my_companies") return [{ org_id: "org-1", name: "Studio", slug: "studio", role: "member", setup_completed: true }];
        if (call.name === "report_client_state") return { next_secs: 900 };
        return null;
      },
      get_modules_state: () => ({ active: ["hr"] }),
      plugins_list_installed: () => [
        { id: "hr", version: "2.4.1", status: "ok", uiUrl: chip, manifest: { id: "hr", label: "HR" } },
        { id: "stock", version: "1.0.0", status: "ok", uiUrl: `${web.bundleUrl}/no-such-chip/ui.js`, manifest: { id: "stock", label: "Stock" } },
        { id: "wiki", version: "0.9.0", status: "corrupt", reason: "hash mismatch", uiUrl: null, manifest: null },
      ],
    });
    // A team-server session left from before: the cloud company wins, and
    // its storage block does not name that server.
    const page = await web.open({
      shim,
      storage: { "tovel.server.url": "http://team.test:8787", "tovel.server.token": "old", "tovel.cloud.org.u-ana": "org-1" },
    });
    // The chips are loaded again, and the same failures are not sent again.
    await until(() => rpcs.find((r) => r.name === "report_client_state") ?? undefined, "the client-state report");
    await shim.emit(page, "engine-event", { type: "pluginsChanged" });
    await shim.emit(page, "engine-event", { type: "pluginsChanged" });
    type Sent = { stage: string; chip_id?: string; chip_version?: string; message: string };
    const loads = () =>
      [
        ...rpcs.filter((r) => r.name === "report_client_state").flatMap((r) => (r.args.p_state as { errors: Sent[] }).errors),
        ...rpcs.filter((r) => r.name === "report_client_error").map((r) => r.args.p_error as Sent),
      ].filter((e) => e.stage === "load");
    await until(() => (loads().length >= 2 ? true : undefined), "two load reports");
    await new Promise((r) => setTimeout(r, 1500));
    const sent = loads().sort((a, b) => String(a.chip_id).localeCompare(String(b.chip_id)));
    expect(sent.map((e) => [e.chip_id, e.chip_version])).toEqual([
      ["stock", "1.0.0"],
      ["wiki", "0.9.0"],
    ]);
    expect(sent[1].message).toBe("corrupt: hash mismatch");
    expect(sent[0].message).not.toBe("(no message)");

    // Sent again once the company is active, and (within 30 s) once the chip
    // list differs from the one last sent.
    const inCompany = (r: { name: string; args: Record<string, unknown> }) => {
      const p = r.args.p_state as { extra: { cloud_mode: unknown }; chips: unknown[] } | undefined;
      return r.name === "report_client_state" && r.args.p_org === "org-1" && p?.extra.cloud_mode === true && p.chips.length > 0;
    };
    const state = (await until(() => rpcs.filter(inCompany).at(-1), "the company's client-state report", 45000)).args;
    const p = state.p_state as { chips: unknown; storage: unknown; extra: { cloud_mode: unknown }; memory_mb: unknown; app_version: unknown };
    expect(p.chips).toEqual([{ id: "hr", version: "2.4.1" }]);
    expect(p.app_version).toBe("7.6.5");
    expect(p.storage).toEqual({ connector: "none" });
    expect(p.extra.cloud_mode).toBe(true);
    // Chromium tells the script heap: a page's heap is some MiB, not bytes
    // and not the device's gigabytes.
    expect(typeof p.memory_mb).toBe("number");
    expect(p.memory_mb as number).toBeGreaterThan(0);
    expect(p.memory_mb as number).toBeLessThan(4096);
  }, 90_000);
});
