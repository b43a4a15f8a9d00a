/*
 * Describes the tools an agent can call and runs them. call_tool picks a handler by name; the
 * handler yields a JSON value or a failure text, which call_tool wraps as a tool result. Settings
 * changes go to the main thread and are waited for, while chip actions and chip state go through
 * the bridge to the interface. Chip data comes from the plugin registry, and the enabled flag from
 * the modules store under modules_mu. Changing settings, opening a surface and invoking an action
 * leave an audit line with the caller's name.
 */
#include "agent_tools.h"

#include <algorithm>
#include <future>
#include <set>

#include "app_bridge.h"
#include "app_config.h"
#include "plugins/plugins_app.h"
#include "shell/shell_services.h"
#include "shell_commands.h"
#include "tovel/core/ids.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/http/http_client.h"
#include "tovel/stores/modules_store.h"
#include "tovel/stores/store_io.h"

namespace tovel {

namespace {

using ToolOutcome = std::expected<Json, std::string>;

constexpr std::size_t kLogBudget = 262144;
constexpr std::size_t kLogCopy = 1000;
constexpr std::uint64_t kHealthTimeoutSecs = 5;

Json prop(const char* type, const char* description) {
  Json p = Json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

// Builds one catalogue entry. The schema closes the argument object to unlisted properties, and
// `required` is left out altogether when the tool has no mandatory argument.
Json descriptor(const char* name, const char* description, Json properties, std::vector<std::string> required = {}) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["additionalProperties"] = false;
  if (!required.empty()) schema["required"] = required;
  Json d = Json::object();
  d["name"] = name;
  d["description"] = description;
  d["inputSchema"] = std::move(schema);
  return d;
}

// The pointer refers into args and must not outlive it. Arguments that are not an object, such as
// an array or null, act as if the key were missing, so handlers need no check of their own.
const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A value of another type counts as absent: {"surface": 5} gets the same refusal as {}.
const std::string* string_member(const Json& args, const char* key) {
  const Json* v = member(args, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void audit(const std::string& line) { log_info("mcp", line); }

// Takes modules_mu itself, so it must not be called by code that already holds it.
bool chip_enabled(App& app, const std::string& id) {
  std::lock_guard lock(app.core().modules_mu);
  return module_is_active(app.core().modules.value.modules, id);
}

std::vector<plugins::McpActionDecl> chip_actions(App& app, const std::string& id) {
  auto registry = plugin_registry(app);
  if (!registry) return {};
  return registry->plugin_mcp_actions(id);
}

// Walks the newest entries backwards, filters by level, redacts, and stops at the limit or the
// byte budget; the kept entries are then turned round so the newest comes last. Starting from the
// new end means that a full budget costs the oldest entries.
ToolOutcome diag_read_logs(const Json& args) {
  std::size_t limit = 200;
  if (const Json* l = member(args, "limit"); l && l->is_number_integer()) {
    // The sign is tested before the unsigned read, which would turn -1 into a huge number. A
    // negative limit keeps the default 200, 0 becomes 1 and 5000 becomes 1000.
    if (l->is_number_unsigned() || l->get<std::int64_t>() >= 0) {
      std::uint64_t n = l->get<std::uint64_t>();
      limit = n == 0 ? 1 : n > 1000 ? 1000 : static_cast<std::size_t>(n);
    }
  }
  const std::string* level = string_member(args, "level");
  std::vector<LogEntry> ring = log_ring_snapshot();
  // With 1500 entries start is 500, so a level filter searches only the newest 1000 and may find
  // fewer matches than the whole ring holds.
  std::size_t start = ring.size() > kLogCopy ? ring.size() - kLogCopy : 0;
  std::vector<LogEntry> taken;
  bool truncated = false;
  std::size_t budget = kLogBudget;
  for (std::size_t i = ring.size(); i > start; --i) {
    const LogEntry& e = ring[i - 1];
    if (level && !iequals_ascii(e.level, *level)) continue;
    // Tested after the level filter, so skipped entries do not use up the limit. Stopping here
    // leaves truncated false: that flag reports the byte budget alone.
    if (taken.size() == limit) break;
    // Redaction comes first so that the cost is measured on the text that is sent. A 1000-byte
    // message from a 3-byte module costs 1000 + 3 + 48 = 1051.
    std::string message = redact(e.message);
    std::size_t cost = message.size() + e.module.size() + 48;
    if (cost > budget) {
      truncated = true;
      break;
    }
    budget -= cost;
    taken.push_back(LogEntry{e.level, e.ts, e.module, std::move(message)});
  }
  std::reverse(taken.begin(), taken.end());
  Json entries = Json::array();
  for (auto& e : taken) {
    Json j = Json::object();
    j["level"] = e.level;
    j["ts"] = e.ts;
    j["module"] = e.module;
    j["message"] = e.message;
    entries.push_back(std::move(j));
  }
  Json out = Json::object();
  out["count"] = taken.size();
  out["truncated"] = truncated;
  out["entries"] = std::move(entries);
  return out;
}

Json json_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Asks the connected studio server for its image tag. No session, a failed request, a body that is
// not JSON or a missing tag all give null, so diag_status can still answer when the server is
// down.
Json image_tag(App& app) {
  std::optional<ServerSession> session;
  {
    // The session is copied so that the lock is free during the network request.
    std::lock_guard lock(*app.state().server_session_mu);
    session = *app.state().server_session;
  }
  if (!session) return nullptr;
  auto client = make_http_client(kHealthTimeoutSecs);
  if (!client) return nullptr;
  HttpRequest req;
  req.url = normalize_base_url(session->server_url) + "/v1/health";
  // The probe carries no credentials, so a server that moved its health
  // answer (to https, behind a proxy) is followed there, up to ten hops.
  req.follow_redirects = true;
  auto resp = client->send(req);
  if (!resp) return nullptr;
  auto body = parse_json_strict(resp->body);
  if (!body) return nullptr;
  const std::string* tag = string_member(*body, "imageTag");
  return tag ? Json(*tag) : Json(nullptr);
}

ToolOutcome diag_status(App& app, const McpCaller& caller) {
  HostFacts facts = collect_host_facts(app);
  Json j = Json::object();
  j["appVersion"] = facts.version;
  j["buildType"] = facts.buildType;
  j["engineApi"] = facts.engineApi;
  j["session"] = caller.cloud ? "cloud" : "studio";
  j["loggedInUser"] = logged_in_user_json(caller);
  j["serverUrl"] = json_or_null(facts.serverUrl);
  j["cloudUrl"] = json_or_null(facts.cloudUrl);
  if (caller.cloud) {
    j["studioServer"] = "not connected: signed in to Tovel Cloud only, so studio-server facts (imageTag) are unavailable";
  }
  j["imageTag"] = image_tag(app);
  j["discoveryFile"] = discovery_file_text();
  j["devPluginMode"] = plugins::plugin_dev_mode();
  j["chips"] = list_agent_chips(app);
  return j;
}

ToolOutcome app_get_settings(App& app) { return to_json(current_settings(app.core())); }

// The tool's settings object: {launchAtLogin?, serverUrl?} or the same two
// values as an array.
std::expected<SettingsPatch, std::string> settings_view_from_json(const Json& v) {
  // In the array form the position stands for the name: [true] sets launchAtLogin alone, and
  // [null, "x"] sets serverUrl alone. A null or missing element leaves its field unset.
  if (v.is_array()) {
    SettingsPatch p;
    if (v.size() > 2) return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct SettingsView with 2 elements");
    if (v.size() >= 1 && !v[0].is_null()) {
      auto b = read_bool(v[0]);
      if (!b) return std::unexpected(b.error());
      p.launchAtLogin = *b;
    }
    if (v.size() >= 2 && !v[1].is_null()) {
      auto s = read_string(v[1]);
      if (!s) return std::unexpected(s.error());
      p.serverUrl = *s;
    }
    return p;
  }
  return settings_patch_from_json(v);
}

// Logs the attempt, checks the settings, then hands the patch to the main thread and waits for the
// answer. It belongs off the main thread: a job queued there could not run while this function
// waits for it.
ToolOutcome app_update_settings(App& app, McpState& st, const Json& args, const McpCaller& caller,
                                const std::vector<RepeatedKey>& repeated) {
  const Json* settings = member(args, "settings");
  std::vector<std::string> fields;
  if (settings && settings->is_object()) {
    // Only the field names go into the audit line, not their values, and they are logged even when
    // the change is refused below. A call with both fields gives fields=[launchAtLogin,serverUrl].
    for (auto it = settings->begin(); it != settings->end(); ++it) fields.push_back(it.key());
    std::sort(fields.begin(), fields.end());
  }
  std::string joined;
  for (const auto& f : fields) joined += (joined.empty() ? "" : ",") + f;
  audit("app_updateSettings by " + caller.username + ": fields=[" + joined + "]");
  if (!settings) return std::unexpected(std::string("app_updateSettings requires a `settings` object"));
  // The settings object is read strictly: a field named twice is refused,
  // as the settings command's own reader refuses it.
  for (const auto& r : repeated) {
    // Only repeats directly inside the settings object match; one elsewhere in the request has
    // another path. The parsed object cannot show them, since it holds one value per key, so the
    // list comes in separately.
    if (r.path == std::vector<std::string>{"settings"}) {
      return std::unexpected("invalid settings object: duplicate field `" + r.key + "`");
    }
  }
  auto patch = settings_view_from_json(*settings);
  if (!patch) return std::unexpected("invalid settings object: " + patch.error());
  // The callback shares ownership of the promise because it can outlive this function after a
  // timeout; a promise on the stack would be gone by then.
  auto done = std::make_shared<std::promise<std::expected<Json, ApiError>>>();
  auto answer = done->get_future();
  try {
    apply_settings_on_main_thread(app, *patch, [done](std::expected<Json, ApiError> r) {
      // set_value throws when the promise already has a value; catching that keeps a second answer
      // from throwing into the code that runs the callback.
      try {
        done->set_value(std::move(r));
      } catch (...) {
      }
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string("run_on_main_thread: ") + e.what());
  }
  // Bounded, so a main thread that never runs the job cannot hold this
  // thread for ever.
  if (answer.wait_for(st.settings_timeout) != std::future_status::ready) {
    return std::unexpected(std::string("settings update dropped: timed out"));
  }
  auto r = answer.get();
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

ToolOutcome app_open_surface(App& app, const Json& args, const McpCaller& caller) {
  const std::string* surface = string_member(args, "surface");
  if (!surface || is_blank(*surface)) {
    return std::unexpected(std::string("app_openSurface requires a non-empty `surface` string"));
  }
  audit("app_openSurface by " + caller.username + ": " + *surface);
  // Surrounding blanks are removed, so " settings " is sent as "settings". The ok answer below
  // means that the event was emitted, not that a window showed the surface.
  emit_engine_event(app, ev::OpenSurface{std::string(trim_unicode_ws(*surface))});
  Json ok = Json::object();
  ok["ok"] = true;
  return ok;
}

ToolOutcome app_invoke_action(App& app, McpState& st, const Json& args, const McpCaller& caller) {
  const std::string* chip = string_member(args, "chipId");
  const std::string* action = string_member(args, "action");
  if (!chip || !action || chip->empty() || action->empty()) {
    return std::unexpected(std::string("app_invokeAction requires `chipId` and `action`"));
  }
  audit("app_invokeAction by " + caller.username + ": " + *chip + "/" + *action);
  const Json* given = member(args, "args");
  Json call_args = given ? *given : Json::object();
  std::optional<plugins::McpActionDecl> decl;
  // The match is copied, since the list lives only as long as the loop.
  for (auto& a : chip_actions(app, *chip)) {
    if (a.id == *action) {
      decl = a;
      break;
    }
  }
  if (!decl) {
    return std::unexpected("chip '" + *chip + "' does not expose an action '" + *action +
                           "' (declare it in the manifest mcpExport block)");
  }
  if (!chip_enabled(app, *chip)) return std::unexpected("chip '" + *chip + "' is not enabled");
  Json payload = Json::object();
  payload["chipId"] = *chip;
  payload["action"] = *action;
  payload["args"] = std::move(call_args);
  // Taken from the chip's own declaration, so the agent's arguments have no say in whether the
  // action counts as destructive.
  payload["destructive"] = decl->destructive;
  return mcp_bridge_request(app, st, "invokeAction", payload);
}

// Reading needs at least one declared action, because declaring one is how a chip opts in to agent
// access. The chip must also be enabled before the request goes over the bridge.
ToolOutcome app_read_chip_state(App& app, McpState& st, const Json& args) {
  const std::string* chip = string_member(args, "chipId");
  if (!chip || chip->empty()) return std::unexpected(std::string("app_readChipState requires a `chipId`"));
  const std::string* key = string_member(args, "key");
  if (chip_actions(app, *chip).empty()) {
    return std::unexpected("chip '" + *chip + "' has not opted into agent access (no mcpExport actions)");
  }
  if (!chip_enabled(app, *chip)) return std::unexpected("chip '" + *chip + "' is not enabled");
  Json payload = Json::object();
  payload["chipId"] = *chip;
  // A key that is missing or not a string travels as null, so the payload has the same fields each
  // time.
  payload["key"] = key ? Json(*key) : Json(nullptr);
  return mcp_bridge_request(app, st, "readState", payload);
}

}  // namespace

// The names here must match the branches in call_tool: a tool listed without a branch answers
// "Unknown tool", and a branch without an entry stays unannounced. The schemas tell the agent what
// to send, while the handlers make their own checks, so a changed rule belongs in both places.
Json tool_catalogue() {
  Json limit = prop("integer", "Max entries (default 200).");
  limit["minimum"] = 1;
  limit["maximum"] = 1000;
  Json level = prop("string", "Only entries at this level.");
  level["enum"] = {"ERROR", "WARN", "INFO", "DEBUG"};
  Json logs_props = Json::object();
  logs_props["limit"] = std::move(limit);
  logs_props["level"] = std::move(level);

  Json settings_props = Json::object();
  settings_props["settings"] = prop("object", "A full settings object (from app_getSettings) with your changes applied.");
  Json surface_props = Json::object();
  surface_props["surface"] = prop("string", "Surface id, e.g. \"settings\" or \"chips\".");
  Json invoke_props = Json::object();
  invoke_props["chipId"] = prop("string", "The chip id (from app_listChips).");
  invoke_props["action"] = prop("string", "The action id the chip declared.");
  invoke_props["args"] = prop("object", "Action arguments (chip-specific).");
  Json state_props = Json::object();
  state_props["chipId"] = prop("string", "The chip id.");
  state_props["key"] = prop("string", "Optional state key the chip understands.");

  Json tools = Json::array();
  tools.push_back(descriptor(
      "diag_readLogs",
      "Recent structured host logs (level, ts, module, message). Redacted: credentials never appear. Newest last.",
      std::move(logs_props)));
  tools.push_back(descriptor("diag_status",
                             "App diagnosis snapshot: logged-in user, connected server (url + deployed imageTag), "
                             "engine API version, build type, installed chips with versions/status/grants, and the "
                             "resolved absolute discovery-file path.",
                             Json::object()));
  tools.push_back(descriptor("app_listChips",
                             "The chips (plugins) installed for the signed-in user: id, version, status, and whether "
                             "each is enabled. Use before app_openSurface to see what is available.",
                             Json::object()));
  tools.push_back(descriptor(
      "app_getSettings",
      "Read the current Tovel settings (launch at login, server URL) exactly as the Settings screen sees them.",
      Json::object()));
  tools.push_back(descriptor("app_updateSettings",
                             "Change Tovel settings as the signed-in user (reversible). Read-modify-write: fetch with "
                             "app_getSettings, change the fields you want, and pass the whole settings object back. "
                             "Returns the normalized settings.",
                             std::move(settings_props), {"settings"}));
  tools.push_back(descriptor("app_openSurface",
                             "Navigate the live Tovel window to a surface so the user sees it: \"home\", \"chips\", "
                             "\"settings\", or a settings section id like \"settings:agentaccess\". No-op if the "
                             "window is closed.",
                             std::move(surface_props), {"surface"}));
  tools.push_back(descriptor("app_invokeAction",
                             "Run a chip's declared action in the live app as the signed-in user. See app_listChips "
                             "for each chip's available actions; the chip must be open. Destructive actions ask the "
                             "user to confirm in the app before running.",
                             std::move(invoke_props), {"chipId", "action"}));
  tools.push_back(descriptor("app_readChipState",
                             "Read live state from a chip that has opted into agent access (has mcpExport actions). "
                             "The chip must be open.",
                             std::move(state_props), {"chipId"}));
  return tools;
}

// The two URLs are independent: both are set when a studio session and a cloud user exist
// together. A registered cloud link with nobody signed in gives no cloudUrl.
HostFacts collect_host_facts(App& app) {
  HostFacts f{app_version(), "release", kEngineApiVersion, std::nullopt, std::nullopt};
  {
    std::lock_guard lock(*app.state().server_session_mu);
    if (*app.state().server_session) f.serverUrl = (*app.state().server_session)->server_url;
  }
  if (auto link = app.get<CloudLink>(); link && link->signed_in_user()) f.cloudUrl = link->base_url();
  return f;
}

Json logged_in_user_json(const McpCaller& caller) {
  Json j = Json::object();
  j["username"] = caller.username;
  j["displayName"] = caller.displayName;
  j["session"] = caller.cloud ? "cloud" : "studio";
  if (caller.email) j["email"] = *caller.email;
  // A cloud caller gets a company member even when none is known, as null; a studio caller gets no
  // such member.
  if (caller.cloud) {
    if (caller.company) {
      Json c = Json::object();
      c["orgId"] = caller.company->orgId;
      c["name"] = json_or_null(caller.company->name);
      c["role"] = json_or_null(caller.company->role);
      j["company"] = std::move(c);
    } else {
      j["company"] = nullptr;
    }
  }
  return j;
}

// Two kinds of failure leave here. A missing name or an unknown tool is a protocol error (-32602),
// while a tool that fails gives its text to tool_error_result and so still answers with a result.
std::variant<Json, RpcError> call_tool(App& app, McpState& st, const Json& params, const McpCaller& caller,
                                       const std::vector<RepeatedKey>& repeated) {
  const std::string* name = string_member(params, "name");
  if (!name) return RpcError{-32602, "tools/call requires a string `name`"};
  const Json* given = member(params, "arguments");
  const Json args = given ? *given : Json::object();
  ToolOutcome out;
  if (*name == "diag_readLogs") {
    out = diag_read_logs(args);
  } else if (*name == "diag_status") {
    out = diag_status(app, caller);
  } else if (*name == "app_listChips") {
    out = list_agent_chips(app);
  } else if (*name == "app_getSettings") {
    out = app_get_settings(app);
  } else if (*name == "app_updateSettings") {
    out = app_update_settings(app, st, args, caller, repeated);
  } else if (*name == "app_openSurface") {
    out = app_open_surface(app, args, caller);
  } else if (*name == "app_invokeAction") {
    out = app_invoke_action(app, st, args, caller);
  } else if (*name == "app_readChipState") {
    out = app_read_chip_state(app, st, args);
  } else {
    return RpcError{-32602, "Unknown tool: " + *name};
  }
  return out ? tool_value_result(*out) : tool_error_result(out.error());
}

Json list_agent_chips(App& app) {
  auto registry = plugin_registry(app);
  Json out = Json::array();
  if (!registry) return out;
  // Held across the whole loop so that the enabled flags come from one state of the modules. The
  // loop therefore calls module_is_active directly: chip_enabled would lock modules_mu again on
  // the same thread. The registry calls in the loop run under this lock too, so they must not need
  // it.
  std::lock_guard lock(app.core().modules_mu);
  const auto& active = app.core().modules.value.modules;
  for (const auto& status : registry->list_plugin_status()) {
    const std::string id = status.value("id", "");
    Json actions = Json::array();
    for (const auto& a : registry->plugin_mcp_actions(id)) {
      Json j = Json::object();
      j["id"] = a.id;
      j["description"] = a.description;
      j["destructive"] = a.destructive;
      actions.push_back(std::move(j));
    }
    // Stays null unless the manifest holds capabilities.grants, so a chip that states no grants
    // can be told from one that states an empty list.
    Json grants = nullptr;
    if (auto m = status.find("manifest"); m != status.end() && m->is_object()) {
      if (auto caps = m->find("capabilities"); caps != m->end() && caps->is_object()) {
        if (auto g = caps->find("grants"); g != caps->end()) grants = *g;
      }
    }
    Json entry = Json::object();
    entry["id"] = id;
    entry["version"] = status.value("version", "");
    entry["status"] = status.value("status", "");
    entry["enabled"] = module_is_active(active, id);
    entry["sideload"] = status.value("sideload", false);
    entry["actions"] = std::move(actions);
    entry["grants"] = std::move(grants);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tovel
