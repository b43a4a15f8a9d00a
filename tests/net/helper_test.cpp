// The helper protocol and the supervision against the stand-in helper.
#include <signal.h>

#include <algorithm>

#include "service_fixture.h"
#include "support/http_server.h"

using namespace tovel::net;
using namespace tovel::net::testing;
using tovel::Json;
using tovel::testing_support::TestHttpServer;

namespace {

Json op(const char* name) {
  Json j = Json::object();
  j["op"] = name;
  return j;
}

// A data channel's outcome without the stream.
awaitable<std::expected<void, NetError>> channel(DataChannelTarget t, std::string host, std::uint16_t port) {
  // The opened stream stays in r and is destroyed with it when the coroutine ends, so callers can
  // compare outcomes but can't use the channel.
  auto r = co_await helper_data_channel(std::move(t), std::move(host), port, std::chrono::milliseconds(5000));
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, NetError>();
}

}  // namespace

TEST_F(ServiceFixture, HandshakeBringsTheHelperUpAndRequestsGetTheirReplies) {
  ::setenv("STANDIN_NOISE", "1", 1);
  ::setenv("STANDIN_STDERR", "standin says hi", 1);
  start();
  // The handshake starts the helper process, which inherits the environment as it stands now, so
  // the STANDIN_ variables must be set before this call.
  auto h = co_run(tunnel_helper_handshake(svc->strand(), svc->launch(), test_config()));
  ASSERT_TRUE(h) << describe_net_error(h.error());
  EXPECT_NE((*h)->target().port, 0);
  EXPECT_EQ((*h)->target().token.size(), 64u);
  auto r = co_run(helper_request(*h, op("status")));
  ASSERT_TRUE(r);
  EXPECT_EQ(read_peer_status_from_line(r->line), (PeerStatus{5, 10, 20}));
  // The test itself sent only "status"; "hello" and "up" come from the handshake, in that order.
  EXPECT_EQ(ops(), (std::vector<std::string>{"hello", "up", "status"}));
  // The helper's stderr reaches helper_log separately from the replies, so the line may arrive
  // after them. Hence the polling, and the lock around each look.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(log_mu);
    return helper_log == std::vector<std::string>{"standin says hi"};
  }));
  // The pid has to be read before the reset, because it is gone with the helper object.
  pid_t pid = (*h)->pid();
  h->reset();  // dropping the helper kills it
  // Signal 0 delivers nothing and only tests whether the pid exists. A killed process that hasn't
  // been reaped still counts as existing, so this also waits for the reaping.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(ServiceFixture, HandshakeFailuresNameTheirCause) {
  ::setenv("STANDIN_PROTOCOL", "omit", 1);
  start();
  auto h = co_run(tunnel_helper_handshake(svc->strand(), svc->launch(), test_config()));
  ASSERT_FALSE(h);
  // With the protocol number omitted the handshake reports it as 0 and fails as HelperMissing, the
  // same kind as for a program that isn't there.
  EXPECT_EQ(h.error(), net_error(NetErrorKind::HelperMissing, "helper speaks protocol 0, Tovel needs 1"));
  // Nothing exists at this path, so the start itself fails and the message is the path followed by
  // the system's error text.
  HelperLaunch missing{(dir / "tovel-tunnel").string(), {}, std::chrono::milliseconds(1000)};
  h = co_run(tunnel_helper_handshake(svc->strand(), missing, test_config()));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), net_error(NetErrorKind::HelperMissing, (dir / "tovel-tunnel").string() + ": No such file or directory"));
}

TEST_F(ServiceFixture, RefusedSilentAndExitedRequestsFailAsTheirKind) {
  ::setenv("STANDIN_FAIL", "rebind", 1);
  ::setenv("STANDIN_SILENT", "status,reset", 1);
  // Short enough for the silent request, long enough for a loaded machine
  // to start the stand-in and answer its handshake.
  NetTimings t = short_timings();
  // The unanswered "status" below waits out this whole limit, so it also sets how long the test
  // takes.
  t.request_timeout = 2000ms;
  start(t);
  auto h = co_run(tunnel_helper_handshake(svc->strand(), svc->launch(), test_config()));
  ASSERT_TRUE(h);
  EXPECT_EQ(co_run(helper_request(*h, op("rebind"))).error(), net_error(NetErrorKind::TunnelUnavailable, "refused"));
  // Running out of time fails this request only. The helper stays up, which the next request shows
  // by getting its reply.
  EXPECT_EQ(co_run(helper_request(*h, op("status"))).error(), net_error(NetErrorKind::HelperCrashed, "stopped answering"));
  EXPECT_TRUE(co_run(helper_request(*h, op("shutdown-not-known"))));  // still answering

  // A request waiting when the helper dies fails at once with "exited".
  NetTimings slow = short_timings();
  // Twenty seconds lies far above the 5 s bound checked below, so the error can't come from the
  // request running out of time; it has to come from the death of the process.
  slow.request_timeout = 20000ms;
  HelperLaunch launch = svc->launch();
  launch.request_timeout = slow.request_timeout;
  auto h2 = co_run(tunnel_helper_handshake(svc->strand(), launch, test_config()));
  ASSERT_TRUE(h2);
  // "reset" is on the STANDIN_SILENT list, so this request stays pending. It runs on the strand
  // with a future because this thread must go on and kill the helper meanwhile.
  auto waiting = asio::co_spawn(svc->strand(), helper_request(*h2, op("reset")), asio::use_future);
  // Killed only once the helper holds the request.
  ASSERT_TRUE(eventually([&] {
    auto seen = ops();
    return std::count(seen.begin(), seen.end(), "reset") == 1;
  }));
  auto t0 = std::chrono::steady_clock::now();
  ::kill((*h2)->pid(), SIGKILL);
  EXPECT_EQ(waiting.get().error(), net_error(NetErrorKind::HelperCrashed, "exited"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE((*h2)->alive());
  // A request made after the death gets "not running", as opposed to "exited" for the one that was
  // already waiting.
  EXPECT_EQ(co_run(helper_request(*h2, op("status"))).error(), net_error(NetErrorKind::HelperCrashed, "not running"));
}

TEST_F(ServiceFixture, DataChannelRefusalsMapToTheirKinds) {
  start();
  // A refusal code without a kind of its own becomes DialFailed. The helper's message is kept for
  // TunnelUnavailable and DialFailed, while NotAllowed is expected without one.
  struct Case {
    const char* code;
    NetError want;
  } cases[] = {
      {"notAllowed", net_error(NetErrorKind::NotAllowed)},
      {"tunnelDown", net_error(NetErrorKind::TunnelUnavailable, "refused by stand-in")},
      {"other", net_error(NetErrorKind::DialFailed, "refused by stand-in")},
  };
  for (const auto& c : cases) {
    ::setenv("STANDIN_DENY", c.code, 1);
    // Each case needs a new helper, since a running process keeps the environment it was started
    // with and wouldn't see the changed STANDIN_DENY.
    auto h = co_run(tunnel_helper_handshake(svc->strand(), svc->launch(), test_config()));
    ASSERT_TRUE(h);
    auto ch = co_run(channel((*h)->target(), "10.1.2.3", 80));
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error(), c.want) << c.code;
  }
}

namespace {

// A data port that answers every request with a fixed line.
struct FixedReplyPort {
  // Port 0 lets the system pick a free port. The acceptor is listening before the thread starts,
  // so a client that connects early waits in the queue instead of being refused.
  explicit FixedReplyPort(std::string reply) : acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    thread = std::thread([this, reply] {
      tcp::socket s(io);
      acceptor.accept(s);
      asio::streambuf buf;
      asio::read_until(s, buf, '\n');
      // The socket closes when the lambda returns, right after this write. A reply without a
      // newline therefore reaches the client as a stream that ended too early.
      asio::write(s, asio::buffer(reply));
    });
  }
  // Joining waits for the one connection to be served, so a client has to connect to each port
  // before it goes out of scope.
  ~FixedReplyPort() { thread.join(); }
  std::uint16_t port() { return acceptor.local_endpoint().port(); }
  // Declared ahead of the acceptor, which is built on it; members are initialised in this order
  // and destroyed in reverse.
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
};

}  // namespace

TEST_F(ServiceFixture, DataChannelReplyLinesAreLimitedTo4096Bytes) {
  start();
  // Builds a valid reply whose length is size without the newline. For 4096 the head takes 18
  // bytes, the padding 4076 and the closing quote and brace 2. The limit thus doesn't count the
  // newline: 4096 passes and 4097 is oversized.
  auto reply_of = [](std::size_t size) {
    std::string head = R"({"ok":true,"pad":")";
    return head + std::string(size - head.size() - 2, 'a') + "\"}\n";
  };
  // An empty want means success. The string "true" in place of the boolean counts as a refusal,
  // and with no code or message given it becomes DialFailed with an empty text.
  struct Case {
    std::string reply;
    std::optional<NetError> want;
  } cases[] = {
      {reply_of(4096), std::nullopt},
      {reply_of(4097), net_error(NetErrorKind::HelperCrashed, "oversized reply")},
      {"not json\n", net_error(NetErrorKind::HelperCrashed, "bad reply")},
      {R"({"ok":"true"})" "\n", net_error(NetErrorKind::DialFailed, "")},
      {R"({"ok":false,"code":"notAllowed","message":"x"})" "\n", net_error(NetErrorKind::NotAllowed)},
      {"{\"ok\":tr", net_error(NetErrorKind::HelperCrashed, "data channel closed")},
  };
  for (const auto& c : cases) {
    FixedReplyPort fake(c.reply);
    // The token, host and port of the request don't matter here, because the fake port reads one
    // line and ignores what it says.
    auto ch = co_run(channel(DataChannelTarget{"t", fake.port()}, "h", 1));
    if (c.want) {
      ASSERT_FALSE(ch) << c.reply.size();
      EXPECT_EQ(ch.error(), *c.want);
    } else {
      EXPECT_TRUE(ch) << describe_net_error(ch.error());
    }
  }
}

TEST(SupervisionPass, FollowsTheTableAtItsEdges) {
  NetTimings t;
  using namespace std::chrono;
  SteadyClock::time_point t0{};
  // Runs one decision from relative times: since_ago is the time spent in the state, probe_ago the
  // time since the last probe, and nullopt means no handshake or no probe so far.
  auto pass = [&](std::optional<std::uint64_t> age, TunnelState s, milliseconds since_ago,
                  std::optional<milliseconds> probe_ago) {
    PassInput in;
    in.handshake_age = age;
    in.state = s;
    // An hour past t0 keeps the times subtracted below later than the clock's zero point.
    in.now = t0 + hours(1);
    in.since = in.now - since_ago;
    if (probe_ago) in.last_probe = in.now - *probe_ago;
    return decide_pass(in, t);
  };
  // A handshake age of 180 s still counts as fresh. The next probe is due at exactly 30 s, so 29 s
  // stays and 30 s probes.
  EXPECT_EQ(pass(180, TunnelState::Connected, 0ms, 29s), PassAction::StayConnected);
  EXPECT_EQ(pass(180, TunnelState::Connected, 0ms, 30s), PassAction::Probe);
  EXPECT_EQ(pass(5, TunnelState::Connected, 0ms, std::nullopt), PassAction::Probe);
  // While blocked, a fresh handshake leads to a probe even though the last one was 1 s ago; the 30
  // s spacing isn't applied here.
  EXPECT_EQ(pass(5, TunnelState::Blocked, 0ms, 1s), PassAction::Probe);
  // At 181 s the handshake is stale, and having none at all is treated alike. Connected gives way
  // to Reconnecting at once, without waiting.
  EXPECT_EQ(pass(181, TunnelState::Connected, 0ms, 1s), PassAction::ToReconnecting);
  EXPECT_EQ(pass(std::nullopt, TunnelState::Connected, 0ms, 1s), PassAction::ToReconnecting);
  // Outside Connected a stale handshake is tolerated for up to 15000 ms in the state; one
  // millisecond more blocks.
  EXPECT_EQ(pass(181, TunnelState::Starting, 15000ms, std::nullopt), PassAction::Unchanged);
  EXPECT_EQ(pass(181, TunnelState::Reconnecting, 15001ms, std::nullopt), PassAction::ToBlockedStale);
  EXPECT_EQ(pass(std::nullopt, TunnelState::Blocked, 15001ms, std::nullopt), PassAction::ToBlockedStale);

  std::vector<long> pauses;
  SteadyClock::duration p = t.pause_first;
  for (int i = 0; i < 7; ++i) {
    // The pause is recorded before it is advanced, so the list starts with pause_first. It doubles
    // up to 16 s, then stops at 30 s where doubling would give 32.
    pauses.push_back(duration_cast<seconds>(p).count());
    p = next_pause(p, t);
  }
  EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
}

namespace {

// Only the health path answers with the given status, so a test can make the probe fail while
// other paths would still return 200.
TestHttpServer team_server(unsigned status) {
  return TestHttpServer([status](const auto& req) {
    if (req.target() == "/v1/health") return TestHttpServer::reply(status, "");
    return TestHttpServer::reply(200, "team says hello");
  });
}

}  // namespace

TEST_F(ServiceFixture, SupervisionConnectsRelaysAndRestartsAKilledHelper) {
  auto server = team_server(204);
  ::setenv("STANDIN_RESOLVE", "127.0.0.1", 1);
  start(short_timings(), TOVEL_STANDIN_HELPER, "http://team.studio.test:" + std::to_string(server.port()));
  std::vector<TunnelStatus> seen;
  std::mutex seen_mu;
  // Records a snapshot at each notification, because the Blocked and Starting states of a restart
  // may pass too quickly for polling to catch them.
  svc->status().watch([&](std::uint64_t) {
    std::lock_guard l(seen_mu);
    seen.push_back(svc->status().snapshot());
  });
  auto up = co_run(tunnel_service_bring_up(svc, test_config(), HostPort{"team.studio.test", server.port()}));
  ASSERT_TRUE(up) << describe_net_error(up.error());
  ASSERT_TRUE(eventually([&] { return svc->status().snapshot().state == TunnelState::Connected; }));
  EXPECT_EQ(svc->status().snapshot().peer, (PeerStatus{5, 10, 20}));
  ASSERT_TRUE(gateway->tunnel_dialer());

  // The team server's host is a studio destination: it goes through the
  // helper's data channel.
  auto r = run_program({"curl", "-s", "--max-time", "10", "--socks5-hostname", "127.0.0.1:" + std::to_string(port),
                        "http://team.studio.test:" + std::to_string(server.port()) + "/x"});
  EXPECT_EQ(r.out, "team says hello");

  ::kill(svc->helper()->pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(seen_mu);
    // The two states have to be neighbours: Blocked with "restarting", then Starting directly
    // after it. Writing i + 1 < size() also keeps the loop from running on an empty list, where
    // size() - 1 would wrap around.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
      if (seen[i].state == TunnelState::Blocked &&
          seen[i].error == net_error(NetErrorKind::HelperCrashed, "restarting") &&
          seen[i + 1].state == TunnelState::Starting)
        return true;
    }
    return false;
  }));
  EXPECT_TRUE(eventually([&] { return svc->status().snapshot().state == TunnelState::Connected; }));

  co_run(tunnel_service_stop(svc));
  // Stopping resets the status to its default value, takes the dialer away from the gateway and
  // clears tunnel_wanted. The helper is told to shut down as its last operation.
  EXPECT_EQ(svc->status().snapshot(), TunnelStatus{});
  EXPECT_FALSE(gateway->tunnel_dialer());
  EXPECT_FALSE(gateway->tunnel_wanted.load());
  EXPECT_EQ(ops().back(), "shutdown");
}

TEST_F(ServiceFixture, AFailingHealthProbeBlocksWithTheStatusLine) {
  auto server = team_server(503);
  ::setenv("STANDIN_RESOLVE", "127.0.0.1", 1);
  start();
  ASSERT_TRUE(co_run(tunnel_service_bring_up(svc, test_config(), HostPort{"team.studio.test", server.port()})));
  ASSERT_TRUE(eventually([&] { return svc->status().snapshot().state == TunnelState::Blocked; }));
  // The status line of the refused probe becomes the error text, and no dialer is in place while
  // the tunnel is blocked.
  EXPECT_EQ(svc->status().snapshot().error, net_error(NetErrorKind::ServerUnreachable, "HTTP/1.1 503"));
  EXPECT_FALSE(gateway->tunnel_dialer());
}

TEST_F(ServiceFixture, StaleHandshakeLeavesStartingAloneUntilBlocked) {
  ::setenv("STANDIN_AGE", "181", 1);
  NetTimings t = short_timings();
  // The stale age of 181 s leaves Starting unchanged until this time has passed, so a short value
  // keeps the test quick.
  t.blocked_after = 300ms;
  start(t);
  // Port 1 needs no server behind it: with a stale handshake the decision goes from waiting
  // straight to Blocked, without a health probe.
  ASSERT_TRUE(co_run(tunnel_service_bring_up(svc, test_config(), HostPort{"team.studio.test", 1})));
  ASSERT_TRUE(eventually([&] { return svc->status().snapshot().state == TunnelState::Blocked; }));
  EXPECT_EQ(svc->status().snapshot().error, net_error(NetErrorKind::TunnelUnavailable, "the VPN server didn't answer"));
}
