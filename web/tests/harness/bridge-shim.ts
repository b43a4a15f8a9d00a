// A stand-in for the desktop program's bridge in a real browser: an init
// script shaped like window.__TOVEL__ whose calls reach command handlers
// written in Node. It rejects the way the real bridge does: a failing
// command's ApiError arrives as its JSON record, an unknown command or bad
// arguments as a plain string.
import type { Page } from "playwright-core";

export interface ShimCall {
  cmd: string;
  args: Record<string, unknown> | null;
  raw: Buffer | null;
  headers: Record<string, string>;
  // Sends a progress message on a channel argument ("__CHANNEL__:{id}");
  // awaited before answering, it arrives first, as with the real bridge.
  progress(channel: unknown, message: unknown): Promise<void>;
  // Sends a back-end event to the page's listeners; awaited before
  // answering, it arrives before the answer.
  emit(event: string, payload: unknown): Promise<void>;
}
export type ShimHandler = (args: Record<string, unknown>, call: ShimCall) => unknown;
// One call as the page's stand-in bridge sends it to `window.__tovelShim`.
export interface ShimMessage {
  cmd: string;
  json?: string;
  raw?: string;
  headers: Record<string, string>;
}
// Runs a page-side function with one argument in the page.
export type PageRun = (fn: (arg: any) => unknown, arg: unknown) => Promise<unknown>;

export class ApiErrorReply {
  constructor(
    readonly code: string,
    readonly message: string,
    readonly retryable?: boolean,
  ) {}
  toJSON() {
    const out: Record<string, unknown> = { code: this.code, message: this.message };
    if (this.retryable !== undefined) out.retryable = this.retryable;
    return out;
  }
}

// The stand-in bridge, run before the page's own scripts; its calls go to
// `window.__tovelShim`, which the driver provides.
export const initScript = `(() => {
  if (window.__TOVEL__) return;
  let nextChannel = 1;
  const channels = new Map();
  const listeners = new Map();
  function toBase64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function invoke(cmd, args, options) {
    const message = { cmd: String(cmd), headers: {} };
    const h = options && options.headers;
    if (h) for (const [k, v] of Object.entries(h)) message.headers[String(k).toLowerCase()] = String(v);
    try {
      if (args instanceof ArrayBuffer) message.raw = toBase64(new Uint8Array(args));
      else if (ArrayBuffer.isView(args)) message.raw = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      else message.json = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return window.__tovelShim(message).then((r) => (r.ok ? r.value : Promise.reject(r.value)));
  }
  function Channel(onmessage) {
    this.id = nextChannel++;
    this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return "__CHANNEL__:" + this.id; };
  Channel.prototype.close = function () { channels.delete(this.id); };
  function listen(event, fn) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(fn);
    return invoke("plugin:event|listen", { event: name }).then(() => () => {
      set.delete(fn);
      return Promise.resolve();
    });
  }
  const _event = (name, payload) => {
    for (const fn of Array.from(listeners.get(name) || [])) fn({ event: name, payload });
  };
  const _channel = (id, message) => { const c = channels.get(id); if (c) c.onmessage(message); };
  Object.defineProperty(window, "__TOVEL__", {
    value: Object.freeze({
      invoke, Channel, listen,
      emit: (event, payload) => invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload }),
      emitTo: (label, event, payload) => invoke("plugin:event|emit_to", { target: String(label), event: String(event), payload: payload === undefined ? null : payload }),
      _answer: () => {}, _event, _channel,
    }),
    writable: false, configurable: false, enumerable: false,
  });
})();`;

export class BridgeShim {
  readonly calls: ShimCall[] = [];
  readonly handlers = new Map<string, ShimHandler>();

  constructor(handlers: Record<string, ShimHandler> = {}) {
    for (const [k, v] of Object.entries(handlers)) this.handlers.set(k, v);
    for (const name of ["plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to"]) {
      if (!this.handlers.has(name)) this.handlers.set(name, () => null);
    }
  }

  async install(page: Page) {
    await page.exposeBinding("__tovelShim", (_source, message: ShimMessage) => this.answer(message, (fn, arg) => page.evaluate(fn, arg)));
    await page.addInitScript(initScript);
  }

  // Answers one call from the page; `run` evaluates a page-side function
  // there (for progress messages and events sent before the answer).
  async answer(message: ShimMessage, run: PageRun): Promise<{ ok: boolean; value: unknown }> {
    const call: ShimCall = {
      cmd: message.cmd,
      args: message.json !== undefined ? (JSON.parse(message.json) as Record<string, unknown>) : null,
      raw: message.raw !== undefined ? Buffer.from(message.raw, "base64") : null,
      headers: message.headers ?? {},
      progress: async (channel, payload) => {
        const id = Number(/^__CHANNEL__:(\d+)$/.exec(String(channel))?.[1]);
        if (!Number.isInteger(id)) throw new Error(`not a channel: ${String(channel)}`);
        await run(
          ([i, m]: readonly [number, unknown]) => (window as unknown as { __TOVEL__: { _channel(i: number, m: unknown): void } }).__TOVEL__._channel(i, m),
          [id, payload] as const,
        );
      },
      emit: async (event, payload) => {
        await this.emitWith(run, event, payload);
      },
    };
    this.calls.push(call);
    const h = this.handlers.get(call.cmd);
    if (!h) return { ok: false, value: `Command ${call.cmd} not found` };
    try {
      const value = await h(call.args ?? {}, call);
      return { ok: true, value: value === undefined ? null : value };
    } catch (e) {
      if (e instanceof ApiErrorReply) return { ok: false, value: e.toJSON() };
      if (typeof e === "string") return { ok: false, value: e };
      return { ok: false, value: e instanceof Error ? e.message : String(e) };
    }
  }

  commands(name?: string) {
    return this.calls.filter((c) => !c.cmd.startsWith("plugin:event|") && (!name || c.cmd === name));
  }

  // How many times the page subscribed to a back-end event.
  listens(event: string) {
    return this.calls.filter((c) => c.cmd === "plugin:event|listen" && c.args?.event === event).length;
  }

  emit(page: Page, event: string, payload: unknown) {
    return this.emitWith((fn, arg) => page.evaluate(fn, arg), event, payload);
  }

  private emitWith(run: PageRun, event: string, payload: unknown) {
    return run(([e, p]: readonly [string, unknown]) => (window as unknown as { __TOVEL__: { _event(e: string, p: unknown): void } }).__TOVEL__._event(e, p), [event, payload] as const);
  }
}

// What the desktop shell asks on its own at start, answered for a page that
// is signed in nowhere; a test overrides what it is about.
export function desktopShellAnswers(): Record<string, ShimHandler> {
  return {
    cloud_session: () => ({ signedIn: false }),
    cloud_rpc: () => null,
    get_snapshot: () => ({ settings: {} }),
    set_server_session: () => null,
    set_storage_session: () => null,
    agent_mcp_set_cloud_company: () => null,
  };
}

// Answers shaped like the real program's for the commands the settings
// surface reaches: a fresh install with nothing configured.
export function settingsAnswers(): Record<string, ShimHandler> {
  let settings: Record<string, unknown> = { launchAtLogin: false, serverUrl: "http://studio.test", cloudUrl: "", cloudPublishableKey: "" };
  const profile = { hostname: "box", os: "Debian GNU/Linux 12", cpu: { name: "CPU" }, memory: { modules: [], totalBytes: 8 * 1024 ** 3 }, gpus: [], network: [] };
  return {
    "plugin:app|version": () => "0.3.4",
    get_settings: () => settings,
    update_settings: (a) => (settings = { ...settings, ...(a.settings as Record<string, unknown>) }),
    get_modules_state: () => ({ active: [], source: "local", updatedAt: 0 }),
    agent_mcp_status: () => ({ enabled: false, listening: false, signedIn: false, port: 0, session: "none", discoveryFile: "/tmp/tovel-agent.json" }),
    net_status: () => ({ configured: false, active: false, enabled: false, restartRequired: false, summary: null, status: { state: "off", error: null, peer: null } }),
    get_plugins_state: () => [],
    get_device_profile: () => profile,
    refresh_device_profile: () => profile,
    data_folder: () => "/home/ana/.local/share/tovel",
    open_path: () => null,
    app_update_check: () => null,
  };
}
