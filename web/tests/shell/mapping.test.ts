// Cloud failures as the team server's errors, and envelope answers.
import { describe, expect, it } from "vitest";
import { mapCloudFailure, readEnvelope } from "../../shell/cloud-adapters";
import { ServerHttpError } from "../../shell/server-client";

const mapped = (m: string) => {
  const e = mapCloudFailure(new Error(m));
  return e instanceof ServerHttpError ? { status: e.status, message: e.message, code: e.code, body: e.body } : (e as Error).message;
};

describe("mapCloudFailure", () => {
  it("turns cloud and procedure failures into statuses and codes", () => {
    expect(mapped("pg:23505: duplicate key value")).toMatchObject({ status: 409, code: "23505", message: "duplicate key value" });
    expect(mapped("pg:P0002: ticket_not_found")).toMatchObject({ status: 404, code: "ticket_not_found" });
    expect(mapped("pg:XX000: it broke")).toMatchObject({ status: 500, code: "XX000" });
    expect(mapped("pg:XX000: boom")).toMatchObject({ status: 500, code: "boom" });
    expect(mapped("pg:42501: forbidden_by_rule leads_only: only team leads")).toEqual({
      status: 403, message: "only team leads", code: "forbidden_by_rule", body: { error: "only team leads", code: "forbidden_by_rule", rule: "leads_only" },
    });
    expect(mapped("cloud:over_request_rate_limit: slow")).toMatchObject({ status: 429, code: "over_request_rate_limit" });
    expect(mapped("cloud:mfa_challenge_expired: again")).toMatchObject({ status: 400, code: "mfa_invalid_code" });
    expect(mapped("cloud:not_signed_in: sign in first")).toBe("cloud:not_signed_in: sign in first");
    expect(mapped("cloud:network: couldn't reach the cloud (x): y")).toBe("cloud:network: couldn't reach the cloud (x): y");
    expect(mapped("something else")).toBe("something else");
  });
});

describe("readEnvelope", () => {
  it("answers the body, nothing for 204, and fails for errors and unreadable replies", () => {
    expect(readEnvelope({ status: 200, body: { a: 1 } })).toEqual({ a: 1 });
    expect(readEnvelope({ status: 204, body: null })).toBeUndefined();
    expect(() => readEnvelope({ body: {} })).toThrow("The cloud sent an unreadable reply");
    try {
      readEnvelope({ status: 412, body: { error: { message: "stale" } } });
    } catch (e) {
      expect(e).toBeInstanceOf(ServerHttpError);
      expect((e as ServerHttpError).status).toBe(412);
      expect((e as ServerHttpError).message).toBe("stale");
    }
  });
});
