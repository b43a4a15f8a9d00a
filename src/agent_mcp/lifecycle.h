#pragma once
// When the App MCP host runs: started when agent access is on and somebody
// is signed in (after the session gate confirmed the session and the
// instance is published in the discovery file), stopped on sign-out, on an
// account change (then started anew), when switched off, and when the
// server refuses the session.
#include <expected>
#include <string>

#include "agent_state.h"
#include "handler.h"

namespace tovel {

// Asks for a start; returns at once (the start runs on the runtime).
void start_app_mcp(App& app);
// The start itself: binds, makes the token, publishes, serves.
void app_mcp_start(App& app);
// The publication step of a start (blocking): the confirmed session mode.
std::expected<SessionMode, std::string> discovery_task(App& app, std::uint16_t port, const std::string& token);
// The reaction to a change of the team-server or cloud session. Never fails.
void mcp_on_session_change(App& app);

// Two UUIDs' 32-digit forms joined: 64 lower-case hexadecimal characters.
std::string new_mcp_token();

Json agent_mcp_set_enabled(App& app, bool enabled);
std::expected<std::string, ApiError> agent_mcp_connection_json(App& app);

// agent_mcp_status, agent_mcp_set_cloud_company, agent_mcp_set_enabled,
// agent_mcp_connection_json and app_bridge_reply.
void register_agent_mcp_commands(CommandTable& table);

}  // namespace tovel
