// A loopback HTTP server for the fakes: a system-chosen port on 127.0.0.1,
// CORS answered for any page origin, and every request logged with its
// method, path, headers and body (preflights apart).
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export interface LoggedRequest {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: Buffer;
  text: string;
  json: unknown;
}
export interface Reply {
  status?: number;
  headers?: Record<string, string>;
  body?: unknown;
  // A response left open (an event stream): called after the headers went
  // out, it writes and ends the response itself.
  hold?: (res: ServerResponse) => void;
}
export type Handler = (req: LoggedRequest) => Reply | undefined | Promise<Reply | undefined>;

export interface FakeHttp {
  url: string;
  // The node server itself, for fakes that also take WebSocket upgrades.
  server: Server;
  log: LoggedRequest[];
  requests(method?: string, path?: string | RegExp): LoggedRequest[];
  close(): Promise<void>;
}

const exposed = "location, upload-offset, upload-length, tus-resumable, retry-after, content-type";

export async function startFakeHttp(handle: Handler): Promise<FakeHttp> {
  const log: LoggedRequest[] = [];
  const server: Server = createServer(async (req: IncomingMessage, res: ServerResponse) => {
    const cors = {
      "access-control-allow-origin": "*",
      "access-control-allow-headers": String(req.headers["access-control-request-headers"] ?? "*"),
      "access-control-allow-methods": "GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS",
      "access-control-expose-headers": exposed,
      "access-control-max-age": "0",
    };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    const chunks: Buffer[] = [];
    for await (const c of req) chunks.push(c as Buffer);
    const body = Buffer.concat(chunks);
    const text = body.toString("utf8");
    let json: unknown = undefined;
    try {
      json = text ? JSON.parse(text) : undefined;
    } catch {
      json = undefined;
    }
    const headers: Record<string, string> = {};
    for (const [k, v] of Object.entries(req.headers)) headers[k] = Array.isArray(v) ? v.join(", ") : String(v ?? "");
    const entry: LoggedRequest = { method: req.method ?? "GET", path: req.url ?? "/", headers, body, text, json };
    log.push(entry);
    let reply: Reply | undefined;
    try {
      reply = (await handle(entry)) ?? { status: 404, body: { error: `no fake route ${entry.method} ${entry.path}` } };
    } catch (e) {
      reply = { status: 500, body: { error: String(e) } };
    }
    if (reply.hold) {
      res.writeHead(reply.status ?? 200, { ...cors, ...(reply.headers ?? {}) });
      reply.hold(res);
      return;
    }
    const out = reply.body;
    let payload: Buffer;
    const h: Record<string, string> = { ...cors, ...(reply.headers ?? {}) };
    if (out === undefined || out === null) payload = Buffer.alloc(0);
    else if (Buffer.isBuffer(out) || out instanceof Uint8Array) {
      payload = Buffer.from(out);
      h["content-type"] ??= "application/octet-stream";
    } else if (typeof out === "string") {
      payload = Buffer.from(out);
      h["content-type"] ??= "text/plain";
    } else {
      payload = Buffer.from(JSON.stringify(out));
      h["content-type"] ??= "application/json";
    }
    res.writeHead(reply.status ?? 200, h);
    res.end(entry.method === "HEAD" ? undefined : payload);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as AddressInfo).port;
  return {
    url: `http://127.0.0.1:${port}`,
    server,
    log,
    requests(method?: string, path?: string | RegExp) {
      return log.filter(
        (r) =>
          (!method || r.method === method) &&
          (!path || (typeof path === "string" ? r.path.split("?")[0] === path : path.test(r.path))),
      );
    },
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
