// Counts clicks on elements marked `data-usage`, the time a page or chip is
// in front and how often it comes to the front, and posts the counters to
// the team server while a team-server session exists.
import { server } from "../../shell/cloud-adapters";
import { currentUser, isLoggedIn, onLogin } from "../../shell/server-client";
import { countUsage, createUsageClock, keepCountersInMemory, postUsage, tickMillis, type UsageFront } from "../../shell/usage";

const pauseMillis = 30 * 60_000;
let pausedUntil = 0;
let flushing = false;

export async function flushUsage(keepalive = false) {
  if (flushing || !isLoggedIn() || Date.now() < pausedUntil) return;
  flushing = true;
  try {
    const post = (bucket: string, day: string, counts: Record<string, number>, ka: boolean) =>
      server.pluginData.postCounts(bucket, day, counts, ka) as Promise<unknown>;
    const outcome = await postUsage(currentUser() ?? "", post, new Date(), keepalive);
    if (outcome === "paused") pausedUntil = Date.now() + pauseMillis;
  } catch {
    // the next round tries again
  } finally {
    flushing = false;
  }
}

const clock = createUsageClock({
  count: (bucket, name, n) => countUsage(bucket, name, n),
  active: () => document.hasFocus() && document.visibilityState === "visible",
});

// The hub says which page or chip is in front.
export const setUsageFront = (front: UsageFront) => clock.setFront(front);

let started = false;
// `chip` names the chip of a chip window: its counters stay in memory, its
// chip is always in front, and they go out only when the window hides or
// closes, as a request that outlives the page.
export function startUsage(chip?: string) {
  if (started) return;
  started = true;
  if (chip) keepCountersInMemory();
  document.addEventListener(
    "click",
    (e) => {
      const el = (e.target as Element | null)?.closest?.("[data-usage]");
      const name = el?.getAttribute("data-usage");
      if (!el || !name) return;
      const bucket = el.closest("[data-usage-bucket]")?.getAttribute("data-usage-bucket") || chip || "_core";
      countUsage(bucket, `tool.${name}`);
    },
    true,
  );
  for (const e of ["keydown", "pointerdown", "pointermove", "wheel"]) {
    window.addEventListener(e, () => clock.input(), { capture: true, passive: true });
  }
  setInterval(() => clock.tick(), tickMillis);
  if (chip) {
    clock.setFront({ chip });
  } else {
    setInterval(() => void flushUsage(), 60_000);
    onLogin(() => void flushUsage());
  }
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") void flushUsage(true);
  });
  window.addEventListener("pagehide", () => void flushUsage(true));
}
