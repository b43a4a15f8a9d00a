#pragma once
// The app bridge: a tool call asks the main window's interface to run a
// chip's handler (appBridgeRequest) and waits, bounded, for the interface's
// app_bridge_reply quoting the same request id.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agent_state.h"

namespace tovel {

inline constexpr const char* kBridgeNoAnswer =
    "the app did not respond \u2014 the chip may not be open (try app_openSurface first) or it timed out";
// The only webview that hears bridge requests and may answer them.
inline constexpr const char* kBridgeWebview = "main";

// Blocking: emits the request and waits up to the state's bridge time-out.
std::expected<Json, std::string> mcp_bridge_request(App& app, McpState& st, const std::string& op, const Json& payload);

std::shared_ptr<BridgeReplySlot> take_pending_reply(McpState& st, const std::string& request_id);

// Delivers a reply: the error when given, else `ok` (null when absent).
// Unknown or already answered ids are ignored.
void deliver_bridge_reply(McpState& st, const std::string& request_id, std::optional<Json> ok,
                          std::optional<std::string> error);

}  // namespace tovel
