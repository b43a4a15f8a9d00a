// A real MCP server for the chip tool tests, built on the protocol's SDK.
//   node server.mjs stdio   serves on standard input and output
//   node server.mjs http [port]  listens on 127.0.0.1 (port on the first line of
//                           stdout): "/json" answers as JSON, "/sse" as event streams
import http from "node:http";
import { randomUUID } from "node:crypto";
import { z } from "zod";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

function makeServer() {
  const server = new McpServer({ name: "peer", version: "1.0.0" });
  server.tool("echo", "Echoes its text", { text: z.string() }, async ({ text }) => ({
    content: [{ type: "text", text: `echo: ${text}` }],
  }));
  server.tool("pid", "The server's process id", async () => ({
    content: [{ type: "text", text: String(process.pid) }],
  }));
  return server;
}

const mode = process.argv[2];
if (mode === "stdio") {
  await makeServer().connect(new StdioServerTransport());
} else if (mode === "http") {
  const sessions = new Map();
  const httpServer = http.createServer(async (req, res) => {
    const json = req.url.startsWith("/json");
    let raw = "";
    for await (const chunk of req) raw += chunk;
    const body = raw ? JSON.parse(raw) : undefined;
    const sid = req.headers["mcp-session-id"];
    let transport = sid ? sessions.get(sid) : undefined;
    if (!transport) {
      if (sid) {
        res.writeHead(404).end("unknown session");
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: json,
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  });
  httpServer.listen(Number(process.argv[3] ?? 0), "127.0.0.1", () => {
    process.stdout.write(`${httpServer.address().port}\n`);
  });
  // Ends with the test process: its stdin is a pipe from the test.
  process.stdin.on("end", () => process.exit(0));
  process.stdin.resume();
} else {
  process.stderr.write("usage: server.mjs stdio|http\n");
  process.exit(2);
}
