// @vitest-environment happy-dom
// The step-up dialog's words for a failed check, by how the check failed.
import { describe, expect, it } from "vitest";
import { ServerHttpError } from "../../shell/server-client";
import { stepUpFailure } from "../../shell/step-up";

describe("a failed step-up check", () => {
  it.each([
    [new ServerHttpError(429, "slow down"), "Too many wrong codes. Wait a few minutes, then try again."],
    [new ServerHttpError(400, "wrong code", { error: "wrong code", code: "mfa_invalid_code" }), "That code didn't match. Try the current one from your app."],
    [new ServerHttpError(500, "the factor store is down"), "the factor store is down"],
    [new Error(""), "Couldn't check the code."],
    ["a bare string", "Couldn't check the code."],
  ])("%s", (e, words) => expect(stepUpFailure(e)).toBe(words));
});
