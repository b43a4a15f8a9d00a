/*
 * Runs the VPN tunnel helper and decides when the gateway may dial through it. Bringing the tunnel
 * up ends the previous run, shakes hands with a new helper, stores it and spawns a status loop on
 * the service's strand. Each pass of that loop asks the helper for its peer status, lets
 * decide_pass choose a step, and then publishes a state and sets or clears the gateway's tunnel
 * dialer. NetWatch handles network change notices beside it: it clears the dialer and demotes
 * Connected to Reconnecting, which makes the loop probe again before traffic returns.
 */
#include "tovel/net/tunnel_service.h"

#include "tovel/core/text.h"

namespace tovel::net {

using boost::system::error_code;

// Shared by the status loop and whoever stops it. Cancelling the timer only wakes a loop that is
// sleeping; the flag stops one that is waiting for a helper reply or a probe, so the loop must
// test it after every await.
struct SupervisionTask {
  explicit SupervisionTask(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool cancelled = false;
  void abort() {
    cancelled = true;
    timer.cancel();
  }
};

TunnelService::TunnelService(asio::io_context& io, std::string helper_path, std::shared_ptr<GatewayShared> gateway,
                             std::uint16_t gateway_port, std::function<void(std::string)> log_sink,
                             NetTimings timings, std::function<SteadyClock::time_point()> clock)
    : strand_(asio::make_strand(io)),
      helper_path_(std::move(helper_path)),
      gateway_(std::move(gateway)),
      gateway_port_(gateway_port),
      log_sink_(std::move(log_sink)),
      timings_(timings),
      clock_(std::move(clock)) {}

HelperLaunch TunnelService::launch() const { return HelperLaunch{helper_path_, log_sink_, timings_.request_timeout}; }

std::shared_ptr<TunnelHelper> TunnelService::helper() const {
  std::lock_guard lock(helper_mu_);
  return helper_;
}
// Moving the pointer out leaves helper_ null, so only one caller gets a given helper and a second
// shutdown finds nothing to stop.
std::shared_ptr<TunnelHelper> TunnelService::take_helper() {
  std::lock_guard lock(helper_mu_);
  return std::move(helper_);
}
void TunnelService::put_helper(std::shared_ptr<TunnelHelper> h) {
  // Declared before the lock and so destroyed after it: if this was the last reference, the old
  // helper's destructor runs with the mutex released.
  std::shared_ptr<TunnelHelper> old;
  std::lock_guard lock(helper_mu_);
  old = std::move(helper_);
  helper_ = std::move(h);
}
std::shared_ptr<SupervisionTask> TunnelService::take_supervision() {
  std::lock_guard lock(task_mu_);
  return std::move(task_);
}
void TunnelService::put_supervision(std::shared_ptr<SupervisionTask> t) {
  std::lock_guard lock(task_mu_);
  task_ = std::move(t);
}

PassAction decide_pass(const PassInput& in, const NetTimings& t) {
  // A missing age counts as stale, so a helper that gives no readable status is treated like a
  // silent server. An age equal to stale_after_sec is still fresh.
  bool fresh = in.handshake_age && *in.handshake_age <= t.stale_after_sec;
  if (fresh) {
    // Only a connected tunnel may skip the probe. With probe_every at 30 s, a probe 29 s ago is
    // enough and one 30 s ago is repeated.
    if (in.state == TunnelState::Connected && in.last_probe && in.now - *in.last_probe < t.probe_every) {
      return PassAction::StayConnected;
    }
    return PassAction::Probe;
  }
  // A stale connection goes to Reconnecting first; the caller restarts `since` there, so
  // blocked_after is counted from the loss and not from the time of connecting.
  if (in.state == TunnelState::Connected) return PassAction::ToReconnecting;
  if (in.now - in.since > t.blocked_after) return PassAction::ToBlockedStale;
  return PassAction::Unchanged;
}

// Doubles up to the cap: from 1 s with a cap of 10 s the pauses run 1, 2, 4, 8, 10, 10.
SteadyClock::duration next_pause(SteadyClock::duration pause, const NetTimings& t) {
  return std::min(pause * 2, t.pause_max);
}

// Succeeds only on a 2xx answer. probe_limit is one budget for opening the channel, sending and
// reading together.
awaitable<std::expected<void, NetError>> health_probe(DataChannelTarget target, HostPort server, std::string path,
                                                      const NetTimings& t) {
  using Result = std::expected<void, NetError>;
  auto unreachable = [](std::string d) { return Result(std::unexpected(net_error(NetErrorKind::ServerUnreachable, d))); };
  auto started = SteadyClock::now();
  auto ch = co_await helper_data_channel(target, server.host, server.port, std::min(t.data_channel_limit, t.probe_limit));
  if (!ch) {
    auto k = ch.error().kind;
    // These two kinds are reported as ServerUnreachable; any other error keeps its own kind.
    if (k == NetErrorKind::TunnelUnavailable || k == NetErrorKind::DialFailed) co_return unreachable(ch.error().detail);
    co_return Result(std::unexpected(ch.error()));
  }
  auto sock = std::make_shared<tcp::socket>(std::move(*ch));
  auto ex = co_await asio::this_coro::executor;
  // With a limit of 5000 ms and a channel that took 1200 ms to open, 3800 ms remain for the
  // exchange.
  auto left = t.probe_limit - std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
  if (left.count() <= 0) co_return unreachable("timed out");
  Deadline deadline(ex, left, [sock] {
    error_code ignored;
    sock->close(ignored);
  });
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + server.host + "\r\nConnection: close\r\n\r\n";
  error_code ec;
  co_await asio::async_write(*sock, asio::buffer(req), asio::redirect_error(use_awaitable, ec));
  // Tested before ec, because the deadline closes the socket and the write then fails with an
  // error that would hide the timeout.
  if (deadline.fired()) co_return unreachable("timed out");
  if (ec) co_return unreachable(ec.message());
  // Just enough for "HTTP/1.1 200": index 9 is the first digit of the status code, and the rest of
  // the answer is never read.
  char head[12];
  co_await asio::async_read(*sock, asio::buffer(head, 12), asio::redirect_error(use_awaitable, ec));
  if (deadline.fired()) co_return unreachable("timed out");
  if (ec == asio::error::eof) co_return unreachable("early eof");
  if (ec) co_return unreachable(ec.message());
  error_code ignored;
  sock->close(ignored);
  if (head[9] == '2') co_return Result();
  // The server may send any bytes, so they are made valid UTF-8 before they become error text.
  co_return unreachable(replace_invalid_utf8(std::string_view(head, 12)));
}

namespace {

// Holds svc and task by value, since the loop is detached and outlives its caller's frame.
awaitable<void> tunnel_status_loop(std::shared_ptr<TunnelService> svc, std::shared_ptr<SupervisionTask> task,
                                   TunnelConfig config, HostPort server) {
  const NetTimings& t = svc->timings();
  GatewayShared& gw = svc->gateway();
  StatusChannel& status = svc->status();
  SteadyClock::time_point since = svc->now();
  std::optional<SteadyClock::time_point> last_probe;
  SteadyClock::duration pause = t.pause_first;
  auto sleep = [&](SteadyClock::duration d) -> awaitable<void> {
    task->timer.expires_after(d);
    error_code ec;
    // Cancellation ends the wait early without throwing, so callers must test task->cancelled
    // next.
    co_await task->timer.async_wait(asio::redirect_error(use_awaitable, ec));
  };
  while (!task->cancelled) {
    co_await sleep(t.pass);
    if (task->cancelled) co_return;
    auto helper = svc->helper();
    if (helper && helper->alive()) {
      // A live helper resets the restart pause, so the next crash is again answered after
      // pause_first.
      pause = t.pause_first;
      Json req = Json::object();
      req["op"] = "status";
      auto reply = co_await helper_request(helper, req);
      if (task->cancelled) co_return;
      std::optional<PeerStatus> peer;
      if (reply) peer = read_peer_status_from_line(reply->line);
      PassInput in;
      in.handshake_age = peer ? std::optional<std::uint64_t>(peer->handshakeAgeSec) : std::nullopt;
      in.state = status.snapshot().state;
      in.now = svc->now();
      in.since = since;
      in.last_probe = last_probe;
      switch (decide_pass(in, t)) {
        case PassAction::StayConnected:
          status.set(TunnelState::Connected, std::nullopt, peer);
          break;
        case PassAction::Probe: {
          // Taken before the probe, so the interval runs from the probe's start.
          last_probe = in.now;
          auto probe = co_await health_probe(helper->target(), server, std::string(kHealthPath), t);
          if (task->cancelled) co_return;
          if (probe) {
            // A routine probe of a connected tunnel leaves the dialer alone; it is installed only
            // on the way into Connected.
            if (status.snapshot().state != TunnelState::Connected) {
              gw.set_tunnel_dialer(make_data_channel_dialer(helper->target(), t.data_channel_limit));
            }
            status.set(TunnelState::Connected, std::nullopt, peer);
          } else {
            // With a fresh handshake, Blocked leads to another probe on the next pass, so the
            // tunnel recovers without a restart.
            gw.set_tunnel_dialer(nullptr);
            since = svc->now();
            status.set(TunnelState::Blocked, probe.error(), peer);
          }
          break;
        }
        case PassAction::ToReconnecting:
          gw.set_tunnel_dialer(nullptr);
          since = svc->now();
          status.set(TunnelState::Reconnecting, std::nullopt, peer);
          break;
        case PassAction::ToBlockedStale:
          // The dialer is already clear here, as Connected cannot reach this case directly. Later
          // passes set the same value again, which StatusChannel ignores.
          status.set(TunnelState::Blocked,
                     net_error(NetErrorKind::TunnelUnavailable, "the VPN server didn't answer"), peer);
          break;
        case PassAction::Unchanged:
          break;
      }
    } else {
      gw.set_tunnel_dialer(nullptr);
      status.set(TunnelState::Blocked, net_error(NetErrorKind::HelperCrashed, "restarting"), std::nullopt);
      co_await sleep(pause);
      if (task->cancelled) co_return;
      pause = next_pause(pause, t);
      auto h = co_await tunnel_helper_handshake(svc->strand(), svc->launch(), config);
      // A stop during the handshake must not store this helper, as a newer run may already have
      // put its own in place.
      if (task->cancelled) co_return;
      if (!h) {
        status.set(TunnelState::Blocked, h.error(), std::nullopt);
      } else {
        svc->put_helper(*h);
        // Timing restarts with the new helper, so the old one's age and probes don't count against
        // it.
        since = svc->now();
        last_probe.reset();
        status.set(TunnelState::Starting, std::nullopt, std::nullopt);
      }
    }
  }
}

}  // namespace

awaitable<void> tunnel_service_shutdown(std::shared_ptr<TunnelService> svc) {
  // The loop is stopped first; otherwise it would take the helper's exit for a crash and start
  // another.
  if (auto task = svc->take_supervision()) task->abort();
  svc->gateway().set_tunnel_dialer(nullptr);
  if (auto helper = svc->take_helper()) {
    Json req = Json::object();
    req["op"] = "shutdown";
    (void)co_await helper_request(helper, req);
  }
}

awaitable<void> tunnel_service_stop(std::shared_ptr<TunnelService> svc) {
  co_await tunnel_service_shutdown(svc);
  svc->gateway().tunnel_wanted = false;
  svc->gateway().bump_generation();
  svc->status().set(TunnelState::Off, std::nullopt, std::nullopt);
}

awaitable<std::expected<void, NetError>> tunnel_service_bring_up(std::shared_ptr<TunnelService> svc,
                                                                 TunnelConfig config, HostPort server) {
  co_await tunnel_service_shutdown(svc);
  svc->gateway().tunnel_wanted = true;
  svc->gateway().bump_generation();
  svc->status().set(TunnelState::Starting, std::nullopt, std::nullopt);
  auto h = co_await tunnel_helper_handshake(svc->strand(), svc->launch(), config);
  // No loop is spawned after a failed first handshake, so nothing here retries until the next
  // bring-up.
  if (!h) {
    svc->status().set(TunnelState::Blocked, h.error(), std::nullopt);
    co_return std::unexpected(h.error());
  }
  // Helper and task are stored before the spawn: the loop needs a helper to find, and a shutdown
  // needs a task to abort.
  svc->put_helper(*h);
  auto task = std::make_shared<SupervisionTask>(svc->strand());
  svc->put_supervision(task);
  asio::co_spawn(svc->strand(), tunnel_status_loop(svc, task, std::move(config), std::move(server)), asio::detached);
  co_return std::expected<void, NetError>();
}

// ------------------------------------------------------------ the watcher

NetWatch::NetWatch(std::shared_ptr<TunnelService> svc) : svc_(std::move(svc)), timer_(svc_->strand()) {}

void NetWatch::start() { asio::co_spawn(svc_->strand(), loop(), asio::detached); }

void NetWatch::notify() {
  // pending_, closed_ and timer_ are touched on the strand only, which is why they need no lock.
  asio::post(svc_->strand(), [self = shared_from_this()] {
    if (self->closed_) return;  // nothing can send once the channel is closed
    ++self->pending_;
    self->timer_.cancel();
  });
}

void NetWatch::close() {
  asio::post(svc_->strand(), [self = shared_from_this()] {
    self->closed_ = true;
    self->timer_.cancel();
  });
}

awaitable<void> NetWatch::loop() {
  auto self = shared_from_this();
  for (;;) {
    // A notice that arrived while the loop was busy below has no wait to cancel, but its count
    // skips this one.
    while (pending_ == 0 && !closed_) {
      timer_.expires_at(SteadyClock::time_point::max());
      error_code ec;
      co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    // Notices counted before the close still get their reaction.
    if (pending_ == 0) co_return;  // closed
    pending_ = 0;
    // Settle: each further notice starts the wait again.
    for (;;) {
      timer_.expires_after(svc_->timings().settle);
      error_code ec;
      co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
      // No error means a full quiet period. With settle at 2 s and notices at 0, 1 and 2.5 s, the
      // reaction comes once, at 4.5 s.
      if (!ec || closed_) break;
      if (pending_ > 0) pending_ = 0;
    }
    svc_->gateway().set_tunnel_dialer(nullptr);
    if (auto helper = svc_->helper()) {
      Json rebind = Json::object();
      rebind["op"] = "rebind";
      (void)co_await helper_request(helper, rebind);
      Json reset = Json::object();
      reset["op"] = "reset";
      (void)co_await helper_request(helper, reset);
      auto s = svc_->status().snapshot();
      // Needed because the dialer was cleared above and the status loop reinstalls it only when
      // the state is not Connected.
      if (s.state == TunnelState::Connected) svc_->status().set(TunnelState::Reconnecting, s.error, s.peer);
    }
    ++reactions_;
  }
}

}  // namespace tovel::net
