// Opening surfaces from anywhere: the hub registers one navigator, and
// chips, links and the back end reach it through `openTarget`.
import type { NoticeTone } from "../shell/notice";
import { chipById, chipSources } from "./chip-registry";
import { openChipRoute } from "./chip-routes";
import { openableUrl } from "./targets";

export type CoreSurface = "home" | "tools" | "settings" | "support" | "profile" | "companyAdmin";
export type NavTarget =
  | { kind: "chip"; chipId: string; route?: string }
  | { kind: "core"; surface: CoreSurface; route?: string }
  | { kind: "url"; url: string };

export interface ShellNavigator {
  openCore(surface: string, route?: string): void;
  openChipInline(label: string): void;
  isEnabled(moduleId: string): boolean;
  notice(text: string, tone?: NoticeTone): void;
  // The chip's tile label and manifest label, when it has a tile.
  chipLabel?(moduleId: string): { tile: string | null; manifest: string | null } | null;
  openChip?(moduleId: string, route?: string): void;
}

export const COMPANY_ADMIN_MODULE = "studioadmin";
const cores = new Set(["home", "tools", "settings", "support", "profile", "companyAdmin"]);

let navigator: ShellNavigator | null = null;
let pendingPoll: ReturnType<typeof setInterval> | null = null;

export function registerShellNavigator(n: ShellNavigator): () => void {
  navigator = n;
  return () => {
    if (navigator === n) navigator = null;
  };
}

function isTarget(v: unknown): v is NavTarget {
  if (!v || typeof v !== "object") return false;
  const t = v as Record<string, unknown>;
  const routeOk = t.route === undefined || typeof t.route === "string";
  if (t.kind === "chip") return typeof t.chipId === "string" && !!t.chipId && routeOk;
  if (t.kind === "core") return typeof t.surface === "string" && cores.has(t.surface) && routeOk;
  // Anything but an https address is dropped, wherever the target came from.
  if (t.kind === "url") return openableUrl(t.url);
  return false;
}

export function hashForTarget(target: NavTarget): string {
  return `#open=${encodeURIComponent(JSON.stringify(target))}`;
}

export function targetFromHash(hash: string): NavTarget | null {
  if (!hash.startsWith("#open=")) return null;
  try {
    const v = JSON.parse(decodeURIComponent(hash.slice("#open=".length)));
    return isTarget(v) ? v : null;
  } catch {
    return null;
  }
}

// Moves focus to the element a delivered route marks with
// `data-route-focus`, once it is there (looked for after 120 ms, then
// watched for up to 4 s).
export function focusRoute() {
  const apply = (el: Element) => {
    const h = el as HTMLElement;
    if (!h.matches("a, button, input, select, textarea, [tabindex]")) h.setAttribute("tabindex", "-1");
    h.scrollIntoView({ block: "center" });
    h.focus();
  };
  setTimeout(() => {
    const found = document.querySelector("[data-route-focus]");
    if (found) return apply(found);
    const observer = new MutationObserver(() => {
      const el = document.querySelector("[data-route-focus]");
      if (el) {
        observer.disconnect();
        apply(el);
      }
    });
    observer.observe(document.body, { childList: true, subtree: true, attributes: true });
    setTimeout(() => observer.disconnect(), 4000);
  }, 120);
}

// A target may name a chip before the chips have loaded (a notification or
// an address at start): it waits for them, up to 8 s. Once the chips have
// loaded and the catalogue does not offer the chip, it is not coming, and
// the person is told at once.
function openChipWhenReady(n: ShellNavigator, moduleId: string, route?: string) {
  if (pendingPoll) clearInterval(pendingPoll);
  pendingPoll = null;
  const ready = () => n.isEnabled(moduleId) && !!n.chipLabel?.(moduleId)?.tile;
  const notComing = () => chipSources.loaded && chipSources.offered !== null && !chipSources.offered.has(moduleId) && !chipById(moduleId)?.builtIn;
  const open = () => {
    if (route) openChipRoute(moduleId, route, { byShell: true });
    n.openChip?.(moduleId, route);
  };
  const refuse = () => {
    const l = n.chipLabel?.(moduleId);
    n.notice(`You can't open ${l?.manifest || l?.tile || "this chip"}: it isn't installed or you don't have access. Ask your company admin.`, "error");
  };
  if (ready()) return open();
  if (notComing()) return refuse();
  const started = Date.now();
  const poll = setInterval(() => {
    if (ready()) {
      clearInterval(poll);
      pendingPoll = null;
      open();
    } else if (notComing() || Date.now() - started >= 8000) {
      clearInterval(poll);
      pendingPoll = null;
      refuse();
    }
  }, 250);
  pendingPoll = poll;
}

// Whether a chip can be opened now: the person has it turned on and it has a
// tile to open.
export function canOpenChip(moduleId: string): boolean {
  const n = navigator;
  return !!n && n.isEnabled(moduleId) && !!n.chipLabel?.(moduleId)?.tile;
}

export function openTarget(target: NavTarget): boolean {
  const n = navigator;
  if (!n || !isTarget(target)) return false;
  if (target.kind === "url") {
    window.open(target.url, "_blank", "noopener,noreferrer");
    return true;
  }
  if (target.kind === "chip") {
    openChipWhenReady(n, target.chipId, target.route);
    return true;
  }
  if (target.surface === "companyAdmin") {
    openChipWhenReady(n, COMPANY_ADMIN_MODULE, target.route);
    return true;
  }
  n.openCore(target.surface, target.route);
  if (target.route) focusRoute();
  return true;
}
