// Routes into chips and the notifications chips hear. A route opened before
// the chip listens is kept until it registers; one click never delivers
// twice; a notification reaches a chip once per id.
import { sessionStore } from "./hand-off";
import { validTarget, type NotifyTarget } from "./targets";

type RouteHandler = (route: string) => void;
const routeHandlers = new Map<string, Set<RouteHandler>>();
const pendingRoutes = new Map<string, string>();
const openedByShell = new Map<string, number>();
const echoWindow = 1500;
const pendingKey = (pluginId: string) => `${pluginId}.actionSurface`;

function deliverRoute(pluginId: string, route: string) {
  for (const h of Array.from(routeHandlers.get(pluginId) ?? [])) {
    try {
      h(route);
    } catch (e) {
      console.error(`[chipRoutes] ${pluginId} route handler failed`, e);
    }
  }
}

// Opens `route` in chip `pluginId`. `byShell` marks the shell's own opening,
// after which the same route arriving again by event is an echo.
export function openChipRoute(pluginId: string, route: string, options: { byShell?: boolean; now?: number } = {}) {
  const now = options.now ?? Date.now();
  if (options.byShell) openedByShell.set(pluginId, now);
  else {
    const at = openedByShell.get(pluginId);
    if (at !== undefined && now - at <= echoWindow) return;
  }
  if (!route) {
    pendingRoutes.delete(pluginId);
    sessionStore.take(pendingKey(pluginId));
    return;
  }
  if ((routeHandlers.get(pluginId)?.size ?? 0) > 0) {
    deliverRoute(pluginId, route);
    return;
  }
  pendingRoutes.set(pluginId, route);
  sessionStore.set(pendingKey(pluginId), route);
}

export function onOpenRoute(pluginId: string, handler: RouteHandler): () => void {
  let set = routeHandlers.get(pluginId);
  if (!set) routeHandlers.set(pluginId, (set = new Set()));
  set.add(handler);
  const pending = pendingRoutes.get(pluginId);
  if (pending !== undefined) {
    pendingRoutes.delete(pluginId);
    sessionStore.take(pendingKey(pluginId));
    queueMicrotask(() => {
      try {
        handler(pending);
      } catch (e) {
        console.error(`[chipRoutes] ${pluginId} route handler failed`, e);
      }
    });
  }
  return () => {
    set.delete(handler);
  };
}

// A chip reference opens its chip (the shell's navigation does that) at the
// route.
export function openRef(pluginId: string, route: string) {
  sessionStore.set(`${pluginId}.actionSurface`, route);
  window.dispatchEvent(new CustomEvent("tovel:open-chip-plugin", { detail: { pluginId } }));
}

// Routes that chip windows and other parts of the page announce.
if (typeof window !== "undefined") {
  window.addEventListener("tovel:chip-route", (e) => {
    const d = (e as CustomEvent).detail as { chipId?: unknown; route?: unknown } | undefined;
    if (typeof d?.chipId === "string" && typeof d.route === "string") openChipRoute(d.chipId, d.route);
  });
}

// ---- notifications

export interface ShellNotification {
  id: number | string;
  pluginId?: string | null;
  title?: string;
  body?: string | null;
  actionSurface?: string | null;
  target?: unknown;
  kind?: string | null;
  refKind?: string | null;
  refId?: string | null;
  createdAt?: string | number | null;
}

const chipIdRe = /^[a-z0-9][a-z0-9_-]{0,63}$/;

// Where a notification without a valid target of its own leads.
export function decideTarget(n: ShellNotification): NotifyTarget {
  if (validTarget(n.target)) return n.target;
  const route = (r: string | null | undefined) => (r ? { route: r } : {});
  if (n.refKind === "support_ticket") return { kind: "core", surface: "support", ...route(n.refId ? `ticket/${n.refId}` : null) };
  if (n.refKind === "account") return { kind: "core", surface: "companyAdmin" };
  const action = n.actionSurface ?? "";
  if (n.refKind === "settings" || n.kind === "settings" || action.startsWith("settings:")) {
    const rest = action.startsWith("settings:") ? action.slice("settings:".length) : "";
    return { kind: "core", surface: "settings", route: rest || "integrations" };
  }
  const chip = n.pluginId && chipIdRe.test(n.pluginId) ? n.pluginId : n.refKind && chipIdRe.test(n.refKind) ? n.refKind : null;
  if (chip) return { kind: "chip", chipId: chip, ...route(n.actionSurface || n.refId) };
  return { kind: "core", surface: "home" };
}

type NotifyHandler = (n: {
  id: number | string;
  title?: string;
  body?: string | null;
  actionSurface?: string | null;
  target: NotifyTarget;
  kind?: string | null;
  createdAt?: string | number | null;
}) => void;
const notifyHandlers = new Map<string, Set<NotifyHandler>>();
const seenIds: number[] = [];
const seen = new Set<number>();

export function onNotification(pluginId: string, handler: NotifyHandler): () => void {
  let set = notifyHandlers.get(pluginId);
  if (!set) notifyHandlers.set(pluginId, (set = new Set()));
  set.add(handler);
  return () => {
    set.delete(handler);
  };
}

// Every notification that reaches the shell (list, stream or cloud) comes
// here; each numeric id is delivered once.
export function deliverNotification(n: ShellNotification) {
  const id = Number(n.id);
  if (Number.isFinite(id)) {
    if (seen.has(id)) return;
    seen.add(id);
    seenIds.push(id);
    if (seenIds.length > 512) for (const old of seenIds.splice(0, 256)) seen.delete(old);
  }
  if (!n.pluginId) return;
  const record = {
    id: n.id,
    title: n.title,
    body: n.body,
    actionSurface: n.actionSurface,
    target: decideTarget(n),
    kind: n.kind,
    createdAt: n.createdAt,
  };
  for (const h of Array.from(notifyHandlers.get(n.pluginId) ?? [])) {
    try {
      h(record);
    } catch {
      // a chip's handler failing is its own
    }
  }
}
