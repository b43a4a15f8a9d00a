// @vitest-environment happy-dom
// The background services' rules: secrets kept out of reports, one report
// per signature a minute, the display scale, the accent's contrast, the
// update checker's phases, the network gate and the usage counters.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  keepConsoleLine,
  queuedReports,
  recentConsoleLines,
  redactSecrets,
  reportRecord,
  reportSignature,
  resetDiagnostics,
  takeReport,
} from "../../shell/diagnostics";
import { clampScale, contrast, parseHex, readableAccent, readScale, scaleForKey, storedScale } from "../../shell/appearance";
import { installStoppedText, resetUpdateState, UpdateChecker, updateErrorText, updatesOffText, updateState, type UpdateCommands } from "../../shell/app-update";
import { blockedText, gateFor, probeGateway } from "../../shell/net-gate";
import { countUsage, createUsageClock, idleMillis, postUsage, readUsage, settleMillis, tickMillis, usageKey } from "../../shell/usage";
import { ServerHttpError } from "../../shell/server-client";

describe("diagnostics", () => {
  beforeEach(resetDiagnostics);

  it.each([
    ["GET wss://x.test/stream?token=abc.def&room=1", "GET wss://x.test/stream?token=[redacted]&room=1"],
    ["Authorization: Bearer s3cr3t-Value_1", "Authorization: [redacted]"],
    ["sent Bearer s3cr3t-Value_1 twice", "sent Bearer [redacted] twice"],
    ["jwt eyJhbGciOiJI.eyJzdWIiOiIx.c2lnbmF0dXJl done", "jwt [redacted] done"],
    ['{"access_token=xyz"}', '{"access_token=[redacted]"}'],
    // JSON, any case, every key that names a secret; the text stays JSON.
    [
      '{"token":"t1","refresh_token":"r1","ACCESS_TOKEN":"a1","Id_Token":"i1","password":"p \\"q\\"","secret":"s1","api_key":"k1","apiKey":"k2","authorization":"Basic dXNlcg==","cookie":"sid=1; x=2","user":"ana"}',
      '{"token":"[redacted]","refresh_token":"[redacted]","ACCESS_TOKEN":"[redacted]","Id_Token":"[redacted]","password":"[redacted]","secret":"[redacted]","api_key":"[redacted]","apiKey":"[redacted]","authorization":"[redacted]","cookie":"[redacted]","user":"ana"}',
    ],
    ['{ "password" : 12345, "n": 1 }', '{ "password" : [redacted], "n": 1 }'],
    // A JSON text quoted inside another (an error message's JSON body).
    ['failed: "{\\"refresh_token\\":\\"r1\\",\\"ok\\":1}"', 'failed: "{\\"refresh_token\\":\\"[redacted]\\",\\"ok\\":1}"'],
    ["POST /login password=hunter2&user=ana&client_secret=s3", "POST /login password=[redacted]&user=ana&client_secret=[redacted]"],
    ["api_key=k1 apikey=k2 TOKEN=t", "api_key=[redacted] apikey=[redacted] TOKEN=[redacted]"],
    ["authorization: Basic dXNlcjpwYXNz\ncookie: sid=abc; theme=dark\nhost: x", "authorization: [redacted]\ncookie: [redacted]\nhost: x"],
    ["Password: hunter2 was wrong", "Password: [redacted] was wrong"],
    ['{"token":"cut sho', '{"token":"[redacted]'],
    ["max_tokens: 500, tokenizer=bpe, secrets count 3", "max_tokens: 500, tokenizer=bpe, secrets count 3"],
    ["nothing secret here", "nothing secret here"],
    // Addresses: the user and password, signing parameters and a one-time
    // code, also when the address is quoted percent-encoded in another.
    ["GET https://ana:pw1@files.test/x", "GET https://[redacted]@files.test/x"],
    [
      "https://b.test/o?X-Amz-Signature=A1&x=1&sig=A2&signature=A3&X-Goog-Signature=A4&code=A5&state=ok",
      "https://b.test/o?X-Amz-Signature=[redacted]&x=1&sig=[redacted]&signature=[redacted]&X-Goog-Signature=[redacted]&code=[redacted]&state=ok",
    ],
    [
      "next=https%3A%2F%2Fana%3Apw9%40h.test%2Fp%3Ftoken%3DE1%26sig%3DE2%26n%3D1 end",
      "next=https%3A%2F%2F[redacted]%40h.test%2Fp%3Ftoken%3D[redacted]%26sig%3D[redacted]%26n%3D1 end",
    ],
    // API-key headers and keys that end in a secret word.
    ["X-Api-Key: K1\nApi-Key: K2\nX-Custom-Key: K3\nX-Auth-Token: K4", "X-Api-Key: [redacted]\nApi-Key: [redacted]\nX-Custom-Key: [redacted]\nX-Auth-Token: [redacted]"],
    [
      '{"secret_key":"S1","secretKey":"S2","private_key":"S3","client_secret":"S4","webhookSecret":"S5","key_count":2}',
      '{"secret_key":"[redacted]","secretKey":"[redacted]","private_key":"[redacted]","client_secret":"[redacted]","webhookSecret":"[redacted]","key_count":2}',
    ],
    ['[["x-api-key", "H1"], ["accept", "json"]]', '[["x-api-key", "[redacted]"], ["accept", "json"]]'],
    ["sent Basic dXNlcjpwYXNz and Bearer B1; basic setup stays", "sent Basic [redacted] and Bearer [redacted]; basic setup stays"],
    ['{\n  "password":\n    "N1"\n}', '{\n  "password":\n    "[redacted]"\n}'],
    ["error code 42501, code: conflict, 50% done", "error code 42501, code: conflict, 50% done"],
    // Form fields in brackets, plain and percent-encoded, and the short
    // password keys.
    ["POST user[password]=P1&user[name]=ana", "POST user[password]=[redacted]&user[name]=ana"],
    ["body user%5Bpassword%5D=P2&x=1", "body user%5Bpassword%5D=[redacted]&x=1"],
    ["pwd=P3 passwd: P4 db_pwd=P5", "pwd=[redacted] passwd: [redacted] db_pwd=[redacted]"],
    // "pass" names a secret only as a quoted key.
    ['{"pass":"P6","db_pass":"P7","bypass":true}', '{"pass":"[redacted]","db_pass":"[redacted]","bypass":true}'],
    ["all tests pass: 12, bypass=on", "all tests pass: 12, bypass=on"],
    // Cloud access keys, and the access key's id, which is no secret.
    [
      '{"secretAccessKey":"S6","accessKeyId":"AKIA1"} AWS_SECRET_ACCESS_KEY=S7 AWS_ACCESS_KEY_ID=AKIA2',
      '{"secretAccessKey":"[redacted]","accessKeyId":"AKIA1"} AWS_SECRET_ACCESS_KEY=[redacted] AWS_ACCESS_KEY_ID=AKIA2',
    ],
    // A private key, whole or cut short.
    [
      "key -----BEGIN RSA PRIVATE KEY-----\nMIIEow\nAAAA\n-----END RSA PRIVATE KEY----- done",
      "key -----BEGIN RSA PRIVATE KEY-----[redacted]-----END RSA PRIVATE KEY----- done",
    ],
    ["-----BEGIN PRIVATE KEY-----\nMIIEvQ", "-----BEGIN PRIVATE KEY-----[redacted]"],
    // Cookies and bare session ids.
    ["Set-Cookie: sid=C1; Path=/; HttpOnly\nok", "Set-Cookie: [redacted]\nok"],
    ["sessionid=C2 PHPSESSID=C3 JSESSIONID=C4 connect.sid=C5", "sessionid=[redacted] PHPSESSID=[redacted] JSESSIONID=[redacted] connect.sid=[redacted]"],
    // An API key in an address; a key word elsewhere stays.
    ["GET https://maps.test/api?key=K9&q=1 key=value", "GET https://maps.test/api?key=[redacted]&q=1 key=value"],
    // A value two lines below its key, but not a key of the line below.
    ["password:\n\n  P8", "password:\n\n  [redacted]"],
    ["token:\nApi-Key: K10", "token:\nApi-Key: [redacted]"],
    // JSON with its quotes escaped as \u0022.
    ["{\\u0022password\\u0022:\\u0022P9\\u0022,\\u0022n\\u0022:1}", "{\\u0022password\\u0022:\\u0022[redacted]\\u0022,\\u0022n\\u0022:1}"],
    // An address without its scheme.
    ['src="//ana:U2@cdn.test/x" and //plain/path', 'src="//[redacted]@cdn.test/x" and //plain/path'],
    // A short bearer credential goes whole, behind its header too.
    ["Authorization: Bearer ab", "Authorization: [redacted]"],
    ["authorization: Bearer x1\nnext", "authorization: [redacted]\nnext"],
    ["basic authentication failed (42501)", "basic authentication failed (42501)"],
  ])("redacts %s", (input, out) => {
    expect(redactSecrets(input)).toBe(out);
  });

  it("redacts before cutting, so a secret near the end is not left half-shown", () => {
    const r = reportRecord({ stage: "render", message: `${"x".repeat(480)}{"password":"${"p".repeat(60)}"}` });
    expect(r.message).toBe(`${"x".repeat(480)}{"password":"[redact`);
  });

  it("cuts the record's fields and keeps only a well-formed chip id", () => {
    const r = reportRecord({ stage: "render", message: "x".repeat(900), stack: "s".repeat(5000), chipId: "Bad Id", route: "#home?token=1", at: new Date(0) });
    expect(r.message).toHaveLength(500);
    expect(r.stack).toHaveLength(4000);
    expect(r.chip_id).toBeUndefined();
    expect(reportRecord({ stage: "load", message: "", chipId: "hr" }).message).toBe("(no message)");
    expect(reportRecord({ stage: "load", chipId: "hr_2" }).chip_id).toBe("hr_2");
  });

  it("takes two identical render errors within a minute once, and again after it", () => {
    const r = reportRecord({ stage: "render", message: "row 12 failed\nmore", chipId: "hr" });
    const same = reportRecord({ stage: "render", message: "row 99 failed\nother", chipId: "hr" });
    expect(reportSignature(r)).toBe(reportSignature(same));
    expect(takeReport(r, 1000)).toBe(true);
    expect(takeReport(same, 30_000)).toBe(false);
    expect(takeReport(same, 61_001)).toBe(true);
    expect(queuedReports()).toBe(2);
  });

  it("keeps the last 200 console lines, redacted and cut at 300", () => {
    for (let i = 0; i < 205; i++) keepConsoleLine("warn", [`line ${i}`, { url: "https://x/?token=zzz", refresh_token: "rrr" }], new Date(0));
    const lines = recentConsoleLines();
    expect(lines).toHaveLength(200);
    expect(lines[0]).toContain("line 5");
    expect(lines[0]).not.toContain("zzz");
    expect(lines[0]).toContain('"refresh_token":"[redacted]"');
    keepConsoleLine("error", ["fetch failed", [["X-Api-Key", "H1"]], "https://u:pw@x.test/?sig=G1"], new Date(0));
    expect(recentConsoleLines().at(-1)).toBe('1970-01-01T00:00:00.000Z error fetch failed [["X-Api-Key","[redacted]"]] https://[redacted]@x.test/?sig=[redacted]');
    keepConsoleLine("error", ["y".repeat(400)]);
    expect(recentConsoleLines().at(-1)).toHaveLength(300);
  });
});

describe("display scale", () => {
  it.each([
    [null, 1],
    ["1.43", 1],
    ["0.55", 1],
    ["1.4", 1.4],
    ["0.6", 0.6],
    ["1.07", 1],
    ["abc", 1],
    ["1.15", 1.15],
  ])("reads %s as %s", (stored, out) => {
    expect(readScale(stored, 1)).toBe(out);
  });

  it("steps with Ctrl and the keys, stays in range and resets", () => {
    const k = (key: string, ctrlKey = true) => ({ key, ctrlKey, metaKey: false });
    expect(scaleForKey(k("="), 1, 1)).toBe(1.05);
    expect(scaleForKey(k("+"), 1.4, 1)).toBe(1.4);
    expect(scaleForKey(k("-"), 0.6, 1)).toBe(0.6);
    expect(scaleForKey(k("0"), 1.2, 0.95)).toBe(0.95);
    expect(scaleForKey(k("=", false), 1, 1)).toBeNull();
    expect(clampScale(1.0300001)).toBe(1.05);
    expect(storedScale(1, 1)).toBeNull();
    expect(storedScale(1.1, 1)).toBe("1.1");
  });
});

describe("accent contrast", () => {
  it("darkens a pure yellow on the light page to a contrast of at least 4.5", () => {
    const out = readableAccent("#ffff00", ["#f4f3f1"]);
    expect(contrast(parseHex(out)!, parseHex("#f4f3f1")!)).toBeGreaterThanOrEqual(4.5);
    expect(contrast(parseHex(out)!, parseHex("#f4f3f1")!)).toBeLessThan(4.8);
  });
  it("leaves a readable accent alone and lightens a dark one on the dark page", () => {
    expect(readableAccent("#ff805e", ["#111315"])).toBe("#ff805e");
    const out = readableAccent("#202060", ["#111315"]);
    expect(contrast(parseHex(out)!, parseHex("#111315")!)).toBeGreaterThanOrEqual(4.5);
  });
});

function fakeCommands(over: Partial<UpdateCommands> = {}) {
  const calls: string[] = [];
  const progress: ((p: unknown) => void)[] = [];
  const c: UpdateCommands = {
    check: async () => (calls.push("check"), { version: "0.4.0", currentVersion: "0.3.4" }),
    download: async () => {
      calls.push("download");
      progress.forEach((p) => p({ downloaded: 10, total: 100 }));
    },
    install: async () => void calls.push("install"),
    onProgress: async (h) => (progress.push(h), () => progress.splice(progress.indexOf(h), 1)),
    ...over,
  };
  return { c, calls };
}

describe("update checker", () => {
  beforeEach(() => {
    localStorage.clear();
    resetUpdateState();
  });

  it("downloads a found release, announces it once and holds it ready", async () => {
    const { c, calls } = fakeCommands();
    const told: string[] = [];
    const u = new UpdateChecker(c, (a) => told.push(a.version), () => 5);
    await u.check();
    expect(updateState.get()).toMatchObject({ phase: "ready", available: { version: "0.4.0" }, progress: { downloaded: 10, total: 100 }, lastCheckedMs: 5 });
    await u.check();
    expect(calls).toEqual(["check", "download", "check", "download"]);
    expect(told).toEqual(["0.4.0"]);
    expect(localStorage.getItem("tovel.appUpdate.lastChecked")).toBe("5");
  });

  it("when ready, announces only a newer version and never leaves ready", async () => {
    let version = "0.4.0";
    const { c } = fakeCommands({ check: async () => ({ version, currentVersion: "0.3.4" }) });
    const told: string[] = [];
    const u = new UpdateChecker(c, (a) => told.push(a.version));
    await u.check();
    version = "0.4.1";
    await u.check();
    expect(updateState.get()).toMatchObject({ phase: "ready", available: { version: "0.4.1" } });
    expect(told).toEqual(["0.4.0", "0.4.1"]);
  });

  it("an automatic failure goes back to idle, a requested one shows its message", async () => {
    const { c } = fakeCommands({ check: () => Promise.reject("feed unreachable") });
    const u = new UpdateChecker(c, () => {});
    await u.check(false);
    expect(updateState.get().phase).toBe("idle");
    await u.check(true);
    expect(updateState.get()).toMatchObject({ phase: "error", error: "feed unreachable" });
  });

  it("a check that cannot run in this set-up says updates are off, automatic or asked for, until one runs", async () => {
    const feed = "/storage/v1/object/public/downloads/updates/stable/linux-x86_64/latest.json";
    let answer: () => Promise<unknown> = () => Promise.reject(`update endpoint must use https: http://127.0.0.1:41234${feed}`);
    const { c } = fakeCommands({ check: () => answer() });
    const u = new UpdateChecker(c, () => {});
    await u.check(false);
    expect(updateState.get()).toMatchObject({ phase: "idle", error: null, off: expect.stringMatching(/^Updates are off: .*stand-in cloud on this computer/) });
    await u.check(true);
    expect(updateState.get().phase).toBe("idle");
    answer = () => Promise.reject(`update endpoint must use https: http://cloud.studio.test${feed}`);
    await u.check(true);
    expect(updateState.get().off).toMatch(/isn’t a secure \(https\) address/);
    answer = async () => null;
    await u.check(true);
    expect(updateState.get()).toMatchObject({ phase: "upToDate", off: null });
  });

  it.each([
    ["update check failed: connection refused (127.0.0.1:9)", "the update server didn’t answer. Check your connection and try again."],
    ["update check failed: the feed answered HTTP 500", "the update server’s answer couldn’t be used. Try again later."],
    ["update check failed: the release document is not JSON: at 1", "the update server’s answer couldn’t be used. Try again later."],
    ["download of 0.4.0 failed: HTTP 404", "the update didn’t download. Try again later."],
    ["no update to download", "no update to download"],
  ])("a failed check's words for %j", (message, words) => {
    expect(updatesOffText(message)).toBeNull();
    expect(updateErrorText(message)).toBe(words);
  });

  it("no answer is up to date", async () => {
    const { c } = fakeCommands({ check: async () => null });
    await new UpdateChecker(c, () => {}).check();
    expect(updateState.get().phase).toBe("upToDate");
  });

  it("a failed install returns to ready with the message, or a plain one", async () => {
    for (const [reason, text] of [["disk full", "disk full"], ["", installStoppedText]]) {
      resetUpdateState();
      const { c } = fakeCommands({ install: () => Promise.reject(reason) });
      const u = new UpdateChecker(c, () => {});
      await u.check();
      await u.install();
      expect(updateState.get()).toMatchObject({ phase: "ready", installError: text });
    }
  });
});

describe("network gate", () => {
  const on = (state: string) => ({ active: true, enabled: true, status: { state } });
  it.each([
    [{ active: false, enabled: true, status: { state: "off" } }, false, { vpnOn: false, connected: false, blockedReason: null }],
    [on("connected"), null, { vpnOn: true, connected: true, blockedReason: null }],
    [on("starting"), true, { vpnOn: true, connected: false, blockedReason: null }],
    [on("connected"), false, { vpnOn: true, connected: true, blockedReason: blockedText }],
    [{ active: true, enabled: false, status: { state: "off" } }, false, { vpnOn: false, connected: false, blockedReason: null }],
  ])("status %j with proof %s", (status, proof, out) => {
    expect(gateFor(status, proof)).toEqual(out);
  });

  it("counts only a 204 from the probe host as proof", async () => {
    const answer = (status: number) => (async () => new Response(null, { status })) as unknown as typeof fetch;
    expect(await probeGateway(answer(204))).toBe(true);
    expect(await probeGateway(answer(200))).toBe(false);
    expect(await probeGateway((async () => Promise.reject(new TypeError("offline"))) as unknown as typeof fetch)).toBe(false);
  });
});

describe("usage counters", () => {
  beforeEach(() => localStorage.clear());
  const day = new Date("2026-02-10T09:00:00Z");

  it("keeps one flat record and refuses bad buckets and names", () => {
    countUsage("hr", "opened", 1, day, "ana");
    countUsage("hr", "opened", 2, day, "ana");
    countUsage("bad bucket", "opened", 1, day, "ana");
    countUsage("hr", "Opened", 1, day, "ana");
    countUsage("hr", "secs", -3, day, "ana");
    expect(readUsage()).toEqual({ "ana|2026-02-10|hr|opened": 3 });
  });

  it("posts per day and bucket in batches of 32, subtracts what went, drops old days", async () => {
    for (let i = 0; i < 40; i++) countUsage("hr", `n${i}`, i === 0 ? 90000 : 1, day, "ana");
    countUsage("flow", "opened", 1, new Date("2026-02-01T09:00:00Z"), "ana");
    countUsage("hr", "opened", 1, day, "bo");
    const sent: [string, string, number][] = [];
    const out = await postUsage("ana", async (b, d, counts) => void sent.push([b, d, Object.keys(counts).length]), day);
    expect(out).toBe("done");
    expect(sent).toEqual([["hr", "2026-02-10", 32], ["hr", "2026-02-10", 8]]);
    // 90000 capped at 86400 leaves the rest for the next round
    expect(JSON.parse(localStorage.getItem(usageKey)!)).toEqual({ "ana|2026-02-10|hr|n0": 3600, "bo|2026-02-10|hr|opened": 1 });
  });

  it.each([
    [400, "done", {}],
    [404, "paused", { "ana|2026-02-10|hr|opened": 1 }],
    [500, "ended", { "ana|2026-02-10|hr|opened": 1 }],
  ])("a %s answer", async (status, outcome, left) => {
    countUsage("hr", "opened", 1, day, "ana");
    const out = await postUsage("ana", () => Promise.reject(new ServerHttpError(status, "no")), day);
    expect(out).toBe(outcome);
    expect(readUsage()).toEqual(left);
  });
});

describe("a chip window's counters", () => {
  it("stay in memory and go out as a request that outlives the page", async () => {
    localStorage.clear();
    vi.resetModules();
    const u = await import("../../shell/usage");
    u.keepCountersInMemory();
    const day = new Date("2026-02-10T09:00:00Z");
    u.countUsage("hr", "seconds", 15, day, "ana");
    expect(localStorage.getItem(u.usageKey)).toBeNull();
    const sent: unknown[] = [];
    await u.postUsage("ana", async (b, d, counts, keepalive) => void sent.push([b, d, counts, keepalive]), day, true);
    expect(sent).toEqual([["hr", "2026-02-10", { seconds: 15 }, true]]);
    expect(u.readUsage()).toEqual({});
    expect(localStorage.getItem(u.usageKey)).toBeNull();
  });
});

describe("time in front", () => {
  afterEach(() => vi.useRealTimers());

  it("counts an opening after it settled, and seconds only while active and recently used", () => {
    vi.useFakeTimers();
    let t = 0;
    let active = true;
    const got: string[] = [];
    const clock = createUsageClock({ count: (b, name, n) => got.push(`${b}|${name}|${n}`), active: () => active, now: () => t });
    clock.setFront({ page: "home" });
    vi.advanceTimersByTime(settleMillis - 1);
    clock.setFront({ chip: "hr" }); // Home never settled
    clock.setFront({ chip: "hr" });
    vi.advanceTimersByTime(settleMillis);
    clock.tick();
    active = false;
    clock.tick();
    active = true;
    t = idleMillis + 1;
    clock.tick(); // five minutes without input
    clock.input();
    clock.setFront({ page: "settings" });
    clock.tick();
    vi.advanceTimersByTime(settleMillis);
    clock.setFront(null);
    clock.tick();
    expect(got).toEqual([
      "hr|opened|1",
      `hr|seconds|${tickMillis / 1000}`,
      `_core|tab.settings.seconds|${tickMillis / 1000}`,
      "_core|tab.settings.opened|1",
    ]);
  });
});
