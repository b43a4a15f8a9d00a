/*
 * Reads one JSON-RPC message and answers it. mcp_read_request turns the body into a request object
 * plus a list of keys named twice, or into a ready error reply; mcp_dispatch then passes the
 * session gate and picks the method. Replies are put in sorted key order before they go out.
 * Repeated keys at the top level are refused, while those inside a tool's arguments are handed on
 * to call_tool.
 */
#include "rpc_methods.h"

#include <set>

#include "agent_tools.h"
#include "session_gate.h"

namespace tovel {

namespace {

// Walks a message the lenient reader accepted and lists every key that an
// object names twice, with the keys of the objects around it.
class RepeatFinder {
 public:
  // The callbacks for plain values return true so that the parser goes on; only keys and nesting
  // matter here.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    frames_.push_back({true, {}, {}});
    return true;
  }
  bool key(Json::string_t& k) {
    Frame& f = frames_.back();
    // A failed insert means this object has had the key before. In
    // {"params":{"arguments":{"a":1,"a":2}}} the second "a" is recorded with the path "params",
    // "arguments". A key named three times is recorded twice.
    if (!f.keys.insert(k).second) found.push_back({path(), k});
    f.current = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    frames_.push_back({false, {}, {}});
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::vector<RepeatedKey> found;

 private:
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string current;
  };
  // The names of the containers the current one sits in.
  std::vector<std::string> path() const {
    std::vector<std::string> p;
    // Stops before the innermost frame: that is the object holding the repeated key, and its own
    // current key is not part of the path.
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) p.push_back(frames_[i].object ? frames_[i].current : "[]");
    return p;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }
  std::vector<Frame> frames_;
};

std::vector<RepeatedKey> repeated_keys(std::string_view body) {
  RepeatFinder finder;
  (void)Json::sax_parse(body.begin(), body.end(), &finder);
  return std::move(finder.found);
}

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
  // Requests run in parallel on the pool; the language guarantees that a local static is
  // initialised once even when two arrive together.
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
  // params can be any JSON value, so it is tested for being an object before the key is looked up.
  // A client's version string is echoed back; a missing or non-string one gives the default.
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

// Error replies from here carry a null id, because the message is refused before its id is looked
// at.
std::expected<McpRequest, Json> mcp_read_request(std::string_view body) {
  McpRequest out;
  auto request = parse_json_strict(body);
  if (!request) {
    // A repeated key is no parse error: read the message with the later
    // value of each, then judge where the repeat lies.
    if (!request.error().starts_with("duplicate field")) {
      return std::unexpected(rpc_error_reply(nullptr, -32700, "Parse error"));
    }
    request = parse_json(body);
    if (!request) return std::unexpected(rpc_error_reply(nullptr, -32700, "Parse error"));
    out.repeated = repeated_keys(body);
  }
  // A batch, being an array, is refused here too.
  if (!request->is_object()) {
    return std::unexpected(rpc_error_reply(nullptr, -32600, "Invalid Request (expected a single JSON-RPC object)"));
  }
  for (const auto& r : out.repeated) {
    // An empty path means the repeat is in the message itself, as in {"id":1,"id":2}, where it
    // would be unclear which id to answer. Deeper repeats stay in the list.
    if (r.path.empty()) {
      return std::unexpected(rpc_error_reply(nullptr, -32600, "Invalid Request (duplicate field `" + r.key + "`)"));
    }
  }
  out.message = std::move(*request);
  return out;
}

// Expects a message that passed mcp_read_request. The gate comes before the method is looked at,
// so even a ping is refused when nobody is signed in.
std::optional<Json> mcp_dispatch(App& app, McpState& st, const McpRequest& in) {
  const Json& request = in.message;
  auto id_it = request.find("id");
  // Without an id the message is a notification: nothing is run, whatever its method. An id that
  // is present but null still gets a reply.
  if (id_it == request.end()) return std::nullopt;
  const Json id = *id_it;
  auto m = request.find("method");
  // A missing or non-string method becomes an empty name and ends at "Method not found" below.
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
  // Refers into gate, which lives until the function returns.
  const McpCaller& caller = std::get<gate::Confirmed>(gate).caller;

  if (method == "ping") return success(id, Json::object());
  if (method == "initialize") return success(id, sorted_json(initialize_result(app, caller, params)));
  if (method == "tools/list") return success(id, sorted_tools_list());
  if (method == "tools/call") {
    // The tool hears of the repeats within its own arguments.
    std::vector<RepeatedKey> in_arguments;
    for (const auto& r : in.repeated) {
      // Keeps repeats at or below the arguments and cuts off the two leading names. The path
      // "params", "arguments", "filter" becomes "filter"; a repeat directly in params has a path
      // of length 1 and is not passed on.
      if (r.path.size() >= 2 && r.path[0] == "params" && r.path[1] == "arguments") {
        in_arguments.push_back({std::vector<std::string>(r.path.begin() + 2, r.path.end()), r.key});
      }
    }
    auto out = call_tool(app, st, params, caller, in_arguments);
    // An RpcError becomes a JSON-RPC error; the other alternative goes out as the call's result.
    if (auto* e = std::get_if<RpcError>(&out)) return rpc_error_reply(id, e->code, e->message);
    return success(id, sorted_json(std::get<Json>(out)));
  }
  return rpc_error_reply(id, -32601, "Method not found: " + method);
}

}  // namespace tovel
