// The chip mutes as the notification store keeps them ("tovel.notifications.muted",
// a list of chip ids), for as long as that store offers no mute operations of
// its own on this branch.
import { cell } from "../../shell/cells";
import { readKey, writeKey } from "../../shell/prefs";

const mutedKey = "tovel.notifications.muted";

function read(): Set<string> {
  try {
    const v = JSON.parse(readKey(mutedKey) ?? "[]");
    return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

const current = cell<Set<string>>(read());

export const mutes = () => current.get();
export const isMuted = (id: string) => current.get().has(id);
export function setMuted(id: string, on: boolean) {
  const next = new Set(read());
  if (on) next.add(id);
  else next.delete(id);
  writeKey(mutedKey, JSON.stringify([...next]));
  current.set(next);
}
export const subscribeMutes = (l: () => void) => current.subscribe(() => l());
