#pragma once
// The local gateway on 127.0.0.1: a SOCKS5 front for the application's own
// clients (guarded by the peer check) and an HTTP CONNECT front for DCC tools
// (guarded by the relay token), both routed by the studio address list.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "tovel/net/asio.h"
#include "tovel/net/gateway_opening.h"
#include "tovel/net/net_error.h"
#include "tovel/net/routing.h"

namespace tovel::net {

// The one host name the gateway answers itself (status 204), so the
// interface can prove its traffic passes the gateway.
inline constexpr std::string_view kProbeHost = "gateway-probe.tovel.invalid";

// The way into the tunnel: the running helper's data channel.
class TunnelDialer {
 public:
  virtual ~TunnelDialer() = default;
  virtual awaitable<std::expected<tcp::socket, NetError>> dial(std::string host, std::uint16_t port) = 0;
};

struct PeerVerdict {
  bool allowed = false;
  std::uint32_t pid = 0;  // the client's process id, 0 when unknown
};

// Decides whether a SOCKS5 client may use the gateway.
class PeerCheck {
 public:
  virtual ~PeerCheck() = default;
  virtual PeerVerdict check(const tcp::endpoint& local, const tcp::endpoint& peer) = 0;
};
// Refuses every client and reports no process id.
std::shared_ptr<PeerCheck> make_refusing_peer_check();
// Allows this process and the WebKit helper processes it started (their
// executable lies in `webkit_exec_dir` and this process is their parent or
// grandparent); refuses every other local process.
std::shared_ptr<PeerCheck> make_own_process_peer_check(std::string webkit_exec_dir);

class GatewayShared {
 public:
  GatewayShared(std::shared_ptr<PeerCheck> peer_check, StudioAddresses list)
      : peer_check_(std::move(peer_check)), list_(std::move(list)) {}

  PeerCheck& peer_check() { return *peer_check_; }

  std::uint64_t generation() const;
  void bump_generation();
  // Called (from any thread) after every move of the generation.
  std::uint64_t watch_generation(std::function<void()> on_move);
  void unwatch_generation(std::uint64_t id);

  void set_studio_addresses(StudioAddresses list);
  DestinationClass classify(std::string_view destination) const;

  void set_tunnel_dialer(std::shared_ptr<TunnelDialer> dialer);
  std::shared_ptr<TunnelDialer> tunnel_dialer() const;

  std::atomic<bool> tunnel_wanted{false};

  void set_relay_target(std::optional<RelayTarget> target);
  std::optional<RelayTarget> relay_target() const;

  std::atomic<std::uint64_t> rejected{0};
  std::atomic<std::uint32_t> last_rejected_pid{0};

 private:
  std::shared_ptr<PeerCheck> peer_check_;
  mutable std::mutex gen_mu_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_watch_ = 1;
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> gen_watchers_;
  mutable std::shared_mutex list_mu_;
  StudioAddresses list_;
  mutable std::shared_mutex dialer_mu_;
  std::shared_ptr<TunnelDialer> dialer_;
  mutable std::mutex relay_mu_;
  std::optional<RelayTarget> relay_;
};

// A listening socket on 127.0.0.1 with a port chosen by the system.
std::expected<tcp::acceptor, std::string> loopback_any_port(asio::io_context& io);

// Builds the shared state and starts the accept loop on the runtime; returns
// at once with the state and the port.
std::pair<std::shared_ptr<GatewayShared>, std::uint16_t> gateway_serve(tcp::acceptor acceptor, StudioAddresses list,
                                                                       std::shared_ptr<PeerCheck> peer_check);

// Routing (used by each connection): a stream and whether it is watched.
awaitable<std::expected<std::pair<tcp::socket, bool>, NetError>> route_connect(std::shared_ptr<GatewayShared> shared,
                                                                               std::string host, std::uint16_t port);
awaitable<std::expected<tcp::socket, NetError>> dial_studio(std::shared_ptr<GatewayShared> shared, std::string host,
                                                            std::uint16_t port);
awaitable<std::expected<tcp::socket, NetError>> connect_direct(std::vector<tcp::endpoint> addresses);
// Resolves with the system resolver: dialFailed "{host}: {error}".
awaitable<std::expected<std::vector<tcp::endpoint>, NetError>> resolve_host(std::string host, std::uint16_t port);

// SOCKS5 reply code of a failed connection.
std::uint8_t socks_reply_code(NetErrorKind kind);

// A timer that runs `on_expire` on the given executor when the time is up,
// unless the Deadline was destroyed first.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d, std::function<void()> on_expire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool fired() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace tovel::net
