// The shell's usage counters: per person, day, bucket and name, kept on the
// device. Posting them to the data server belongs to the background services.
import { currentUser, getKey, setKey } from "./server-client";

export const usageKey = "tovel.usage.v1";
type Counters = Record<string, Record<string, number>>; // "{day}|{person}|{bucket}" -> name -> count

export function readUsage(): Counters {
  try {
    const v = JSON.parse(getKey(usageKey) ?? "{}");
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Counters) : {};
  } catch {
    return {};
  }
}

export function countUsage(bucket: string, name: string, n = 1, now = new Date()) {
  if (typeof bucket !== "string" || !bucket || typeof name !== "string" || !name) return;
  const amount = Number(n);
  if (!Number.isFinite(amount) || amount <= 0) return;
  const day = now.toISOString().slice(0, 10);
  const key = `${day}|${currentUser() ?? ""}|${bucket}`;
  const all = readUsage();
  const row = (all[key] ??= {});
  row[name] = (row[name] ?? 0) + amount;
  setKey(usageKey, JSON.stringify(all));
}
