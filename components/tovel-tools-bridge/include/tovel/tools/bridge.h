#pragma once
// Bridge sessions: open connections from the back end to a DCC application
// on TCP, WebSocket or HTTP, owned by the chip that opened them, and the
// one-request-one-reply exchanges on them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel::tools {

struct BridgeTarget {
  std::string transport;
  std::string host;  // exactly as the chip wrote it
  std::uint16_t port = 0;
};

// The object {transport, host, port} or the array [transport, host, port];
// the error describes the fault.
std::expected<BridgeTarget, std::string> read_bridge_target(const Json& v);

// "localhost" in any case, 127.x.y.z, or ::1 in any written form, after
// trimming and removing one pair of brackets. No name is looked up.
bool is_loopback_host(std::string_view host);

inline constexpr std::size_t kMaxBridgeSessions = 256;
inline constexpr std::size_t kBridgeReplyCap = 8 * 1024 * 1024;

class BridgeConnection;

struct BridgeSession {
  std::string owner;
  std::mutex mu;  // serialises the requests on the session
  std::shared_ptr<BridgeConnection> connection;
  ~BridgeSession();
};

// Admission (transport, loopback, grants) for a chip with the given grant
// set; everything the chip may be refused before anything touches the network.
std::expected<void, ApiError> admit_bridge_target(const BridgeTarget& target, const std::set<std::string>& grants);

// Opens the connection; no session is registered yet. An HTTP session keeps
// the grants it was admitted with to vet the redirects it follows.
std::expected<std::shared_ptr<BridgeConnection>, ApiError> open_bridge_connection(const BridgeTarget& target,
                                                                                 const std::set<std::string>& grants);

// One exchange on an open connection (the caller holds the session's lock).
std::expected<Json, ApiError> bridge_exchange(BridgeConnection& connection, const Json& data);

class BridgeRegistry {
 public:
  // busy "too many open bridge sessions" when full; the connection is then
  // closed by being dropped.
  std::expected<std::string, ApiError> insert(std::string owner, std::shared_ptr<BridgeConnection> connection);
  std::expected<std::shared_ptr<BridgeSession>, ApiError> find_owned(std::string_view id, std::string_view owner);
  std::expected<void, ApiError> close(std::string_view id, std::string_view owner);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<BridgeSession>, std::less<>> sessions_;
};

// The process's registry.
BridgeRegistry& bridge_registry();

}  // namespace tovel::tools
