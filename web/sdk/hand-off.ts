import { useEffect } from "react";

// A page-wide hand-off of values between views; taking removes.
const handOff = new Map<string, unknown>();
export const sessionStore = {
  set(key: string, value: unknown) {
    handOff.set(key, value);
    window.dispatchEvent(new CustomEvent("tovel:session-set", { detail: { key } }));
  },
  // Stores without telling the open views: for a value meant for the next
  // view that opens (one rebuilt after a sign-in), not the current one.
  keep(key: string, value: unknown) {
    handOff.set(key, value);
  },
  take(key: string): unknown {
    const v = handOff.get(key);
    handOff.delete(key);
    return v;
  },
  on(key: string, handler: () => void): () => void {
    const l = (e: Event) => {
      if ((e as CustomEvent).detail?.key === key) handler();
    };
    window.addEventListener("tovel:session-set", l);
    return () => window.removeEventListener("tovel:session-set", l);
  },
};

// Keeps a component's state mirrored into the hand-off store under a key.
export function useSessionMirror<T>(key: string, value: T) {
  useEffect(() => {
    handOff.set(key, value);
  }, [key, value]);
}
