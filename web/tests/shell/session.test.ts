// @vitest-environment happy-dom
// When a team-server session counts as expired, and the store's rule that
// a late answer of an older fetch never wins.
import { beforeEach, describe, expect, it } from "vitest";
import { isLoggedIn, keys, serverUrl, setServerUrl } from "../../shell/server-client";

const hour = 3600000;
function session(age: number, keep: string, idle?: string) {
  localStorage.clear();
  localStorage.setItem(keys.token, "t");
  localStorage.setItem(keys.lastAuth, String(Date.now() - age));
  localStorage.setItem(keys.keep, keep);
  if (idle !== undefined) localStorage.setItem(keys.idleMins, idle);
}

describe("team-server session age", () => {
  beforeEach(() => localStorage.clear());
  it("expires by age from sign-in unless kept", () => {
    const table: [number, string, string | undefined, boolean][] = [
      [365 * 24 * hour, "1", undefined, true],
      [11 * hour, "0", undefined, true],
      [13 * hour, "0", undefined, false],
      [29 * 60000, "0", "30", true],
      [31 * 60000, "0", "30", false],
      [13 * hour, "0", "-5", false],
    ];
    for (const [age, keep, idle, counts] of table) {
      session(age, keep, idle);
      expect(isLoggedIn(), `${age} ${keep} ${idle}`).toBe(counts);
    }
  });

  it("uses the built-in server until one is set, trimmed and without trailing slashes", () => {
    expect(serverUrl()).toBe("http://tovel-server.studio.example:8787");
    setServerUrl("  https://team.example.test///  ");
    expect(localStorage.getItem(keys.url)).toBe("https://team.example.test");
  });
});
