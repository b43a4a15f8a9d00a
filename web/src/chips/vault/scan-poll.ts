// Polling the library's status while a scan may run: every 500 ms, until a
// scan that was seen has ended, no scan showed up within a few polls, or the
// found count stood still for more than 1200 polls (ten minutes).
import { readStatus } from "./load-library";
import type { VaultFiles } from "./library-types";

export const POLL_MS = 500;
export const STALL_POLLS = 1200;
// Polls without a scan after which the background watch gives up.
export const WATCH_NO_SCAN_POLLS = 4;
// The same for a caller that waits for files it has just added.
export const WAIT_NO_SCAN_POLLS = 8;
// The background watch reloads after every this many polls.
export const WATCH_RELOAD_EVERY = 10;

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export interface PollOptions {
  noScanPolls: number;
  onFound?(found: number): void;
  // Called after each poll with its number (from 1).
  afterPoll?(poll: number): Promise<void> | void;
}

export type PollEnd = "ended" | "noScan" | "stalled";

export async function pollScan(files: VaultFiles, pluginId: string, o: PollOptions): Promise<PollEnd> {
  let found = 0;
  let changedAt = 0;
  let seen = false;
  for (let poll = 1; ; poll++) {
    await sleep(POLL_MS);
    let running: boolean | null = null;
    try {
      const st = readStatus(await files.status(pluginId));
      running = typeof st.activeScanTaskId === "string";
      const n = st.totalAssets ?? 0;
      if (n !== found) {
        found = n;
        changedAt = poll;
        o.onFound?.(found);
      }
    } catch {
      // A failed poll tells nothing: the scan neither starts nor ends.
    }
    if (running === true) seen = true;
    if (seen && running === false) return "ended";
    if (!seen && poll >= o.noScanPolls) return "noScan";
    if (poll - changedAt > STALL_POLLS) return "stalled";
    await o.afterPoll?.(poll);
  }
}
