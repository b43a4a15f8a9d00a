#pragma once
// The eight tools the App MCP server offers an agent: their catalogue, the
// rules by which a call is read and its outcome shaped, the audit lines, the
// host tools and the chip tools.
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "agent_state.h"
#include "tool_result.h"

namespace tovel {

struct RpcError {
  int code = 0;
  std::string message;
};

struct HostFacts {
  std::string version;
  std::string buildType;
  std::string engineApi;
  std::optional<std::string> serverUrl;
  std::optional<std::string> cloudUrl;
};

Json tool_catalogue();
HostFacts collect_host_facts(App& app);
Json logged_in_user_json(const McpCaller& caller);

std::variant<Json, RpcError> call_tool(App& app, McpState& st, const Json& params, const McpCaller& caller);

// The installed chips with their agent actions (also diag_status's "chips").
Json list_agent_chips(App& app);

}  // namespace tovel
