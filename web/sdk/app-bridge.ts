// AI agents reach chip actions through the back end: each request arrives
// as an engine event and is answered once. Chips register their actions and
// state readers through the SDK.
import { cell } from "../shell/cells";
import { chipById, chipRegistry } from "./chip-registry";
import { api } from "../shell/engine-api";
import { hasEngine, onEngineEvent } from "../shell/engine";

type Handler = (args: unknown) => unknown;
type Reader = (key: string | null) => unknown;
const actions = new Map<string, Map<string, Handler>>();
const readers = new Map<string, Reader>();
const mounted = new Set<string>();

export const mcpExport = {
  register(pluginId: string, action: string, handler: Handler): () => void {
    let m = actions.get(pluginId);
    if (!m) actions.set(pluginId, (m = new Map()));
    m.set(action, handler);
    return () => {
      if (actions.get(pluginId)?.get(action) === handler) actions.get(pluginId)!.delete(action);
    };
  },
  readState(pluginId: string, reader: Reader): () => void {
    readers.set(pluginId, reader);
    return () => {
      if (readers.get(pluginId) === reader) readers.delete(pluginId);
    };
  },
};

// The chips' registrations are forgotten when the chips are loaded again.
export function forgetRegistrations() {
  actions.clear();
  readers.clear();
  mounted.clear();
}

// Asks a chip to register its agent actions, once per load.
function ensureMounted(chipId: string) {
  if (mounted.has(chipId)) return;
  const agent = chipById(chipId)?.agentActions;
  if (typeof agent !== "function") return;
  mounted.add(chipId);
  agent({
    pluginId: chipId,
    register: (action: string, h: Handler) => mcpExport.register(chipId, action, h),
    readState: (r: Reader) => mcpExport.readState(chipId, r),
  });
}

// The destructive-action question, answered by the dialog in the page. Two
// agents may ask at once: each question is asked in turn, the later ones
// waiting until the one shown is answered, so that every request gets its
// own answer.
export interface ConfirmRequest {
  id: number;
  action: string;
  chipId: string;
  done(allowed: boolean): void;
}
export const bridgeConfirm = cell<ConfirmRequest | null>(null);
const waiting: ConfirmRequest[] = [];
let asked = 0;
const askPerson = (chipId: string, action: string) =>
  new Promise<boolean>((resolve) => {
    const ask: ConfirmRequest = {
      id: ++asked,
      chipId,
      action,
      done(allowed) {
        if (bridgeConfirm.get() !== ask) return;
        waiting.shift();
        bridgeConfirm.set(waiting[0] ?? null);
        resolve(allowed);
      },
    };
    waiting.push(ask);
    if (waiting.length === 1) bridgeConfirm.set(ask);
  });

export async function handleBridgeRequest(op: string, payload: Record<string, unknown>): Promise<unknown> {
  const chipId = String(payload?.chipId ?? "");
  if (op === "invokeAction") {
    const action = String(payload.action ?? "");
    let h = actions.get(chipId)?.get(action);
    if (!h) {
      ensureMounted(chipId);
      h = actions.get(chipId)?.get(action);
    }
    if (!h) throw new Error(`chip "${chipId}" has no action "${action}"`);
    if (payload.destructive === true && !(await askPerson(chipId, action))) throw new Error("declined by the user");
    return h(payload.args ?? {});
  }
  if (op === "readState") {
    let r = readers.get(chipId);
    if (!r) {
      ensureMounted(chipId);
      r = readers.get(chipId);
    }
    if (!r) throw new Error(`chip "${chipId}" exposes no state reader`);
    return r(typeof payload.key === "string" ? payload.key : null);
  }
  throw new Error(`unsupported bridge op "${op}"`);
}

export function startAppBridge(): void {
  if (!hasEngine()) return;
  chipRegistry.subscribe(() => mounted.clear());
  void onEngineEvent((e) => {
    if (e.type !== "appBridgeRequest") return;
    const requestId = String(e.requestId ?? "");
    void (async () => {
      try {
        const ok = await handleBridgeRequest(String(e.op ?? ""), (e.payload ?? {}) as Record<string, unknown>);
        await api.agentMcp.bridgeReply(requestId, ok ?? null, null);
      } catch (err) {
        await api.agentMcp.bridgeReply(requestId, null, err instanceof Error ? err.message : String(err)).catch(() => {});
      }
    })();
  });
}
