// The page side of the native bridge, as the desktop program injects it
// (window.__TOVEL__). In a plain browser there is no bridge: hasEngine()
// tells which case a caller is in.

export interface NativeChannel {
  readonly id: number;
  onmessage: (message: unknown) => void;
  close(): void;
}

export interface EventMessage<T = unknown> {
  event: string;
  payload: T;
}

interface NativeBridge {
  invoke(cmd: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<unknown>;
  Channel: new (onmessage?: (message: unknown) => void) => NativeChannel;
  listen(event: string, handler: (message: EventMessage) => void): Promise<() => Promise<void>>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
}

declare global {
  interface Window {
    __TOVEL__?: NativeBridge;
  }
}

function bridge(): NativeBridge {
  const b = window.__TOVEL__;
  if (!b) throw new Error("the native bridge is not available");
  return b;
}

export function hasEngine(): boolean {
  return typeof window !== "undefined" && window.__TOVEL__ !== undefined;
}

export function invoke<T = unknown>(
  cmd: string,
  args?: Record<string, unknown> | Uint8Array | ArrayBuffer,
  options?: { headers?: Record<string, string> },
): Promise<T> {
  return bridge().invoke(cmd, args, options) as Promise<T>;
}

export function channel(onmessage: (message: unknown) => void): NativeChannel {
  const B = bridge().Channel;
  return new B(onmessage);
}

export function listen<T = unknown>(event: string, handler: (message: EventMessage<T>) => void) {
  return bridge().listen(event, handler as (message: EventMessage) => void);
}
