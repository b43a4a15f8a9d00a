#pragma once
// The MCP client through which chips reach the servers that whoever starts
// the application configured in TOVEL_MCP_SERVERS. Every request is a whole
// session of its own: handshake, one request, its answer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/caps/capability.h"
#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel::tools {

struct McpServerConfig {
  std::string transport;  // "stdio" | "http", checked when the server is used
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
};

using McpServerTable = std::map<std::string, McpServerConfig>;

// Parses the variable's value (one object of name -> entry, an entry being an
// object or the positional array [transport, command, args, url]). The error
// is the reason the whole value is refused.
std::expected<McpServerTable, std::string> parse_mcp_servers(std::string_view text);
// The process's table, read from the environment on first use; an invalid
// value gives an empty table and one warning in the log.
const McpServerTable& mcp_servers();

// The grant set of an installed, usable chip; nullopt when it is not.
std::optional<std::set<std::string>> plugin_grant_set(const caps::GrantSource& grants, std::string_view plugin_id);

// Installed, "mcp:{server}" declared, server configured: a copy of its entry.
// The table is asked for only once the first two checks pass, so a refused
// chip never causes the environment to be read.
std::expected<McpServerConfig, ApiError> mcp_server_for_plugin(const caps::GrantSource& grants,
                                                              std::string_view plugin_id, std::string_view server_id,
                                                              const McpServerTable& (*table)() = mcp_servers);

struct McpOptions {
  std::string client_version = "0.3.4";
  // How long a stdio server may take to send each awaited response.
  std::chrono::milliseconds stdio_reply_timeout{std::chrono::seconds(60)};
  std::uint64_t http_timeout_secs = 30;
};

// One self-contained session: initialize, the initialized notification,
// then `method` with `params`; answers the request's result.
std::expected<Json, ApiError> mcp_request(const McpServerConfig& config, std::string_view method, const Json& params,
                                          const McpOptions& options = {});

// Exposed for tests.
std::uint64_t next_mcp_request_id();
Json mcp_rpc_request(std::uint64_t id, std::string_view method, const Json& params);
Json mcp_initialized_notification();
std::expected<Json, ApiError> mcp_reply_result(const Json& reply);

}  // namespace tovel::tools
