// A real MCP client (the protocol's SDK over Streamable HTTP) for the agent
// access tests: connects to URL with the bearer token, lists the tools and
// calls each tool named on the command line, then prints one JSON report.
//   node agent-client.mjs URL TOKEN [CALLS_JSON]
// CALLS_JSON: [{"name": ..., "arguments": {...}}, ...]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, callsText] = process.argv.slice(2);
const calls = callsText ? JSON.parse(callsText) : [];
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "tovel-agent-test", version: "1.0.0" });
const report = {};
try {
  await client.connect(transport);
  report.serverInfo = client.getServerVersion();
  report.instructions = client.getInstructions();
  const listed = await client.listTools();
  report.tools = listed.tools.map((t) => t.name);
  report.calls = [];
  for (const c of calls) {
    try {
      const r = await client.callTool({ name: c.name, arguments: c.arguments ?? {} });
      report.calls.push({ name: c.name, isError: r.isError ?? false, text: r.content?.[0]?.text });
    } catch (e) {
      report.calls.push({ name: c.name, code: e.code, message: e.message });
    }
  }
  await client.close();
} catch (e) {
  report.failure = String(e?.message ?? e);
}
process.stdout.write(JSON.stringify(report) + "\n");
