#pragma once
// The JSON-RPC layer of the App MCP server: ping, initialize, tools/list and
// tools/call, each behind the session gate. Stateless; blocking (the gate
// and some tools wait on the network or the interface).
#include <expected>
#include <optional>
#include <string_view>

#include "agent_state.h"
#include "agent_tools.h"

namespace tovel {

inline constexpr const char* kInstructionsStudio =
    "Tovel desktop App MCP (P0): diagnosis tools over the live logged-in session. diag_status for an app snapshot, "
    "diag_readLogs for recent redacted host logs. All calls act as the signed-in user and refuse when the session "
    "is revoked.";
inline constexpr const char* kInstructionsCloud =
    "Tovel desktop App MCP (P0): diagnosis tools over the live Tovel Cloud session (no studio server connected). "
    "diag_status for an app snapshot (incl. the active company), diag_readLogs for recent redacted host logs. All "
    "calls act as the signed-in user and refuse when the cloud session is revoked; studio-server facts (imageTag) "
    "are absent.";

struct McpRequest {
  Json message;
  // Keys named twice below the envelope (the later value counts), by their
  // place in the message.
  std::vector<RepeatedKey> repeated;
};

// The body of an authorised POST "/mcp" as a request object, or the error
// reply to send instead (a parse error, a body that is not one object, or
// an envelope that names one of its members twice).
std::expected<McpRequest, Json> mcp_read_request(std::string_view body);

// The reply object (keys sorted), or nothing for a notification.
std::optional<Json> mcp_dispatch(App& app, McpState& st, const McpRequest& request);

// {"error": {code, message}, "id": id, "jsonrpc": "2.0"}.
Json rpc_error_reply(const Json& id, int code, const std::string& message);

}  // namespace tovel
