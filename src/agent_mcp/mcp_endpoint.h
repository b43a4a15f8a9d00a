#pragma once
// The App MCP server's HTTP endpoint: POST "/mcp" on 127.0.0.1 (HTTP/1.1,
// keep-alive) behind the run's bearer token, plus the once-a-minute re-check
// of the session. Serves on the runtime's io_context; dispatches on the
// agent pool.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "agent_state.h"

namespace tovel {

inline constexpr std::size_t kMcpBodyLimit = 262144;

// The listening socket: 127.0.0.1, port 0, address reuse, backlog 128.
std::expected<boost::asio::ip::tcp::acceptor, std::string> bind_mcp_socket(App& app);

// Serves `acceptor` until `shutdown` fires; then stops accepting, lets
// requests under way finish and closes their connections.
void mcp_listener(App& app, boost::asio::ip::tcp::acceptor acceptor, std::string token,
                  std::shared_ptr<ShutdownSignal> shutdown);

// The token rule: the first Authorization value, "Bearer " exactly, the rest
// trimmed, equal length, compared in constant time.
bool bearer_matches(const std::string* header_value, const std::string& token);
// An Origin header that a loopback page of this machine would send.
bool loopback_origin(std::string_view origin);

}  // namespace tovel
