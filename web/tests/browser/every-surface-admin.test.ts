// Every surface an admin reaches, in the sample studio at
// both window sizes: no serious axe finding, no clipped or overlapping text,
// the rail in place. Screenshots of every view go to the build's test-logs.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { faultLines, sizes, studioChips, walkSurfaces } from "../harness/every-surface";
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

// The everyday surfaces and Company Admin's views walk side by side.
const walks = sizes.flatMap((size) => (["everyday", "admin"] as const).map((part) => [`${part} views at ${size.width}×${size.height}`, { size, part }] as const));
describe.concurrent("every surface as an admin", () => {
  it.each(walks)("%s", async (_, { size, part }) => {
    const results = await walkSurfaces(web, { url: studio.team.url, chips: studioChips(studio) }, { ...studio.owner, admin: true }, size, part);
    expect(results.length).toBeGreaterThan(part === "admin" ? 20 : 10);
    expect(faultLines(results)).toEqual([]);
  }, 600000);
});
