// The shell's usage counters, kept on the device as one flat record: the
// key "{person}|{day}|{bucket}|{name}" maps to a count. Posting them to the
// team server (per day and bucket, in batches) is `postUsage`.
import { currentUser, getKey, ServerHttpError, setKey } from "./server-client";

export const usageKey = "tovel.usage.v1";
export type Counters = Record<string, number>;
export const maxKeys = 2000;
const bucketShape = /^[A-Za-z0-9._-]{1,128}$/;
const nameShape = /^[a-z0-9_.]{1,45}$/;

// The main window keeps its counters on the device; a chip window keeps its
// own in memory and posts them when it hides or closes.
let memory: Counters | null = null;
export function keepCountersInMemory() {
  memory ??= {};
}

export function readUsage(): Counters {
  if (memory) return { ...memory };
  try {
    const v = JSON.parse(getKey(usageKey) ?? "{}");
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    const out: Counters = {};
    for (const [k, n] of Object.entries(v)) if (typeof n === "number" && Number.isFinite(n) && n > 0 && k.split("|").length === 4) out[k] = n;
    return out;
  } catch {
    return {};
  }
}

const write = (c: Counters) => {
  if (memory) memory = { ...c };
  else setKey(usageKey, JSON.stringify(c));
};

// Adds to one counter; bad buckets, names and amounts count nothing, and a
// full record takes no new keys.
export function countUsage(bucket: string, name: string, n = 1, now = new Date(), person = currentUser() ?? "") {
  if (typeof bucket !== "string" || !bucketShape.test(bucket) || typeof name !== "string" || !nameShape.test(name)) return;
  const amount = Number(n);
  if (!Number.isFinite(amount) || amount <= 0) return;
  const key = `${person}|${now.toISOString().slice(0, 10)}|${bucket}|${name}`;
  const all = readUsage();
  if (!(key in all) && Object.keys(all).length >= maxKeys) return;
  all[key] = (all[key] ?? 0) + amount;
  write(all);
}

export interface CountsPoster {
  (bucket: string, day: string, counts: Record<string, number>, keepalive: boolean): Promise<unknown>;
}

export type PostOutcome = "done" | "ended" | "paused";

// One posting round for `person`: counters older than seven days are
// dropped, then each day and bucket goes out in batches of 32 names (each
// capped at 86400) and what was posted is subtracted. A 400 drops the batch
// as if posted; a 404 pauses posting; any other failure ends the round.
export async function postUsage(person: string, post: CountsPoster, now = new Date(), keepalive = false): Promise<PostOutcome> {
  const oldest = new Date(now.getTime() - 7 * 86400_000).toISOString().slice(0, 10);
  const all = readUsage();
  for (const k of Object.keys(all)) if (k.split("|")[1] < oldest) delete all[k];
  write(all);
  const groups = new Map<string, [string, number][]>();
  for (const [k, n] of Object.entries(all)) {
    const [who, day, bucket, name] = k.split("|");
    if (who !== person) continue;
    const g = `${day}|${bucket}`;
    if (!groups.has(g)) groups.set(g, []);
    groups.get(g)!.push([name, n]);
  }
  for (const [g, names] of groups) {
    const [day, bucket] = g.split("|");
    for (let i = 0; i < names.length; i += 32) {
      const batch = names.slice(i, i + 32).map(([name, n]) => [name, Math.min(Math.round(n), 86400)] as [string, number]);
      try {
        await post(bucket, day, Object.fromEntries(batch), keepalive);
      } catch (e) {
        const status = e instanceof ServerHttpError ? e.status : 0;
        if (status === 404) return "paused";
        if (status !== 400) return "ended";
      }
      const now2 = readUsage();
      for (const [name, n] of batch) {
        const k = `${person}|${day}|${bucket}|${name}`;
        const left = (now2[k] ?? 0) - n;
        if (left > 0) now2[k] = left;
        else delete now2[k];
      }
      write(now2);
    }
  }
  return "done";
}

// What is in front and for how long: one "opened" once a tab or chip has
// stayed in front for 400 ms, and 15 seconds for every tick while the window
// is focused and visible and the person did something in the last 5 minutes.
// Chips count under their own bucket; the shell's pages under "_core" as
// "tab.{page}.opened" and "tab.{page}.seconds".
export type UsageFront = { chip: string } | { page: string } | null;
export const tickMillis = 15_000;
export const idleMillis = 5 * 60_000;
export const settleMillis = 400;

export function usageNames(front: Exclude<UsageFront, null>): { bucket: string; opened: string; seconds: string } {
  if ("chip" in front) return { bucket: front.chip, opened: "opened", seconds: "seconds" };
  return { bucket: "_core", opened: `tab.${front.page}.opened`, seconds: `tab.${front.page}.seconds` };
}

export function createUsageClock(deps: {
  count(bucket: string, name: string, n: number): void;
  active(): boolean; // focused and visible
  now?: () => number;
}) {
  const now = deps.now ?? Date.now;
  let front: UsageFront = null;
  let frontKey = "";
  let lastInput = now();
  let settle: ReturnType<typeof setTimeout> | null = null;
  return {
    setFront(next: UsageFront) {
      const key = next ? JSON.stringify(next) : "";
      if (key === frontKey) return;
      front = next;
      frontKey = key;
      if (settle) clearTimeout(settle);
      settle = null;
      if (!next) return;
      settle = setTimeout(() => {
        settle = null;
        const n = usageNames(next);
        deps.count(n.bucket, n.opened, 1);
      }, settleMillis);
    },
    input() {
      lastInput = now();
    },
    tick() {
      if (!front || !deps.active() || now() - lastInput > idleMillis) return;
      const n = usageNames(front);
      deps.count(n.bucket, n.seconds, tickMillis / 1000);
    },
  };
}
