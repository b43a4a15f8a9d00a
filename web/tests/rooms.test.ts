// The interface's three rooms keep to their imports: `web/shell/` never
// reaches the SDK or a surface, the SDK never reaches a surface, and a
// surface never reaches another (what two share moves into the kit or the
// shell). The frame's table of lazy imports is the one place that names
// every surface, and the background services sit beside the frame.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, normalize, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { expect, it } from "vitest";

const web = fileURLToPath(new URL("..", import.meta.url));

function sources(dir: string): string[] {
  return readdirSync(join(web, dir), { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile() && /\.(ts|tsx)$/.test(e.name))
    .map((e) => relative(web, join(e.parentPath, e.name)));
}

// Every relative import and dynamic import of a file, as paths under web/.
function importsOf(file: string): string[] {
  const text = readFileSync(join(web, file), "utf8");
  const out: string[] = [];
  for (const m of text.matchAll(/(?:from\s+|import\s*\(\s*|import\s+)"(\.{1,2}\/[^"]+)"/g)) out.push(normalize(join(dirname(file), m[1])));
  return out;
}

const room = (path: string) => path.split("/")[0];
const surfaceOf = (path: string) => path.split("/")[1];

it("each room imports only what it may", () => {
  const faults: string[] = [];
  for (const file of [...sources("shell"), ...sources("sdk"), ...sources("surfaces")]) {
    for (const target of importsOf(file)) {
      const from = room(file);
      const to = room(target);
      if (from === "shell" && (to === "sdk" || to === "surfaces")) faults.push(`${file} -> ${target}`);
      if (from === "sdk" && to === "surfaces") faults.push(`${file} -> ${target}`);
      if (from === "surfaces" && to === "surfaces") {
        const a = surfaceOf(file);
        const b = surfaceOf(target);
        const allowed = a === b || file === "surfaces/frame/surfaces.tsx" || target === "surfaces/frame/navigation" || (a === "frame" && b === "services");
        if (!allowed) faults.push(`${file} -> ${target}`);
      }
    }
  }
  expect(faults).toEqual([]);
});
