// The SDK's data hooks: a shared cache of the engine's document store per
// chip and collection, and the polling hooks over the data server.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { api } from "../shell/engine-api";
import { hasEngine } from "../shell/engine";

export interface StoreState {
  docs: unknown[];
  loading: boolean;
  error: string | null;
}
interface Entry {
  state: StoreState;
  epoch: number;
  listeners: Set<() => void>;
  fetched: boolean;
}
const entries = new Map<string, Entry>();
const webState: StoreState = { docs: [], loading: false, error: null };

function entryFor(key: string): Entry {
  let e = entries.get(key);
  if (!e) {
    e = { state: { docs: [], loading: false, error: null }, epoch: 0, listeners: new Set(), fetched: false };
    entries.set(key, e);
  }
  return e;
}
function setState(e: Entry, patch: Partial<StoreState>) {
  e.state = { ...e.state, ...patch };
  for (const l of Array.from(e.listeners)) l();
}

// Fetches a key; only the answer of the latest fetch is kept.
export async function fetchStore(pluginId: string, collection: string): Promise<void> {
  if (!hasEngine()) return;
  const e = entryFor(`${pluginId}\u0000${collection}`);
  const epoch = ++e.epoch;
  setState(e, { loading: true });
  try {
    const docs = await api.caps.data.query(pluginId, collection);
    if (epoch !== e.epoch) return;
    setState(e, { docs: Array.isArray(docs) ? docs : [], loading: false, error: null });
  } catch (err) {
    if (epoch !== e.epoch) return;
    setState(e, { loading: false, error: err instanceof Error ? err.message : String(err) });
  }
}

export function storeSnapshot(pluginId: string, collection: string): StoreState {
  return hasEngine() ? entryFor(`${pluginId}\u0000${collection}`).state : webState;
}

export function useStore(pluginId: string, collection: string) {
  const key = `${pluginId}\u0000${collection}`;
  const subscribe = useCallback(
    (l: () => void) => {
      const e = entryFor(key);
      e.listeners.add(l);
      if (!e.fetched && hasEngine()) {
        e.fetched = true;
        void fetchStore(pluginId, collection);
      }
      return () => {
        e.listeners.delete(l);
      };
    },
    [key, pluginId, collection],
  );
  const state = useSyncExternalStore(subscribe, () => storeSnapshot(pluginId, collection));
  return {
    ...state,
    mutateLocal: (fn: (docs: unknown[]) => unknown[]) => {
      if (!hasEngine()) return;
      const e = entryFor(key);
      setState(e, { docs: fn(e.state.docs) });
    },
    refresh: () => fetchStore(pluginId, collection),
  };
}

// Fetches on mount and when `deps` change, every `pollMs` when positive and
// on refresh; an answer after unmount is dropped.
export function usePolled<T>(fetcher: () => Promise<T>, pollMs: number | undefined, deps: unknown[]) {
  const [state, setState] = useState<{ value: T | null; loading: boolean; error: string | null }>({
    value: null,
    loading: true,
    error: null,
  });
  const live = useRef(true);
  const fetchRef = useRef(fetcher);
  fetchRef.current = fetcher;
  const run = useCallback(async () => {
    setState((s) => ({ ...s, loading: true }));
    try {
      const value = await fetchRef.current();
      if (live.current) setState({ value, loading: false, error: null });
    } catch (e) {
      if (live.current) setState((s) => ({ ...s, loading: false, error: e instanceof Error ? e.message : String(e) }));
    }
  }, []);
  useEffect(() => {
    live.current = true;
    void run();
    const timer = pollMs && pollMs > 0 ? setInterval(() => void run(), pollMs) : null;
    return () => {
      live.current = false;
      if (timer) clearInterval(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [run, pollMs, ...deps]);
  return { ...state, refresh: run };
}

export const itemsOf = (v: unknown): unknown[] => {
  if (Array.isArray(v)) return v;
  const items = (v as { items?: unknown } | null)?.items;
  return Array.isArray(items) ? items : [];
};
