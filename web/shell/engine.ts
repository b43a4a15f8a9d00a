// The engine client: calls the back end's named commands through the
// desktop bridge, turns every failure into one error type and delivers the
// back end's events. In a plain browser there is no bridge: calls reject
// with code "internal" and subscriptions do nothing.
import { channel, hasEngine as bridgePresent, invoke, listen, type NativeChannel } from "../src/bridge";
import { engineEventName } from "./config";

export function hasEngine(): boolean {
  return bridgePresent();
}

export class EngineApiError extends Error {
  readonly code: string;
  readonly retryable?: boolean;
  constructor(code: string, message: string, retryable?: boolean) {
    super(message);
    this.name = "EngineApiError";
    this.code = code;
    if (typeof retryable === "boolean") this.retryable = retryable;
  }
}

export class AiUnavailableError extends Error {
  readonly code = "ai_unavailable";
  readonly retryable = false;
  constructor(message = "AI provider not configured") {
    super(message);
    this.name = "AiUnavailableError";
  }
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null;
}

// Every rejection of a command call ends here.
export function toEngineError(e: unknown): EngineApiError {
  if (e instanceof EngineApiError) return e;
  if (isRecord(e) && "code" in e && typeof e.message === "string") {
    const retryable = typeof e.retryable === "boolean" ? e.retryable : undefined;
    return new EngineApiError(String(e.code), e.message, retryable);
  }
  if (typeof e === "string") return new EngineApiError("internal", e);
  if (e instanceof Error) return new EngineApiError("internal", e.message);
  return new EngineApiError("internal", String(e));
}

export async function callEngine<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await invoke<T>(command, args)) as T;
  } catch (e) {
    throw toEngineError(e);
  }
}

// A command with a raw byte body and its parameters in headers.
export async function callEngineRaw<T = unknown>(
  command: string,
  bytes: Uint8Array,
  headers: Record<string, string>,
): Promise<T> {
  try {
    return (await invoke<T>(command, bytes, { headers })) as T;
  } catch (e) {
    throw toEngineError(e);
  }
}

// The bridge call without normalisation (the API's version and snapshot).
export function callEngineBare<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(command, args);
}

const noop = () => {};

// Subscribes to a named back-end event; in web mode a no-op.
export async function onEvent<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  if (!hasEngine()) return noop;
  const unlisten = await listen<T>(event, (m) => handler(m.payload));
  return () => {
    void unlisten().catch(() => {});
  };
}

export function onEngineEvent(handler: (event: EngineEvent) => void): Promise<() => void> {
  return onEvent<EngineEvent>(engineEventName, handler);
}

export interface EngineEvent {
  type: string;
  [key: string]: unknown;
}

// A progress channel for a long command; its messages go to onMessage.
export function progressChannel(onMessage: (message: unknown) => void): NativeChannel {
  return channel(onMessage);
}
