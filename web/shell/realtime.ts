// Rooms: who else is looking at a document, typing indicators and short
// messages. One client, three transports: the team server's WebSocket, the
// cloud's realtime service through the engine (desktop), and the same
// service straight from the page (web mode).
import { activeCompanyId, vpnState } from "./cells";
import { browserCloud } from "./cloud";
import { api } from "./engine-api";
import { hasEngine } from "./engine";
import { directCloudRealtime, type RealtimeAuth } from "./realtime-phoenix";
import { isCloudMode, isLoggedIn, serverUrl, sessionToken } from "./server-client";

export type RoomEvent =
  | { type: "message"; room: string; from: string; data: unknown; at: number }
  | { type: "typing"; room: string; from: string; typing: boolean; at: number }
  | { type: "presence"; room: string; members: string[]; at: number };
export type RoomHandler = (e: RoomEvent) => void;

export interface RoomTransport {
  join(room: string): Promise<string[]>;
  leave(room: string): void | Promise<void>;
  send(room: string, data: unknown): void | Promise<void>;
  typing(room: string, flag: boolean): void | Promise<void>;
  presence(room: string): string[];
  on(room: string, handler: RoomHandler): () => void;
}

const reconnectMs = 2000;

function handlers() {
  const byRoom = new Map<string, Set<RoomHandler>>();
  return {
    byRoom,
    on(room: string, h: RoomHandler) {
      let set = byRoom.get(room);
      if (!set) byRoom.set(room, (set = new Set()));
      set.add(h);
      return () => {
        set!.delete(h);
        if (set!.size === 0) byRoom.delete(room);
      };
    },
    deliver(e: RoomEvent) {
      for (const h of Array.from(byRoom.get(e.room) ?? [])) {
        try {
          h(e);
        } catch {
          // a handler's failure is its own
        }
      }
    },
  };
}

const members = (v: unknown) => (Array.isArray(v) ? v.map(String) : []);

// ---- the team server's socket

export function teamServerRealtime() {
  const listeners = handlers();
  const rooms = new Set<string>();
  const known = new Map<string, string[]>();
  const waiting = new Map<string, { resolve: (m: string[]) => void; reject: (e: Error) => void }[]>();
  let queue: string[] = [];
  let socket: WebSocket | null = null;
  let connecting = false;
  let reconnect: ReturnType<typeof setTimeout> | null = null;
  let closedOnPurpose = false;

  function address(): string {
    const token = sessionToken();
    const base = serverUrl().replace(/^http/, "ws");
    return `${base}/v1/realtime/ws${token ? `?token=${encodeURIComponent(token)}` : ""}`;
  }

  function connect() {
    if (typeof WebSocket === "undefined" || socket || connecting || !isLoggedIn()) return;
    const v = vpnState.get();
    if (v.vpnOn && v.blockedReason) return;
    connecting = true;
    closedOnPurpose = false;
    let ws: WebSocket;
    try {
      ws = new WebSocket(address());
    } catch {
      connecting = false;
      return;
    }
    socket = ws;
    ws.onopen = () => {
      connecting = false;
      for (const room of rooms) ws.send(JSON.stringify({ type: "join", room }));
      const q = queue;
      queue = [];
      for (const m of q) ws.send(m);
    };
    ws.onerror = () => ws.close();
    ws.onclose = () => {
      if (socket === ws) socket = null;
      connecting = false;
      if (!closedOnPurpose && (rooms.size > 0 || listeners.byRoom.size > 0) && !reconnect) {
        reconnect = setTimeout(() => {
          reconnect = null;
          connect();
        }, reconnectMs);
      }
    };
    ws.onmessage = (m) => receive(m.data);
  }

  function receive(text: unknown) {
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(String(text));
    } catch {
      return;
    }
    if (!msg || typeof msg !== "object") return;
    const room = String(msg.room ?? "");
    const at = Date.now();
    switch (msg.type) {
      case "joined": {
        const list = members(msg.members);
        known.set(room, list);
        for (const w of waiting.get(room) ?? []) w.resolve(list);
        waiting.delete(room);
        listeners.deliver({ type: "presence", room, members: list, at });
        break;
      }
      case "denied":
        for (const w of waiting.get(room) ?? []) w.reject(new Error(String(msg.reason ?? "denied")));
        waiting.delete(room);
        break;
      case "presence": {
        const list = members(msg.members);
        known.set(room, list);
        listeners.deliver({ type: "presence", room, members: list, at });
        break;
      }
      case "message":
      case "typing":
        listeners.deliver(msg as unknown as RoomEvent);
        break;
      case "error":
        console.warn("[realtime]", msg.message);
        break;
      default:
        break;
    }
  }

  function post(message: Record<string, unknown>) {
    const text = JSON.stringify(message);
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
    else {
      queue.push(text);
      connect();
    }
  }

  return {
    join(room: string): Promise<string[]> {
      if (!isLoggedIn()) return Promise.reject(new Error("not signed in"));
      return new Promise((resolve, reject) => {
        const list = waiting.get(room) ?? [];
        list.push({ resolve, reject });
        waiting.set(room, list);
        const first = !rooms.has(room);
        rooms.add(room);
        // An open socket gets the join now; a new one sends it on open.
        if (socket && socket.readyState === WebSocket.OPEN) {
          if (first || list.length === 1) socket.send(JSON.stringify({ type: "join", room }));
        } else connect();
      });
    },
    leave(room: string) {
      rooms.delete(room);
      known.delete(room);
      post({ type: "leave", room });
    },
    send: (room: string, data: unknown) => post({ type: "send", room, data }),
    typing: (room: string, typing: boolean) => post({ type: "typing", room, typing }),
    presence: (room: string) => known.get(room) ?? [],
    on: (room: string, h: RoomHandler) => listeners.on(room, h),
    connected: () => !!socket && socket.readyState === WebSocket.OPEN,
    close() {
      closedOnPurpose = true;
      if (reconnect) clearTimeout(reconnect);
      reconnect = null;
      rooms.clear();
      listeners.byRoom.clear();
      waiting.clear();
      queue = [];
      socket?.close();
      socket = null;
    },
  };
}

// ---- the cloud's service through the engine

export function engineCloudRealtime(): RoomTransport {
  const listeners = handlers();
  const known = new Map<string, string[]>();
  let subscribed: Promise<unknown> | null = null;
  const subscribe = () =>
    (subscribed ??= api.cloudRt.onEvent((raw) => {
      const e = (raw ?? {}) as Record<string, unknown>;
      const room = String(e.room ?? "");
      const at = Date.now();
      if (e.type === "message") listeners.deliver({ type: "message", room, from: String(e.from ?? ""), data: e.data, at });
      else if (e.type === "typing") listeners.deliver({ type: "typing", room, from: String(e.from ?? ""), typing: e.typing === true, at });
      else if (e.type === "presence") {
        const list = members(e.members);
        known.set(room, list);
        listeners.deliver({ type: "presence", room, members: list, at });
      }
    }));
  return {
    async join(room) {
      const org = activeCompanyId.get();
      if (!org) throw new Error("realtime: no active company");
      await subscribe();
      const answer = await api.cloudRt.join(org, room);
      if (!known.has(room)) known.set(room, members(answer));
      return known.get(room) ?? [];
    },
    leave(room) {
      known.delete(room);
      void api.cloudRt.leave(room).catch(() => {});
    },
    send(room, data) {
      void api.cloudRt.send(room, data).catch(() => {});
    },
    typing(room, flag) {
      void api.cloudRt.send(room, null, flag).catch(() => {});
    },
    presence: (room) => known.get(room) ?? [],
    on: (room, h) => listeners.on(room, h),
  };
}

// ---- the dispatcher

let team: ReturnType<typeof teamServerRealtime> | null = null;
let engineCloud: RoomTransport | null = null;
let directCloud: RoomTransport | null = null;
const directFactory = () => {
  const b = browserCloud();
  return directCloudRealtime(() => (b as unknown as { realtimeAuth(): Promise<RealtimeAuth> }).realtimeAuth());
};

function transportFor(room: string): RoomTransport {
  if (room.startsWith("wb:") && isCloudMode()) {
    if (hasEngine()) return (engineCloud ??= engineCloudRealtime());
    if (browserCloud()) return (directCloud ??= directFactory());
  }
  return (team ??= teamServerRealtime());
}

export const realtime = {
  join: (room: string) => transportFor(room).join(room),
  leave: (room: string) => transportFor(room).leave(room),
  send: (room: string, data: unknown) => transportFor(room).send(room, data),
  typing: (room: string, flag: boolean) => transportFor(room).typing(room, flag),
  presence: (room: string) => transportFor(room).presence(room),
  on: (room: string, h: RoomHandler) => transportFor(room).on(room, h),
};
