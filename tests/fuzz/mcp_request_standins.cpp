// What the agent-access endpoint and its methods call beyond themselves,
// reduced to small stand-ins so the clang fuzz build needs neither the
// application library nor the network component: the state's own pieces
// (from its declarations), a session gate that always confirms one studio
// caller, fixed host facts, and two tools that read their arguments as the
// real ones do (a string `name`, an object of `arguments`).
#include <boost/asio/thread_pool.hpp>

#include "agent_mcp/agent_state.h"
#include "agent_mcp/agent_tools.h"
#include "agent_mcp/session_gate.h"

namespace tovel {

McpState::McpState(bool enabled_pref, unsigned dispatch_threads)
    : clock([] { return std::uint64_t{0}; }), dispatch_pool(std::make_unique<boost::asio::thread_pool>(dispatch_threads)) {
  enabled.store(enabled_pref);
}

McpState::~McpState() {
  dispatch_pool->stop();
  dispatch_pool->join();
}

std::shared_ptr<McpState> mcp_state(App& app) { return app.get<McpState>(); }

SessionMode session_mode(App& app) {
  std::lock_guard lock(*app.state().server_session_mu);
  if (app.state().server_session->has_value()) return {SessionMode::Kind::Studio, (*app.state().server_session)->server_url};
  return SessionMode::signed_out();
}

bool host_is_running(McpState& st) {
  std::lock_guard lock(st.running_mu);
  return st.running.has_value();
}

void app_mcp_stop_port(App& app, std::uint16_t port, const std::string&) {
  auto st = mcp_state(app);
  if (!st) return;
  std::lock_guard lock(st->running_mu);
  if (st->running && st->running->port == port) st->running.reset();
}

GateOutcome mcp_session_gate(App&) { return gate::Confirmed{McpCaller{"ada", "Ada", std::nullopt, std::nullopt, false}}; }

HostFacts collect_host_facts(App&) { return HostFacts{"0.0.0", "fuzz", "0.0.0", "http://127.0.0.1:1", std::nullopt}; }

Json logged_in_user_json(const McpCaller& caller) {
  Json j = Json::object();
  j["username"] = caller.username;
  j["displayName"] = caller.displayName;
  j["session"] = caller.cloud ? "cloud" : "studio";
  return j;
}

Json tool_catalogue() {
  Json tools = Json::array();
  for (const char* name : {"echo", "fail"}) {
    Json t = Json::object();
    t["name"] = name;
    t["description"] = "a stand-in tool";
    t["inputSchema"] = Json{{"type", "object"}};
    tools.push_back(std::move(t));
  }
  return tools;
}

std::variant<Json, RpcError> call_tool(App&, McpState&, const Json& params, const McpCaller&,
                                       const std::vector<RepeatedKey>&) {
  if (!params.is_object()) return RpcError{-32602, "tools/call requires a string `name`"};
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return RpcError{-32602, "tools/call requires a string `name`"};
  auto given = params.find("arguments");
  const Json args = given != params.end() ? *given : Json::object();
  if (!args.is_object()) return tool_error_result("`arguments` must be an object");
  if (*name == "echo") return tool_value_result(args);
  if (*name == "fail") return tool_error_result("failed as asked");
  return RpcError{-32602, "Unknown tool: " + name->get<std::string>()};
}

}  // namespace tovel
