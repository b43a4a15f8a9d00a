// The network watcher: settling, its reaction, and the rtnetlink source in
// a private network namespace.
#include <cstdlib>

#include "service_fixture.h"

using namespace tovel::net;
using namespace tovel::net::testing;

// Drives a NetWatch by hand through notify(), and in the last test through a real rtnetlink
// source, and looks for the effect in its reactions counter, the helper's log read by ops() and
// the service status. The fixture's start() has to come first, since the watcher is built on the
// service it creates. The sleeps are measured against the 200 ms settle time of short_timings().
TEST_F(ServiceFixture, ABurstOfNoticesGivesOneReactionAfterItSettles) {
  start();
  auto watch = std::make_shared<NetWatch>(svc);
  watch->start();
  gateway->set_tunnel_dialer(nullptr);
  // Read after the dialer call, so nothing that call does to the generation counts as the
  // watcher's work.
  auto before = gateway->generation();
  for (int i = 0; i < 10; ++i) {
    watch->notify();
    // Gaps of 50 ms keep the 200 ms settle time from running out, though the ten together last 500
    // ms.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(watch->reactions(), 0u);
  EXPECT_TRUE(eventually([&] { return watch->reactions() == 1; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(watch->reactions(), 1u);
  EXPECT_GT(gateway->generation(), before);  // the dialer was withdrawn
  EXPECT_TRUE(ops().empty());                // no helper: nothing sent
}

TEST_F(ServiceFixture, TheReactionRebindsResetsAndMarksAConnectedTunnel) {
  NetTimings t = short_timings();
  t.pass = 60s;  // the supervision stays out of the way
  start(t);
  ASSERT_TRUE(co_run(tunnel_service_bring_up(svc, test_config(), HostPort{"team.studio.test", 1})));
  auto watch = std::make_shared<NetWatch>(svc);
  watch->start();
  watch->notify();
  ASSERT_TRUE(eventually([&] { return watch->reactions() == 1; }));
  auto ops_now = ops();
  ASSERT_GE(ops_now.size(), 4u);
  EXPECT_EQ(ops_now, (std::vector<std::string>{"hello", "up", "rebind", "reset"}));
  EXPECT_EQ(svc->status().snapshot().state, TunnelState::Starting);  // left alone

  // Bring-up leaves the state at Starting, so Connected is set by hand to reach the other case.
  svc->status().set(TunnelState::Connected, std::nullopt, PeerStatus{7, 8, 9});
  watch->notify();
  ASSERT_TRUE(eventually([&] { return watch->reactions() == 2; }));
  EXPECT_EQ(svc->status().snapshot(), (TunnelStatus{TunnelState::Reconnecting, std::nullopt, PeerStatus{7, 8, 9}}));
}

TEST_F(ServiceFixture, AClosedChannelEndsTheWatcherWithoutReacting) {
  start();
  auto watch = std::make_shared<NetWatch>(svc);
  watch->start();
  watch->close();
  watch->notify();
  // Longer than the settle time, so a late reaction would show.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(watch->reactions(), 0u);
}

// Run inside `unshare -rn` by ctest: the namespace is ours to change.
TEST_F(ServiceFixture, RtnetlinkLinkChangeReachesTheHelperAsRebindThenReset) {
  if (std::getenv("TOVEL_IN_PRIVATE_NETNS") == nullptr) GTEST_SKIP() << "needs a private network namespace";
  start();
  ASSERT_TRUE(co_run(tunnel_service_bring_up(svc, test_config(), HostPort{"team.studio.test", 1})));
  auto watch = std::make_shared<NetWatch>(svc);
  watch->start();
  auto source = open_rtnetlink_source(rt.io, [watch] { watch->notify(); });
  ASSERT_TRUE(source) << source.error();
  std::this_thread::sleep_for(100ms);
  int rc = std::system("ip link add tovel0 type dummy 2>/dev/null || ip link add tovel0 type veth peer name tovel1");
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(eventually([&] { return watch->reactions() >= 1; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(watch->reactions(), 1u);
  std::vector<std::string> sent;
  // Bring-up logs its own requests first, so just these two kinds are compared.
  for (auto& o : ops()) {
    if (o == "rebind" || o == "reset") sent.push_back(o);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"rebind", "reset"}));
}
