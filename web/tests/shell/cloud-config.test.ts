// @vitest-environment happy-dom
// Web mode's cloud configuration: where it comes from (the address, else
// what is stored), which addresses are taken, and the kept session of an
// older build bound to the cloud it came from when a link names another.
import { beforeEach, describe, expect, it } from "vitest";
import { cloudWebConfig } from "../../shell/cloud-web";

const stored = { url: "https://stored.test", key: "k-stored" };

describe("cloud configuration", () => {
  beforeEach(() => {
    localStorage.clear();
    sessionStorage.clear();
    localStorage.setItem("tovel.cloudWeb", JSON.stringify(stored));
  });

  it.each([
    ["both, trimmed, without trailing slashes", "?cloudUrl=%20https://c.test//%20&cloudKey=%20k1%20", { url: "https://c.test", key: "k1" }],
    ["http to this machine", "?cloudUrl=http://127.0.0.1:5454&cloudKey=k2", { url: "http://127.0.0.1:5454", key: "k2" }],
    ["only one of the two: the stored one", "?cloudUrl=https://c.test", stored],
    ["plain http elsewhere: the stored one", "?cloudUrl=http://c.test&cloudKey=k3", stored],
    ["an address with a user: the stored one", "?cloudUrl=https://u:p@c.test&cloudKey=k4", stored],
    ["not an address: the stored one", "?cloudUrl=c.test&cloudKey=k5", stored],
    ["nothing: the stored one", "", stored],
  ])("%s", (_, search, want) => {
    expect(cloudWebConfig(search)).toEqual(want);
    expect(JSON.parse(localStorage.getItem("tovel.cloudWeb")!)).toEqual(want);
  });

  it("cloudWeb=off forgets the configuration; a stored one without its key is none", () => {
    expect(cloudWebConfig("?cloudWeb=off")).toBeNull();
    expect(localStorage.getItem("tovel.cloudWeb")).toBeNull();
    localStorage.setItem("tovel.cloudWeb", JSON.stringify({ url: "https://c.test", key: "" }));
    expect(cloudWebConfig("")).toBeNull();
  });

  it("a session kept without its cloud belongs to the cloud configured before a link names another", () => {
    const old = { access: "a1", refresh: "r1", expiry: 1, userId: "u1", email: null };
    localStorage.setItem("tovel.cloudWeb.session", JSON.stringify(old));
    sessionStorage.setItem("tovel.cloudWeb.session", JSON.stringify({ access_token: "a2", refresh_token: "r2", user: { id: "u1" } }));
    cloudWebConfig("?cloudUrl=https://other.test&cloudKey=k6");
    expect(JSON.parse(localStorage.getItem("tovel.cloudWeb.session")!)).toEqual({ ...old, url: stored.url });
    expect(JSON.parse(sessionStorage.getItem("tovel.cloudWeb.session")!).url).toBe(stored.url);
    // Once named, it keeps its cloud.
    cloudWebConfig("?cloudUrl=https://third.test&cloudKey=k7");
    expect(JSON.parse(localStorage.getItem("tovel.cloudWeb.session")!).url).toBe(stored.url);
  });
});
