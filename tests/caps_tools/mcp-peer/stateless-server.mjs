// The protocol SDK's stateless Streamable HTTP server answering as JSON, with
// a fixed tool catalogue, for the agent endpoint's benchmark.
//   node stateless-server.mjs TOOLS_JSON_FILE   (prints its port, ends with stdin)
import http from "node:http";
import fs from "node:fs";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const tools = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const httpServer = http.createServer(async (req, res) => {
  let raw = "";
  for await (const chunk of req) raw += chunk;
  // Stateless: a server and a transport per request, as the SDK advises.
  const server = new Server({ name: "sdk-stateless", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, raw ? JSON.parse(raw) : undefined);
});
httpServer.keepAliveTimeout = 120000;
httpServer.listen(0, "127.0.0.1", () => process.stdout.write(`${httpServer.address().port}\n`));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
