// React hooks over the shell's module-level stores.
import { useSyncExternalStore } from "react";
import type { Cell } from "../../shell/cells";
import { cloudSession, type CloudSessionState } from "../../shell/session";

export function useCell<T>(c: Cell<T>): T {
  return useSyncExternalStore(
    (notify) => c.subscribe(() => notify()),
    () => c.get(),
  );
}

export function useCloudSession(): CloudSessionState {
  return useSyncExternalStore(cloudSession.subscribe, cloudSession.current);
}
