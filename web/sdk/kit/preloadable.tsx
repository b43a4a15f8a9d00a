// A lazy component whose import can start early (`preload`); a failed fetch
// is tried again on the next ask. Mounted after its code has arrived, it
// renders at once instead of suspending for a turn (React holds a boundary
// that has shown its fallback for a while before revealing the content).
// `settled` (optional) is what a caller waits on beyond the code: `ready`
// answers once both are in. `ahead` (optional) starts the reads the
// component shows first: `ahead()` fetches the code and runs it beside, for
// a person who is about to open the component (pointing at the way in),
// never for a preload at idle.
import { lazy, useState, type ComponentProps, type ComponentType } from "react";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Preloadable<T extends ComponentType<any>> = ComponentType<ComponentProps<T>> & {
  preload(): void;
  ahead(): void;
  ready(): Promise<void>;
  // Whether the code is in, so that mounting renders at once.
  loaded(): boolean;
};

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function preloadable<T extends ComponentType<any>>(
  load: () => Promise<{ default: T; settled?: () => Promise<void> }>,
  options: { ahead?: () => void } = {},
): Preloadable<T> {
  type Loaded = { default: T; settled?: () => Promise<void> };
  let pending: Promise<Loaded> | null = null;
  let loaded: T | null = null;
  const get = (): Promise<Loaded> => {
    if (!pending) {
      pending = load().then((m) => {
        loaded = m.default;
        return m;
      });
      pending.catch(() => {
        pending = null;
      });
    }
    return pending;
  };
  const Waiting = lazy(get);
  // The component is chosen once per mount, so that the arrival of the code
  // never swaps it under a mounted one.
  const Shell = (props: ComponentProps<T>) => {
    const [Shown] = useState<ComponentType<ComponentProps<T>>>(() => (loaded ?? Waiting) as ComponentType<ComponentProps<T>>);
    return <Shown {...props} />;
  };
  return Object.assign(Shell, {
    preload: () => void get().catch(() => {}),
    // The reads first: what they need is asked for before the code.
    ahead: () => {
      options.ahead?.();
      void get().catch(() => {});
    },
    ready: () => get().then((m) => m.settled?.()),
    loaded: () => loaded !== null,
  });
}
