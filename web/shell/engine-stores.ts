// Engine-backed data stores: named domains that fetch from the back end,
// show a built-in value until the first answer (and always in a plain
// browser), and fetch again when the back end says their store changed.
import { useCallback, useSyncExternalStore } from "react";
import { callEngine, hasEngine, onEngineEvent, type EngineEvent } from "./engine";

export type StoreStatus = "mock" | "loading" | "live" | "error";
export interface StoreState<T = unknown> {
  data: T;
  live: boolean;
  status: StoreStatus;
  error: string | null;
}
export interface DomainSpec<T = unknown> {
  fetch: () => Promise<T>;
  mock: T;
  watch?: string[];
}
interface Domain {
  spec: DomainSpec;
  state: StoreState;
  epoch: number;
  fetched: boolean;
  listeners: Set<(s: StoreState) => void>;
}

const domains = new Map<string, Domain>();
let eventsInstalled = false;

function domain(name: string): Domain {
  const d = domains.get(name);
  if (!d) throw new Error(`data domain not registered: ${name}`);
  return d;
}

function publish(d: Domain, state: StoreState) {
  d.state = state;
  for (const l of Array.from(d.listeners)) l(state);
}

function fetchDomain(d: Domain) {
  d.fetched = true;
  const epoch = ++d.epoch;
  publish(d, { data: d.state.data, live: true, status: "loading", error: d.state.error });
  let pending: Promise<unknown>;
  try {
    pending = Promise.resolve(d.spec.fetch());
  } catch (e) {
    pending = Promise.reject(e);
  }
  pending.then(
    (data) => {
      if (d.epoch === epoch) publish(d, { data, live: true, status: "live", error: null });
    },
    (e: unknown) => {
      if (d.epoch !== epoch) return;
      const m = (e as { message?: unknown } | null)?.message;
      const message = typeof m === "string" ? m : String(e);
      publish(d, { data: d.state.data, live: true, status: "error", error: message });
    },
  );
}

function handleEvent(event: EngineEvent) {
  if (!event || typeof event !== "object") return;
  if (event.type === "settingsChanged" && domains.has("settings")) {
    mutateLocal("settings", () => event.settings);
  } else if (event.type === "modulesChanged" && domains.has("modules")) {
    mutateLocal("modules", () => event.state);
  } else if (event.type === "storeChanged") {
    for (const d of domains.values()) {
      if (d.fetched && d.spec.watch?.includes(String(event.store))) fetchDomain(d);
    }
  }
}

function register<T>(name: string, spec: DomainSpec<T>) {
  if (domains.has(name)) return;
  domains.set(name, {
    spec: spec as DomainSpec,
    state: { data: spec.mock, live: false, status: "mock", error: null },
    epoch: 0,
    fetched: false,
    listeners: new Set(),
  });
}

function subscribe<T = unknown>(name: string, listener: (state: StoreState<T>) => void): () => void {
  const d = domain(name);
  d.listeners.add(listener as (s: StoreState) => void);
  if (hasEngine()) {
    if (!eventsInstalled) {
      eventsInstalled = true;
      void onEngineEvent(handleEvent).catch(() => {
        eventsInstalled = false;
      });
    }
    if (!d.fetched) fetchDomain(d);
  }
  return () => {
    d.listeners.delete(listener as (s: StoreState) => void);
  };
}

function getState<T = unknown>(name: string): StoreState<T> {
  return domain(name).state as StoreState<T>;
}

function refresh(name: string) {
  const d = domain(name);
  if (hasEngine()) fetchDomain(d);
}

function mutateLocal<T = unknown>(name: string, fn: (data: T) => T) {
  const d = domain(name);
  publish(d, { ...d.state, data: fn(d.state.data as T) });
}

export const stores = { register, subscribe, getState, handleEvent, refresh, mutateLocal };

register("settings", { fetch: () => callEngine("get_settings"), mock: { launchAtLogin: false } });
register("modules", {
  fetch: () => callEngine("get_modules_state"),
  mock: { active: [], source: "local", updatedAt: 0 },
});

export function useEngineStore<T = unknown>(name: string): StoreState<T> & { refresh: () => void } {
  const sub = useCallback((notify: () => void) => subscribe(name, notify), [name]);
  const snap = useCallback(() => getState<T>(name), [name]);
  const state = useSyncExternalStore(sub, snap, snap);
  const again = useCallback(() => refresh(name), [name]);
  return { ...state, refresh: again };
}
