// Small shared values that later modules of the shell own and write: the
// active cloud company (sign-in), the company VPN state (network status) and
// the company file server's paired URL (module catalogue). The clients here
// only read them and follow their changes.

export interface Cell<T> {
  get(): T;
  set(value: T): void;
  subscribe(listener: (value: T, previous: T) => void): () => void;
}

export function cell<T>(initial: T, same: (a: T, b: T) => boolean = Object.is): Cell<T> {
  let value = initial;
  const listeners = new Set<(value: T, previous: T) => void>();
  return {
    get: () => value,
    set(next: T) {
      const previous = value;
      if (same(previous, next)) return;
      value = next;
      for (const l of Array.from(listeners)) {
        try {
          l(next, previous);
        } catch {
          // a listener's failure is its own
        }
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export interface VpnState {
  vpnOn: boolean;
  connected: boolean;
  blockedReason: string | null;
}

export const activeCompanyId = cell<string | null>(null);
export const vpnState = cell<VpnState>({ vpnOn: false, connected: false, blockedReason: null });
export const pairedFileServerUrl = cell<string | null>(null);
