// @vitest-environment happy-dom
// What the support diagnostics name of this installation's chips.
import { describe, expect, it } from "vitest";
import { registerBuiltInChip, registerChips, type ChipEntry } from "../../sdk/chip-registry";
import { loadedVersions } from "../../sdk/chips";
import { diagnosticsPayload } from "../../surfaces/help/support";

const chip = (id: string, more: Partial<ChipEntry> = {}) => ({ id, label: id, ...more }) as ChipEntry;

describe("support diagnostics", () => {
  it("list the loaded chips sorted by id with their versions, never Company Admin or an entry tile", () => {
    registerBuiltInChip(chip("studioadmin", { label: "Company Admin" }));
    registerChips([
      chip("wiki"),
      chip("hr"),
      chip("hr-leave", { entry: { moduleId: "hr", id: "leave", route: "/leave" } }),
      chip("bookkeeping"),
    ]);
    loadedVersions.set("hr", "2.4.1");
    loadedVersions.set("wiki", "0.9.0");
    expect(diagnosticsPayload(null).chips).toEqual([
      { id: "bookkeeping", version: null },
      { id: "hr", version: "2.4.1" },
      { id: "wiki", version: "0.9.0" },
    ]);
  });
});
