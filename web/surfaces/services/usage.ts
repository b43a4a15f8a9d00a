// Counts clicks on elements marked `data-usage` and posts the counters to
// the team server while a team-server session exists.
import { server } from "../../shell/cloud-adapters";
import { currentUser, isLoggedIn, onLogin } from "../../shell/server-client";
import { countUsage, postUsage } from "../../shell/usage";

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

let started = false;
export function startUsage() {
  if (started) return;
  started = true;
  document.addEventListener(
    "click",
    (e) => {
      const el = (e.target as Element | null)?.closest?.("[data-usage]");
      const name = el?.getAttribute("data-usage");
      if (!el || !name) return;
      const bucket = el.closest("[data-usage-bucket]")?.getAttribute("data-usage-bucket") || "_core";
      countUsage(bucket, `tool.${name}`);
    },
    true,
  );
  setInterval(() => void flushUsage(), 60_000);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") void flushUsage(true);
  });
  window.addEventListener("pagehide", () => void flushUsage(true));
  onLogin(() => void flushUsage());
}
