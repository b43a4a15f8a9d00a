#pragma once
// The tunnel helper process: its control channel (one JSON object per line
// over stdin/stdout, numbered requests, one reply each), its stderr log and
// its loopback data channels.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tovel/core/json.h"
#include "tovel/net/asio.h"
#include "tovel/net/gateway.h"
#include "tovel/net/net_error.h"
#include "tovel/net/tunnel_config.h"

namespace tovel::net {

// 64 lower-case hex digits from 32 bytes of the system's secure random
// source; a failure of that source ends the process.
std::string random_hex_token();

struct DataChannelTarget {
  std::string token;
  std::uint16_t port = 0;
};

struct HelperReply {
  Json value;        // the parsed object
  std::string line;  // the line as received (for strict readers)
};

// One running helper. Dropping the last reference kills the child; the
// reader tasks keep only the inner state alive.
class TunnelHelper {
 public:
  struct Core;
  explicit TunnelHelper(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~TunnelHelper();
  TunnelHelper(const TunnelHelper&) = delete;
  TunnelHelper& operator=(const TunnelHelper&) = delete;

  bool alive() const;
  pid_t pid() const;
  const DataChannelTarget& target() const;
  asio::any_io_executor strand() const;
  Core& core() { return *core_; }

 private:
  std::shared_ptr<Core> core_;
};

struct HelperLaunch {
  std::string path;
  std::function<void(std::string)> log_sink;  // one stderr line each
  std::chrono::milliseconds request_timeout{20000};
};

// Starts the helper and brings the tunnel up (hello, then up). On any failure
// the helper built so far is dropped, which kills it. Runs on `strand`.
awaitable<std::expected<std::shared_ptr<TunnelHelper>, NetError>> tunnel_helper_handshake(
    asio::any_io_executor strand, HelperLaunch launch, TunnelConfig config);

// One control-channel exchange; the request gets its "id" here.
awaitable<std::expected<HelperReply, NetError>> helper_request(std::shared_ptr<TunnelHelper> helper, Json request);

// A loopback connection through the helper to host:port, or the helper's
// refusal; the whole exchange is limited to `limit`.
awaitable<std::expected<tcp::socket, NetError>> helper_data_channel(DataChannelTarget target, std::string host,
                                                                    std::uint16_t port,
                                                                    std::chrono::milliseconds limit);

// The gateway's tunnel dialer over one helper's data channel.
std::shared_ptr<TunnelDialer> make_data_channel_dialer(DataChannelTarget target, std::chrono::milliseconds limit);

}  // namespace tovel::net
