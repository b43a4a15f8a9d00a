// The cloud's realtime service straight from the page (web mode), over the
// channel protocol that service speaks: one socket, a topic per room,
// heartbeats, presence tracking and broadcasts.
import { activeCompanyId } from "./cells";
import type { RoomHandler, RoomTransport } from "./realtime";

export interface RealtimeAuth {
  url: string;
  key: string;
  token: string;
  userId: string;
}

interface Room {
  name: string;
  topic: string;
  joinRef: string | null;
  joined: boolean;
  members: string[];
  waiters: { resolve: (m: string[]) => void; reject: (e: Error) => void }[];
}

const heartbeatMs = 25000;
const reconnectMs = 2000;

export function directCloudRealtime(auth: () => Promise<RealtimeAuth>) {
  const rooms = new Map<string, Room>();
  const listeners = new Map<string, Set<RoomHandler>>();
  let queue: Record<string, unknown>[] = [];
  let socket: WebSocket | null = null;
  let opening = false;
  let heartbeat: ReturnType<typeof setInterval> | null = null;
  let reconnect: ReturnType<typeof setTimeout> | null = null;
  let ref = 0;
  let me: RealtimeAuth | null = null;
  const nextRef = () => String(++ref);

  function deliver(e: Parameters<RoomHandler>[0]) {
    for (const h of Array.from(listeners.get(e.room) ?? [])) {
      try {
        h(e);
      } catch {
        // a handler's failure is its own
      }
    }
  }
  function raw(m: Record<string, unknown>) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(m));
    else queue.push(m);
  }
  function sendJoin(room: Room) {
    if (!me) return;
    room.joinRef = nextRef();
    raw({
      topic: room.topic,
      event: "phx_join",
      ref: room.joinRef,
      join_ref: room.joinRef,
      payload: {
        config: { broadcast: { self: false, ack: false }, presence: { key: me.userId, enabled: true }, private: true },
        access_token: me.token,
      },
    });
  }
  function fail(room: Room, error: Error) {
    for (const w of room.waiters) w.reject(error);
    room.waiters = [];
  }

  async function connect() {
    if (socket || opening) return;
    opening = true;
    try {
      me = await auth();
    } catch (e) {
      opening = false;
      for (const r of rooms.values()) fail(r, e instanceof Error ? e : new Error(String(e)));
      return;
    }
    const ws = new WebSocket(
      `${me.url.replace(/^http/, "ws")}/realtime/v1/websocket?apikey=${encodeURIComponent(me.key)}&vsn=1.0.0`,
    );
    socket = ws;
    ws.onopen = () => {
      opening = false;
      heartbeat = setInterval(() => raw({ topic: "phoenix", event: "heartbeat", payload: {}, ref: nextRef() }), heartbeatMs);
      const q = queue.filter((m) => m.event !== "phx_join");
      queue = [];
      for (const r of rooms.values()) sendJoin(r);
      for (const m of q) ws.send(JSON.stringify(m));
    };
    ws.onerror = () => ws.close();
    ws.onclose = () => {
      if (socket === ws) socket = null;
      opening = false;
      if (heartbeat) clearInterval(heartbeat);
      heartbeat = null;
      for (const r of rooms.values()) {
        r.joined = false;
        r.joinRef = null;
      }
      if (rooms.size > 0 && !reconnect) {
        reconnect = setTimeout(() => {
          reconnect = null;
          void connect();
        }, reconnectMs);
      }
    };
    ws.onmessage = (m) => receive(String(m.data));
  }

  function receive(text: string) {
    let msg: { topic?: string; event?: string; ref?: string | null; payload?: Record<string, unknown> };
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    const room = Array.from(rooms.values()).find((r) => r.topic === msg.topic);
    if (!room) return;
    const p = msg.payload ?? {};
    const at = Date.now();
    const presence = () => deliver({ type: "presence", room: room.name, members: room.members, at });
    if (msg.event === "phx_reply" && msg.ref === room.joinRef) {
      if (p.status === "ok") {
        room.joined = true;
        raw({
          topic: room.topic,
          event: "presence",
          ref: nextRef(),
          join_ref: room.joinRef,
          payload: { type: "presence", event: "track", payload: { at } },
        });
        for (const w of room.waiters) w.resolve(room.members);
        room.waiters = [];
      } else {
        const response = p.response as Record<string, unknown> | undefined;
        const reason = response?.reason ?? response ?? "denied";
        fail(room, new Error(`realtime_denied: ${JSON.stringify(reason)}`));
        rooms.delete(room.name);
      }
    } else if (msg.event === "phx_error" || (msg.event === "system" && p.status === "error")) {
      fail(room, new Error(`realtime_denied: ${JSON.stringify(p)}`));
    } else if (msg.event === "broadcast") {
      const inner = (p.payload ?? {}) as Record<string, unknown>;
      if (p.event === "msg") deliver({ type: "message", room: room.name, from: String(inner.from ?? ""), data: inner.data, at });
      if (p.event === "typing") deliver({ type: "typing", room: room.name, from: String(inner.from ?? ""), typing: inner.typing === true, at });
    } else if (msg.event === "presence_state") {
      room.members = Object.keys(p).sort();
      presence();
    } else if (msg.event === "presence_diff") {
      const set = new Set(room.members);
      for (const k of Object.keys((p.joins ?? {}) as object)) set.add(k);
      for (const k of Object.keys((p.leaves ?? {}) as object)) set.delete(k);
      room.members = [...set].sort();
      presence();
    }
  }

  function broadcast(name: string, event: string, payload: Record<string, unknown>) {
    const room = rooms.get(name);
    if (!room || !room.joined) throw new Error(`realtime: not in room ${name}`);
    raw({ topic: room.topic, event: "broadcast", ref: null, join_ref: room.joinRef, payload: { type: "broadcast", event, payload } });
  }

  const transport: RoomTransport & { refreshToken(): Promise<void>; me(): RealtimeAuth | null } = {
    join(name) {
      const org = activeCompanyId.get();
      if (!org) return Promise.reject(new Error("realtime: no active company"));
      const existing = rooms.get(name);
      if (existing?.joined) return Promise.resolve(existing.members);
      return new Promise((resolve, reject) => {
        let room = existing;
        if (!room) {
          room = { name, topic: `realtime:${org}:${name}`, joinRef: null, joined: false, members: [], waiters: [] };
          rooms.set(name, room);
        }
        room.waiters.push({ resolve, reject });
        if (socket && socket.readyState === WebSocket.OPEN) {
          if (!room.joinRef) sendJoin(room);
        } else void connect();
      });
    },
    leave(name) {
      const room = rooms.get(name);
      if (!room) return;
      raw({ topic: room.topic, event: "phx_leave", ref: nextRef(), join_ref: room.joinRef, payload: {} });
      rooms.delete(name);
      if (rooms.size === 0) {
        if (reconnect) clearTimeout(reconnect);
        reconnect = null;
        socket?.close();
      }
    },
    send: (name, data) => broadcast(name, "msg", { from: me?.userId ?? "", data }),
    typing: (name, flag) => broadcast(name, "typing", { from: me?.userId ?? "", typing: flag }),
    presence: (name) => rooms.get(name)?.members ?? [],
    on(name, h) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(h);
      return () => set!.delete(h);
    },
    async refreshToken() {
      const fresh = await auth();
      if (me && fresh.token !== me.token) {
        me = fresh;
        for (const r of rooms.values()) {
          if (r.joined) raw({ topic: r.topic, event: "access_token", ref: nextRef(), join_ref: r.joinRef, payload: { access_token: fresh.token } });
        }
      } else me = fresh;
    },
    me: () => me,
  };
  return transport;
}
