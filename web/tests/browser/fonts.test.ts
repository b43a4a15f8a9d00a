// The faces the appearance settings offer besides the system's own are
// shipped with the interface: each loads from the bundle at the weights the
// interface uses, and its licence travels with it.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startWebSide, type WebSide } from "../harness/web-page";

let web: WebSide;
beforeAll(async () => {
  web = await startWebSide();
});
afterAll(async () => {
  await web?.close();
});

const shipped = [
  { family: "Space Grotesk", licence: "/licenses/Space-Grotesk-OFL.txt" },
  { family: "Bricolage Grotesque", licence: "/licenses/Bricolage-Grotesque-OFL.txt" },
  { family: "JetBrains Mono", licence: "/licenses/JetBrains-Mono-OFL.txt" },
];

describe("shipped fonts", () => {
  it("load from the bundle at weights 300 to 600, each with its licence", async () => {
    const page = await web.open();
    const out = await page.evaluate(async (faces) => {
      const result: Record<string, unknown> = {};
      for (const f of faces) {
        const loaded: string[] = [];
        for (const w of [300, 400, 500, 600]) {
          const got = await document.fonts.load(`${w} 16px "${f.family}"`, "Aa");
          if (got.some((x) => x.family.replace(/"/g, "") === f.family && x.status === "loaded" && x.weight === String(w))) loaded.push(String(w));
        }
        const licence = await fetch(f.licence).then((r) => r.text());
        result[f.family] = { loaded, ofl: licence.includes("SIL Open Font License, Version 1.1") };
      }
      return result;
    }, shipped);
    for (const f of shipped) expect(out[f.family], f.family).toEqual({ loaded: ["300", "400", "500", "600"], ofl: true });
  });
});
