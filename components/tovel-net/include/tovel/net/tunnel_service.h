#pragma once
// The tunnel service: owns the helper and its supervision, switches the
// tunnel on and off, and keeps it healthy while it is on.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tovel/net/asio.h"
#include "tovel/net/gateway.h"
#include "tovel/net/routing.h"
#include "tovel/net/tunnel_config.h"
#include "tovel/net/tunnel_helper.h"
#include "tovel/net/tunnel_status.h"

namespace tovel::net {

using SteadyClock = std::chrono::steady_clock;

// Every timing of the supervision and the watcher; tests shrink them.
struct NetTimings {
  SteadyClock::duration pass = std::chrono::seconds(2);
  SteadyClock::duration probe_every = std::chrono::seconds(30);
  SteadyClock::duration blocked_after = std::chrono::seconds(15);
  SteadyClock::duration pause_first = std::chrono::seconds(1);
  SteadyClock::duration pause_max = std::chrono::seconds(30);
  SteadyClock::duration settle = std::chrono::milliseconds(1500);
  std::chrono::milliseconds request_timeout{20000};
  std::chrono::milliseconds data_channel_limit{5000};
  std::chrono::milliseconds probe_limit{10000};
  std::uint64_t stale_after_sec = 180;  // handshake ages are the helper's seconds
};

inline constexpr std::string_view kHealthPath = "/v1/health";

struct SupervisionTask;

class TunnelService {
 public:
  TunnelService(asio::io_context& io, std::string helper_path, std::shared_ptr<GatewayShared> gateway,
                std::uint16_t gateway_port, std::function<void(std::string)> log_sink, NetTimings timings = {},
                std::function<SteadyClock::time_point()> clock = &SteadyClock::now);

  const std::string& helper_path() const { return helper_path_; }
  GatewayShared& gateway() { return *gateway_; }
  std::shared_ptr<GatewayShared> gateway_ptr() { return gateway_; }
  std::uint16_t gateway_port() const { return gateway_port_; }
  StatusChannel& status() { return status_; }
  const NetTimings& timings() const { return timings_; }
  SteadyClock::time_point now() const { return clock_(); }
  // Control work (starts, stops, supervision, the watcher) runs here.
  const asio::any_io_executor& strand() const { return strand_; }
  HelperLaunch launch() const;

  std::shared_ptr<TunnelHelper> helper() const;
  std::shared_ptr<TunnelHelper> take_helper();
  void put_helper(std::shared_ptr<TunnelHelper> h);
  std::shared_ptr<SupervisionTask> take_supervision();
  void put_supervision(std::shared_ptr<SupervisionTask> t);

 private:
  asio::any_io_executor strand_;
  std::string helper_path_;
  std::shared_ptr<GatewayShared> gateway_;
  std::uint16_t gateway_port_;
  std::function<void(std::string)> log_sink_;
  NetTimings timings_;
  std::function<SteadyClock::time_point()> clock_;
  StatusChannel status_;
  mutable std::mutex helper_mu_;
  std::shared_ptr<TunnelHelper> helper_;
  std::mutex task_mu_;
  std::shared_ptr<SupervisionTask> task_;
};

// One pass's decision for a live helper.
enum class PassAction { StayConnected, Probe, ToReconnecting, ToBlockedStale, Unchanged };
struct PassInput {
  std::optional<std::uint64_t> handshake_age;  // none: unreadable status
  TunnelState state = TunnelState::Off;
  SteadyClock::time_point now, since;
  std::optional<SteadyClock::time_point> last_probe;
};
PassAction decide_pass(const PassInput& in, const NetTimings& t);
SteadyClock::duration next_pause(SteadyClock::duration pause, const NetTimings& t);

// Run on the service's strand.
awaitable<void> tunnel_service_shutdown(std::shared_ptr<TunnelService> svc);
awaitable<void> tunnel_service_stop(std::shared_ptr<TunnelService> svc);
// Steps of a start after the configuration and the server are known.
awaitable<std::expected<void, NetError>> tunnel_service_bring_up(std::shared_ptr<TunnelService> svc,
                                                                 TunnelConfig config, HostPort server);
// The health probe through a data channel: success on a 2xx status line.
awaitable<std::expected<void, NetError>> health_probe(DataChannelTarget target, HostPort server,
                                                      std::string path, const NetTimings& t);

// The network watcher: notices from a platform source, settled, then one
// reaction. Thread-safe notify/close.
class NetWatch : public std::enable_shared_from_this<NetWatch> {
 public:
  explicit NetWatch(std::shared_ptr<TunnelService> svc);
  void notify();
  void close();
  // Counts reactions (for tests and the log).
  std::uint64_t reactions() const { return reactions_.load(); }
  void start();

 private:
  awaitable<void> loop();
  std::shared_ptr<TunnelService> svc_;
  asio::steady_timer timer_;
  std::uint64_t pending_ = 0;
  bool closed_ = false;
  std::atomic<std::uint64_t> reactions_{0};
};

// The platform's source of network-change notices: calls `notice` once per
// change it sees, from the runtime. Linux: rtnetlink link, address and route
// groups. Fails when the source cannot be opened.
class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
};
std::expected<std::unique_ptr<ChangeSource>, std::string> open_rtnetlink_source(asio::io_context& io,
                                                                                std::function<void()> notice);

}  // namespace tovel::net
