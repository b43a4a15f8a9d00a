// The retry policy with its clock, sleep and jitter replaced.
import { describe, expect, it } from "vitest";
import { classifyFailure, isIdempotent, restEnvelope, withRetry } from "../../shell/cloud";

function run(call: { name: string; args?: unknown }, outcomes: (() => unknown)[], options = {}) {
  let t = 0;
  const sleeps: number[] = [];
  let attempts = 0;
  const p = withRetry(
    call,
    async () => {
      const o = outcomes[Math.min(attempts++, outcomes.length - 1)];
      return o();
    },
    { random: () => 0.5, now: () => t, sleep: async (ms: number) => { sleeps.push(ms); t += ms; }, ...options },
  );
  return p.then(
    (value) => ({ value, attempts, sleeps }),
    (error: Error) => ({ error: error.message, attempts, sleeps }),
  );
}
const fail = (m: string) => () => {
  throw new Error(m);
};

describe("withRetry", () => {
  it("repeats an uncertain failure only for calls that are safe to repeat", async () => {
    expect((await run({ name: "notif_send" }, [fail("cloud:network: couldn't reach the cloud (x): y")])).attempts).toBe(1);
    const list = await run({ name: "notif_list" }, [fail("cloud:network: couldn't reach the cloud (x): y")]);
    expect(list.attempts).toBe(6);
    // Full jitter under a cap that doubles from 500 ms.
    expect(list.sleeps).toEqual([250, 500, 1000, 2000, 4000]);
  });

  it("waits what the server asks for, whatever the call, within the budget", async () => {
    const env = await run({ name: "flow_http", args: { p_method: "POST", p_path: "/tasks" } }, [
      () => ({ status: 429, body: { retryAfter: 2 } }),
      () => ({ status: 200, body: { ok: true } }),
    ]);
    expect(env).toMatchObject({ value: { status: 200 }, attempts: 2, sleeps: [2250] });
    const far = await run({ name: "notif_list" }, [fail("pg:http_429: slow down (retry after 900s)")]);
    expect(far).toMatchObject({ attempts: 1, sleeps: [] });
  });

  it("tries a statement time-out at most twice and never repeats a plain failure", async () => {
    expect((await run({ name: "get_me" }, [fail("pg:57014: canceling statement due to statement timeout")])).attempts).toBe(2);
    expect((await run({ name: "get_me" }, [fail("pg:42501: permission denied")])).attempts).toBe(1);
  });

  it("classifies failures by their text", () => {
    const table: [string, string, number | undefined][] = [
      ["cloud:over_email_send_rate_limit: wait", "refused", undefined],
      ["cloud:busy: later", "refused", undefined],
      ["storage:503: down (Retry After 7 s)", "refused", 7000],
      ["TypeError: Failed to fetch", "maybe", undefined],
      ["storage:404: missing", "fatal", undefined],
    ];
    for (const [m, kind, wait] of table) {
      const o = classifyFailure(new Error(m));
      expect({ kind: o.kind, waitMs: o.waitMs }, m).toEqual({ kind, waitMs: wait });
    }
  });

  it("knows which envelope calls are safe to repeat", () => {
    const env = (name: string, p_method: string, p_path: string, p_body: unknown = null) => ({ name, args: { p_method, p_path, p_body } });
    expect(isIdempotent(env("flow_http", "POST", "/cards/42/data"))).toBe(true);
    expect(isIdempotent(env("flow_http", "POST", "/cards/42/data/x"))).toBe(false);
    expect(isIdempotent(env("bk_http", "POST", "/v1/bookkeeping/sales/inv/7/pdf"))).toBe(true);
    expect(isIdempotent(env("bk_http", "POST", "/v1/bookkeeping/sales", { idempotencyKey: "k" }))).toBe(true);
    expect(isIdempotent(env("flow_http", "DELETE", "/tasks/1"))).toBe(false);
    expect(isIdempotent({ name: "download:flow-files" })).toBe(true);
  });
});

describe("restEnvelope", () => {
  it("builds the envelope of a flow request with the prefix stripped", () => {
    expect(restEnvelope("get", "/v1/flow/tasks?a=1&b=2&a=3", undefined, { "IF-MATCH": "W/\"7\"" }, { stripPrefix: "/v1/flow" })).toEqual({
      p_method: "GET",
      p_path: "/tasks",
      p_query: { a: ["1", "3"], b: "2" },
      p_body: null,
      p_if_match: 'W/"7"',
    });
    expect(restEnvelope("POST", "/v1/flow", { x: 1 }, null, { stripPrefix: "/v1/flow" }).p_path).toBe("/");
    expect(restEnvelope("POST", "/v1/flowx/a", null, null, { stripPrefix: "/v1/flow" }).p_path).toBe("/v1/flowx/a");
  });
});
