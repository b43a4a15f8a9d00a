#pragma once
// The session gate: asks the server that owns the signed-in session whether
// it still accepts it and who the user is. A positive answer is cached for
// 45 s (90 s while the server cannot be reached); a refusal stops agent
// access. Blocking: callers run it off the asynchronous runtime.
#include <string>
#include <variant>

#include "agent_state.h"

namespace tovel {

inline constexpr std::uint64_t kGateFreshMs = 45000;
inline constexpr std::uint64_t kGateGraceMs = 90000;

namespace gate {
struct Confirmed {
  McpCaller caller;
};
struct NotSignedIn {};
struct Refused {
  std::string message;
};
struct Offline {
  std::string message;
};
}  // namespace gate
using GateOutcome = std::variant<gate::Confirmed, gate::NotSignedIn, gate::Refused, gate::Offline>;

GateOutcome mcp_session_gate(App& app);

}  // namespace tovel
