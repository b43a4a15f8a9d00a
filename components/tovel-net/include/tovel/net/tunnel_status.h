#pragma once
// The tunnel's state, the helper's peer counters and the one-value status
// cell through which the supervision publishes the tunnel's condition.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "tovel/core/json.h"
#include "tovel/net/net_error.h"

namespace tovel::net {

enum class TunnelState { Off, Starting, Connected, Reconnecting, Blocked };
std::string_view tunnel_state_word(TunnelState s);

struct PeerStatus {
  std::uint64_t handshakeAgeSec = 0;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
  bool operator==(const PeerStatus&) const = default;
};

// The helper's wire form: an object with the three counters (other keys
// ignored, a repeated key refused) or an array of exactly three. Anything
// else is unreadable (nullopt).
std::optional<PeerStatus> read_peer_status(const Json& v);
// Reads the raw reply line's "status" member strictly (a repeated key inside
// it makes it unreadable); nullopt when absent or unreadable.
std::optional<PeerStatus> read_peer_status_from_line(std::string_view line);

struct TunnelStatus {
  TunnelState state = TunnelState::Off;
  std::optional<NetError> error;
  std::optional<PeerStatus> peer;
  bool operator==(const TunnelStatus&) const = default;
};

// {"state": word, "error": NetError JSON or null, "peer": {...} or null}
Json tunnel_status_json(const TunnelStatus& s);

// A single-value broadcast cell: watchers are called once per real change,
// after the lock is released, with the new version.
class StatusChannel {
 public:
  using Watcher = std::function<void(std::uint64_t version)>;
  // Stores the value; only a differing value advances the version and wakes
  // the watchers. Returns whether it changed.
  bool set(TunnelState state, std::optional<NetError> error, std::optional<PeerStatus> peer);
  TunnelStatus snapshot() const;
  std::uint64_t version() const;
  std::uint64_t watch(Watcher w);
  void unwatch(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  TunnelStatus value_;
  std::uint64_t version_ = 0;
  std::uint64_t next_watcher_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Watcher>> watchers_;
};

}  // namespace tovel::net
