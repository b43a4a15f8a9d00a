/*
 * Converts tunnel status to and from JSON and holds the current value for its readers. Peer
 * counters read from a helper's reply line go into StatusChannel::set, which stores a changed
 * status, raises the version and calls the watchers. One mutex guards the value, the version and
 * the watcher list.
 */
#include "tovel/net/tunnel_status.h"

#include <vector>

namespace tovel::net {

std::string_view tunnel_state_word(TunnelState s) {
  switch (s) {
    case TunnelState::Off: return "off";
    case TunnelState::Starting: return "starting";
    case TunnelState::Connected: return "connected";
    case TunnelState::Reconnecting: return "reconnecting";
    case TunnelState::Blocked: return "blocked";
  }
  return "off";
}

namespace {
// Negative numbers, fractions and non-numbers give none.
std::optional<std::uint64_t> counter(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}
}  // namespace

std::optional<PeerStatus> read_peer_status(const Json& v) {
  std::optional<std::uint64_t> a, rx, tx;
  if (v.is_array()) {
    // By position: [12, 3400, 560] is age 12, 3400 bytes received and 560 sent. Any other length
    // is refused.
    if (v.size() != 3) return std::nullopt;
    a = counter(v[0]);
    rx = counter(v[1]);
    tx = counter(v[2]);
  } else if (v.is_object()) {
    auto get = [&](const char* k) -> std::optional<std::uint64_t> {
      auto it = v.find(k);
      if (it == v.end()) return std::nullopt;
      return counter(*it);
    };
    a = get("handshakeAgeSec");
    rx = get("rxBytes");
    tx = get("txBytes");
  }
  // All three or nothing; a value that is neither array nor object also ends here.
  if (!a || !rx || !tx) return std::nullopt;
  return PeerStatus{*a, *rx, *tx};
}

std::optional<PeerStatus> read_peer_status_from_line(std::string_view line) {
  // The strict reader refuses a key given twice anywhere in the line.
  auto j = parse_json_strict(line);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("status");
  if (it == j->end()) return std::nullopt;
  return read_peer_status(*it);
}

Json tunnel_status_json(const TunnelStatus& s) {
  Json j = Json::object();
  j["state"] = std::string(tunnel_state_word(s.state));
  // Both "error" and "peer" are always present, as null when empty.
  j["error"] = s.error ? net_error_json(*s.error) : Json(nullptr);
  if (s.peer) {
    Json p = Json::object();
    p["handshakeAgeSec"] = s.peer->handshakeAgeSec;
    p["rxBytes"] = s.peer->rxBytes;
    p["txBytes"] = s.peer->txBytes;
    j["peer"] = std::move(p);
  } else {
    j["peer"] = nullptr;
  }
  return j;
}

bool StatusChannel::set(TunnelState state, std::optional<NetError> error, std::optional<PeerStatus> peer) {
  TunnelStatus next{state, std::move(error), peer};
  std::vector<std::shared_ptr<Watcher>> wake;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mu_);
    // An equal status raises no version and wakes nobody, so callers may set the same value on
    // every pass.
    if (next == value_) return false;
    value_ = std::move(next);
    version = ++version_;
    // Copies the pointers so the callbacks run after the lock is released and may call back into
    // the channel without deadlock. A watcher removed meanwhile can still get this one call.
    for (auto& [_, w] : watchers_) wake.push_back(w);
  }
  for (auto& w : wake) (*w)(version);
  return true;
}

TunnelStatus StatusChannel::snapshot() const {
  std::lock_guard lock(mu_);
  return value_;
}

std::uint64_t StatusChannel::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

// The new watcher hears of later changes only; read snapshot() for the present value.
std::uint64_t StatusChannel::watch(Watcher w) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_watcher_++;
  watchers_[id] = std::make_shared<Watcher>(std::move(w));
  return id;
}

void StatusChannel::unwatch(std::uint64_t id) {
  std::lock_guard lock(mu_);
  watchers_.erase(id);
}

}  // namespace tovel::net
