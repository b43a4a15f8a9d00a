#include "rpc_methods.h"

#include "agent_tools.h"
#include "session_gate.h"

namespace tovel {

namespace {

// `result` must already hold its keys sorted; the three members are built
// in their sorted order.
Json success(const Json& id, Json result) {
  Json r = Json::object();
  r["id"] = sorted_json(id);
  r["jsonrpc"] = "2.0";
  r["result"] = std::move(result);
  return r;
}

// The catalogue never changes: sorted once.
const Json& sorted_tools_list() {
  static const Json list = [] {
    Json r = Json::object();
    r["tools"] = tool_catalogue();
    return sorted_json(r);
  }();
  return list;
}

Json initialize_result(App& app, const McpCaller& caller, const Json& params) {
  HostFacts facts = collect_host_facts(app);
  Json r = Json::object();
  auto pv = params.is_object() ? params.find("protocolVersion") : params.end();
  r["protocolVersion"] = params.is_object() && pv != params.end() && pv->is_string() ? *pv : Json("2025-06-18");
  Json caps = Json::object();
  caps["tools"] = Json::object();
  r["capabilities"] = std::move(caps);
  Json info = Json::object();
  info["name"] = "tovel-app";
  info["version"] = facts.version;
  r["serverInfo"] = std::move(info);
  Json tovel = Json::object();
  tovel["loggedInUser"] = logged_in_user_json(caller);
  tovel["session"] = caller.cloud ? "cloud" : "studio";
  tovel["serverUrl"] = facts.serverUrl ? Json(*facts.serverUrl) : Json(nullptr);
  tovel["cloudUrl"] = facts.cloudUrl ? Json(*facts.cloudUrl) : Json(nullptr);
  tovel["buildType"] = facts.buildType;
  tovel["engineApi"] = facts.engineApi;
  r["tovel"] = std::move(tovel);
  r["instructions"] = caller.cloud ? kInstructionsCloud : kInstructionsStudio;
  return r;
}

}  // namespace

Json rpc_error_reply(const Json& id, int code, const std::string& message) {
  Json err = Json::object();
  err["code"] = code;
  err["message"] = message;
  Json r = Json::object();
  r["error"] = std::move(err);
  r["id"] = id;
  r["jsonrpc"] = "2.0";
  return sorted_json(r);
}

std::expected<Json, Json> mcp_read_request(std::string_view body) {
  auto request = parse_json_strict(body);
  if (!request) return std::unexpected(rpc_error_reply(nullptr, -32700, "Parse error"));
  if (!request->is_object()) {
    return std::unexpected(rpc_error_reply(nullptr, -32600, "Invalid Request (expected a single JSON-RPC object)"));
  }
  return std::move(*request);
}

std::optional<Json> mcp_dispatch(App& app, McpState& st, const Json& request) {
  auto id_it = request.find("id");
  if (id_it == request.end()) return std::nullopt;
  const Json id = *id_it;
  auto m = request.find("method");
  const std::string method = m != request.end() && m->is_string() ? m->get<std::string>() : std::string();
  auto p = request.find("params");
  const Json params = p != request.end() ? *p : Json::object();

  GateOutcome gate = mcp_session_gate(app);
  if (std::holds_alternative<gate::NotSignedIn>(gate)) {
    return rpc_error_reply(id, -32001, "session refused: not signed in (neither Tovel Cloud nor a studio server)");
  }
  if (auto* r = std::get_if<gate::Refused>(&gate)) return rpc_error_reply(id, -32001, "session refused: " + r->message);
  if (auto* o = std::get_if<gate::Offline>(&gate)) {
    return rpc_error_reply(id, -32001, "session refused (offline): " + o->message);
  }
  const McpCaller& caller = std::get<gate::Confirmed>(gate).caller;

  if (method == "ping") return success(id, Json::object());
  if (method == "initialize") return success(id, sorted_json(initialize_result(app, caller, params)));
  if (method == "tools/list") return success(id, sorted_tools_list());
  if (method == "tools/call") {
    auto out = call_tool(app, st, params, caller);
    if (auto* e = std::get_if<RpcError>(&out)) return rpc_error_reply(id, e->code, e->message);
    return success(id, sorted_json(std::get<Json>(out)));
  }
  return rpc_error_reply(id, -32601, "Method not found: " + method);
}

}  // namespace tovel
