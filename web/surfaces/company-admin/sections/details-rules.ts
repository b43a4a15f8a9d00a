// The company background's rules: what the stored appearance reads as, and
// when a choice differs from it.

type Rec = Record<string, unknown>;

export interface Background {
  mode: "photo" | "colour";
  light: string;
  dark: string;
}

export const defaultBackground: Background = { mode: "photo", light: "#eef0f3", dark: "#16181c" };
export const lightSwatches = ["#eef0f3", "#f4efe6", "#e8f0ea", "#e7edf6", "#f3e9ef"];
export const darkSwatches = ["#16181c", "#1c1a17", "#14201a", "#121a26", "#22161d"];
const hexRe = /^#[0-9a-f]{6}$/i;

export function readBackground(answer: unknown): Background {
  const c = (answer as Rec | null)?.company as Rec | null | undefined;
  if (!c || typeof c !== "object") return defaultBackground;
  return {
    mode: c.mode === "colour" ? "colour" : "photo",
    light: typeof c.light === "string" && hexRe.test(c.light) ? c.light.toLowerCase() : defaultBackground.light,
    dark: typeof c.dark === "string" && hexRe.test(c.dark) ? c.dark.toLowerCase() : defaultBackground.dark,
  };
}
export function sameBackground(a: Background, b: Background): boolean {
  if (a.mode !== b.mode) return false;
  return a.mode === "photo" || (a.light === b.light && a.dark === b.dark);
}

