// A chip window loads the same page; it shows one chip, named by the
// engine's init script or by the address.

export interface ChipWindowParams {
  plugin: string;
  surface: string;
  params: Record<string, string>;
}

declare global {
  interface Window {
    __tovelPluginWin?: { plugin?: unknown; surface?: unknown; params?: unknown };
  }
}

export function chipWindowParams(
  global: Window["__tovelPluginWin"],
  search: string,
): ChipWindowParams | null {
  if (global && typeof global.plugin === "string" && global.plugin) {
    const params: Record<string, string> = {};
    if (global.params && typeof global.params === "object") {
      for (const [k, v] of Object.entries(global.params as Record<string, unknown>)) if (typeof v === "string") params[k] = v;
    }
    return { plugin: global.plugin, surface: typeof global.surface === "string" ? global.surface : "chip", params };
  }
  const q = new URLSearchParams(search);
  if (q.get("surface") !== "pluginwin" && !global) return null;
  const plugin = q.get("plugin");
  if (!plugin) return { plugin: "", surface: q.get("tvsurface") ?? "chip", params: {} };
  const params: Record<string, string> = {};
  for (const [k, v] of q) if (k !== "surface" && k !== "plugin" && k !== "tvsurface") params[k] = v;
  return { plugin, surface: q.get("tvsurface") ?? "chip", params };
}

export const isChipWindow = () => chipWindowParams(window.__tovelPluginWin, location.search) !== null;
