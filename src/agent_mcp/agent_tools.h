#pragma once
// The eight tools the App MCP server offers an agent: their catalogue, the
// rules by which a call is read and its outcome shaped, the audit lines, the
// host tools and the chip tools.
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_state.h"
#include "tool_result.h"

namespace tovel {

struct RpcError {
  int code = 0;
  std::string message;
};

// A key a request names twice within one object, by the keys of the
// objects around it (array elements count as "[]"). The later value is the
// one the request carries.
struct RepeatedKey {
  std::vector<std::string> path;
  std::string key;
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

// `repeated` holds the keys the tool's arguments named twice, with paths
// taken from within the arguments.
std::variant<Json, RpcError> call_tool(App& app, McpState& st, const Json& params, const McpCaller& caller,
                                       const std::vector<RepeatedKey>& repeated = {});

// The installed chips with their agent actions (also diag_status's "chips").
Json list_agent_chips(App& app);

}  // namespace tovel
