#pragma once
// The team-server and storage sessions that the interface hands over, and
// the notification request sent through the team server.
#include <expected>
#include <string>

#include "app.h"
#include "handler.h"

namespace tovel {

void set_server_session(App& app, const std::string& server_url, const std::string& token);
void set_storage_session(App& app, const std::string& server_url, const std::string& token);

// POST {server}/v1/notifications with the chip's id in the body; the error is
// the message text.
std::expected<void, std::string> send_notification(const ServerSession& session, const std::string& plugin_id,
                                                   const Json& request);

// Scope word of a notification request's "to": "self", "team" or "targeted".
std::string notification_scope(const Json& request);

// set_server_session and set_storage_session.
void register_session_commands(CommandTable& table);

}  // namespace tovel
