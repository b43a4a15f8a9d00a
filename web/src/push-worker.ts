// The browser version's push worker and the targets it hands the page: an
// alert clicked while a page is open arrives here as the worker's
// "tovel-open-target" message; one clicked with no page open opens a new
// page whose address ends in "#open=" and the target. The desktop program
// never registers the worker and takes no target from its address.
import { hashForTarget, openTarget, targetFromHash, type NavTarget } from "../sdk/navigation";

// The hub registers its navigator once it is mounted; until then a target
// waits (a sign-in may come first, so the wait is generous).
function openWhenReady(target: NavTarget, started = Date.now()) {
  if (openTarget(target)) return;
  if (Date.now() - started < 120_000) setTimeout(() => openWhenReady(target, started), 250);
}

export function startPushWorker(productName: string) {
  const fromAddress = targetFromHash(location.hash);
  if (fromAddress) {
    history.replaceState(history.state, "", location.pathname + location.search);
    openWhenReady(fromAddress);
  }
  if (!("serviceWorker" in navigator) || !/^https?:$/.test(location.protocol)) return;
  navigator.serviceWorker.addEventListener("message", (e: MessageEvent) => {
    const d = e.data as { type?: unknown; target?: unknown } | null;
    if (!d || d.type !== "tovel-open-target") return;
    // Only a well-formed target is opened.
    const target = targetFromHash(hashForTarget(d.target as NavTarget));
    if (target) openWhenReady(target);
  });
  navigator.serviceWorker.register(`/sw.js?name=${encodeURIComponent(productName)}`).catch(() => {
    // No worker (a private window, an insecure address): no push alerts.
  });
}
