// Where a notification leads: a chip (at a route), a core surface or an
// outside page, and which of those a chip may name.
export type NotifyTarget =
  | { kind: "chip"; chipId: string; route?: string }
  | { kind: "core"; surface: string; route?: string }
  | { kind: "url"; url: string };

const chipIdRe = /^[a-z0-9][a-z0-9_-]{0,63}$/;
const coreSurfaces = new Set(["support", "settings", "companyAdmin", "profile", "home"]);

// The only outside addresses a target may open: https, of a bounded
// length. Every place that opens a target (the notification list, a push
// alert, an "#open=" address) goes through this one rule.
export function openableUrl(url: unknown): url is string {
  return typeof url === "string" && url.startsWith("https://") && url.length <= 2000;
}

export function validTarget(t: unknown): t is NotifyTarget {
  if (!t || typeof t !== "object") return false;
  const r = t as Record<string, unknown>;
  const routeOk = r.route === undefined || r.route === null || (typeof r.route === "string" && r.route.length <= 500);
  if (r.kind === "chip") return typeof r.chipId === "string" && chipIdRe.test(r.chipId) && routeOk;
  if (r.kind === "core") return typeof r.surface === "string" && coreSurfaces.has(r.surface) && routeOk;
  if (r.kind === "url") return openableUrl(r.url);
  return false;
}

// The target a chip's notification carries, or the reason it has none.
export function notifyTarget(
  pluginId: string,
  request: { target?: unknown; actionSurface?: string | null },
): { ok: true; target: NotifyTarget } | { ok: false; error: string } {
  let t: unknown = request.target ?? { kind: "chip", route: request.actionSurface ?? undefined };
  if (t && typeof t === "object" && (t as Record<string, unknown>).kind === "chip" && !(t as Record<string, unknown>).chipId) {
    t = { ...(t as object), chipId: pluginId };
  }
  if (t && typeof t === "object" && (t as Record<string, unknown>).route === "") t = { ...(t as object), route: undefined };
  if (!validTarget(t)) return { ok: false, error: "notify.send: invalid target" };
  if (t.kind === "url" || (t.kind === "chip" && t.chipId !== pluginId)) {
    return { ok: false, error: "notify.send: a chip may only target itself or a core surface" };
  }
  return { ok: true, target: t };
}
