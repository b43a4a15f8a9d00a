// The kit's date field driven as a person does: day, month and year typed
// into its segments; its value read back as "YYYY-MM-DD" from the segments.
import type { Locator } from "playwright-core";

export async function fillDate(field: Locator, iso: string) {
  const [y, m, d] = iso.split("-");
  await field.getByRole("spinbutton").first().click();
  await field.page().keyboard.type(`${d}${m}${y}`);
}

// What the field shows, e.g. "27 Dec 2026" (or "dd mm yyyy" when empty).
export async function dateText(field: Locator): Promise<string> {
  return ((await field.locator(".kit-date-field__input").textContent()) ?? "").replace(/\s+/g, " ").trim();
}

