// Every surface a member reaches (Company Admin is not among them), in the sample studio at
// both window sizes: no serious axe finding, no clipped or overlapping text,
// the rail in place. Screenshots of every view go to the build's test-logs.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { faultLines, sizes, studioChips, walkSurfaces } from "../harness/every-surface";
import { adminOnly } from "../harness/fake-team-server";
import { startSampleStudio, type SampleStudio } from "../harness/sample-studio";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
let studio: SampleStudio;
beforeAll(async () => {
  web = await startWebSide();
  studio = await startSampleStudio();
});
afterAll(async () => {
  await studio?.team.close();
  await web?.close();
});

describe.concurrent("every surface as a member", () => {
  it.each(sizes)("at $width×$height", async (size) => {
    const results = await walkSurfaces(web, { url: studio.team.url, chips: studioChips(studio) }, { ...studio.member, admin: false }, size);
    expect(results.length).toBeGreaterThan(10);
    expect(faultLines(results)).toEqual([]);
    // No surface asks a member's server for what only an admin may ask.
    const asked = studio.team.log.filter((r) => studio.team.tokens.get((r.headers.authorization ?? "").slice(7)) === studio.member.username && adminOnly(r.method, r.path.split("?")[0]));
    expect(asked.map((r) => `${r.method} ${r.path}`)).toEqual([]);
  }, 600000);
});
