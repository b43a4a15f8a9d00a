/*
 * Lets a chip's web part use MCP servers, bridge sessions, launchable programs and the tool
 * catalog through named commands. Handlers read their arguments first and return a bad one's error
 * unchanged; later refusals go through reject(). A bridge session spans several calls: connect
 * hands out an id, and send and close need that id together with the plugin id. The session's
 * mutex keeps its exchanges apart.
 */
#include "tools_commands.h"

#include "app_config.h"
#include "plugins/plugins_app.h"
#include "session.h"
#include "tovel/caps/capability.h"
#include "tovel/tools/bridge.h"
#include "tovel/tools/catalog.h"
#include "tovel/tools/launch.h"
#include "tovel/tools/mcp.h"

namespace tovel {

namespace {

// The MCP handshake announces the application's version as the client's.
tools::McpOptions mcp_options() {
  tools::McpOptions o;
  o.client_version = app_version();
  return o;
}

// Both handlers wait in mcp_request until the server has answered or failed, so they are Blocking
// and hold a pool thread meanwhile.
void register_mcp(CommandTable& t) {
  t.add("caps_mcp_list_tools", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto server = call.arg<std::string>("serverId");
    if (!server) return std::unexpected(server.error());
    auto config = tools::mcp_server_for_plugin(*plugin_registry(call.app()), *plugin, *server);
    if (!config) return reject(config.error());
    auto r = tools::mcp_request(*config, "tools/list", Json::object(), mcp_options());
    if (!r) return reject(r.error());
    // An answer of the shape {"tools": [a, b]} is cut down to [a, b]; one without that member, or
    // not an object, goes back whole rather than as an error.
    if (r->is_object() && r->contains("tools")) return (*r)["tools"];
    return std::move(*r);
  });
  t.add("caps_mcp_call", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto server = call.arg<std::string>("serverId");
    if (!server) return std::unexpected(server.error());
    auto tool = call.arg<std::string>("tool");
    if (!tool) return std::unexpected(tool.error());
    auto args = call.arg<Json>("args");
    if (!args) return std::unexpected(args.error());
    auto config = tools::mcp_server_for_plugin(*plugin_registry(call.app()), *plugin, *server);
    if (!config) return reject(config.error());
    Json params = Json::object();
    // Null becomes {}, so a tool without parameters can be called with args null. Other values go
    // to the server as given, with no check here that they are objects.
    params["arguments"] = args->is_null() ? Json::object() : *args;
    params["name"] = *tool;
    auto r = tools::mcp_request(*config, "tools/call", params, mcp_options());
    if (!r) return reject(r.error());
    return std::move(*r);
  });
}

void register_bridge(CommandTable& t) {
  t.add("caps_bridge_connect", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto raw = call.arg<Json>("target");
    if (!raw) return std::unexpected(raw.error());
    auto target = tools::read_bridge_target(*raw);
    if (!target) return reject(ApiError{ApiErrorCode::InvalidArgument, "bad bridge target: " + target.error(), false});
    // No grant set is an error here, while caps_tools_catalog takes the same result as an empty
    // set.
    auto grants = tools::plugin_grant_set(*plugin_registry(call.app()), *plugin);
    if (!grants)
      return reject(
          ApiError{ApiErrorCode::InvalidArgument, "plugin '" + *plugin + "' is not installed / not compatible", false});
    // Admission comes before opening, so a target that the grants do not cover is refused without
    // a connection being made.
    if (auto a = tools::admit_bridge_target(*target, *grants); !a) return reject(a.error());
    auto connection = tools::open_bridge_connection(*target, *grants);
    if (!connection) return reject(connection.error());
    // The registry takes the connection over and files it under the plugin id; the web part gets
    // only the session id.
    auto id = tools::bridge_registry().insert(*plugin, std::move(*connection));
    if (!id) return reject(id.error());
    return Json(*id);
  });
  t.add("caps_bridge_send", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto id = call.arg<std::string>("sessionId");
    if (!id) return std::unexpected(id.error());
    auto data = call.arg<Json>("data");
    if (!data) return std::unexpected(data.error());
    auto session = tools::bridge_registry().find_owned(*id, *plugin);
    if (!session) return reject(session.error());
    // Held across the whole exchange, so a second send on this session waits its turn. The guard
    // is declared after session and therefore unlocks before session is destroyed.
    std::lock_guard l((*session)->mu);
    auto r = tools::bridge_exchange(*(*session)->connection, *data);
    if (!r) return reject(r.error());
    return std::move(*r);
  });
  t.add("caps_bridge_close", CommandKind::Sync, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto id = call.arg<std::string>("sessionId");
    if (!id) return std::unexpected(id.error());
    if (auto r = tools::bridge_registry().close(*id, *plugin); !r) return reject(r.error());
    return Json(nullptr);
  });
  t.add("caps_bridge_launch", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto name = call.arg<std::string>("name");
    if (!name) return std::unexpected(name.error());
    // The capability carries the program's name: "foo" needs "proc:foo". It is checked before the
    // lookup, so a chip without it gets that refusal whether or not the name is known.
    if (auto g = caps::check_capability(*plugin_registry(call.app()), *plugin, "proc:" + *name); !g)
      return reject(g.error());
    auto entry = tools::launch_entry(*name);
    if (!entry) return reject(ApiError{ApiErrorCode::NotFound, "'" + *name + "' is not a known launchable process", false});
    if (auto r = tools::launch_program(*entry); !r) return reject(r.error());
    return Json(nullptr);
  });
}

void register_catalog(CommandTable& t) {
  t.add("caps_tools_catalog", CommandKind::Async, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto grants = tools::plugin_grant_set(*plugin_registry(call.app()), *plugin);
    // A chip without a grant set gets the catalog for an empty set of grants instead of an error.
    return tools::tools_catalog_for(grants.value_or(std::set<std::string>{}));
  });
  t.add("caps_tools_install", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto name = call.arg<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto progress = call.channel();
    if (!progress) return std::unexpected(progress.error());
    if (auto g = caps::check_capability(*plugin_registry(call.app()), *plugin, "tools:install:" + *name); !g)
      return reject(g.error());
    // With the capability in place, an unknown name is NotFound and a built-in one gets the
    // unsupported error, so a caller can tell the two apart.
    if (!tools::is_builtin_tool(*name))
      return reject(command_error(ApiErrorCode::NotFound, "'" + *name + "' is not a known installable tool"));
    return reject(tools::install_unsupported_here());
  });
  t.add("caps_tools_install_catalog", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto name = call.arg<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto progress = call.channel();
    if (!progress) return std::unexpected(progress.error());
    // The capability goes into the session lookup, where caps_tools_install calls
    // check_capability; a refusal comes before the name is looked at.
    auto session = server_session_for_cap(call.app(), *plugin, "tools:catalog");
    if (!session) return reject(session.error());
    // The built-in list plays no part here: a name outside it still gets as far as the unsupported
    // error if is_valid_tool_name accepts it.
    if (!tools::is_valid_tool_name(*name))
      return reject(ApiError{ApiErrorCode::InvalidArgument, "'" + *name + "' is not a valid tool name", false});
    return reject(tools::install_unsupported_here());
  });
  t.add("caps_tools_run_script", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto name = call.arg<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto session = server_session_for_cap(call.app(), *plugin, "tools:scripts");
    if (!session) return reject(session.error());
    if (!tools::is_valid_tool_name(*name))
      return reject(ApiError{ApiErrorCode::InvalidArgument, "'" + *name + "' is not a valid script name", false});
    return reject(tools::scripts_unsupported_here());
  });
}

}  // namespace

void register_tools_commands(CommandTable& t) {
  register_mcp(t);
  register_bridge(t);
  register_catalog(t);
}

}  // namespace tovel
