/*
 * Adds five synchronous commands for agent access to the command table. A handler that takes
 * arguments reads them first and returns the first reading error as it stands; only then does it
 * act on the application. The bridge reply handler completes requests that wait in McpState for an
 * answer from the interface.
 */
#include "app_bridge.h"
#include "command.h"
#include "lifecycle.h"

namespace tovel {

void register_agent_mcp_commands(CommandTable& t) {
  t.add("agent_mcp_status", CommandKind::Sync, [](Call& call) -> Reply { return agent_mcp_status(call.app()); });

  t.add("agent_mcp_set_cloud_company", CommandKind::Sync, [](Call& call) -> Reply {
    // The outer result reports an argument that cannot be read, while the optional inside it may
    // be empty: leaving out orgId clears the stored company.
    auto org = call.opt<std::string>("orgId");
    if (!org) return std::unexpected(org.error());
    auto name = call.opt<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto role = call.opt<std::string>("role");
    if (!role) return std::unexpected(role.error());
    set_cloud_company(call.app(), *org, std::move(*name), std::move(*role));
    return Json(nullptr);
  });

  t.add("agent_mcp_set_enabled", CommandKind::Sync, [](Call& call) -> Reply {
    auto enabled = call.arg<bool>("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    return agent_mcp_set_enabled(call.app(), *enabled);
  });

  t.add("agent_mcp_connection_json", CommandKind::Sync, [](Call& call) -> Reply {
    auto text = agent_mcp_connection_json(call.app());
    if (!text) return reject(text.error());
    return Json(*text);
  });

  t.add("app_bridge_reply", CommandKind::Sync, [](Call& call) -> Reply {
    auto id = call.arg<std::string>("requestId");
    if (!id) return std::unexpected(id.error());
    auto ok = call.opt<Json>("ok");
    if (!ok) return std::unexpected(ok.error());
    auto error = call.opt<std::string>("error");
    if (!error) return std::unexpected(error.error());
    // Requests go to the main window only; a reply from anywhere else (a chip
    // window) could forge another chip's result.
    if (call.invocation().webview != kBridgeWebview) {
      return reject(ApiError{ApiErrorCode::PermissionDenied, "app_bridge_reply is accepted from the main window only",
                             false});
    }
    // With no McpState registered the reply is dropped, and the command still answers null.
    if (auto st = mcp_state(call.app())) deliver_bridge_reply(*st, *id, std::move(*ok), std::move(*error));
    return Json(nullptr);
  });
}

}  // namespace tovel
