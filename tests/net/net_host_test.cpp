// The studio network inside the application: preference, relay file, view,
// the commands without a helper, and the application's own HTTP clients
// through the gateway.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "handler.h"
#include "lib/test_app.h"
#include "net/net_host.h"
#include "net_peers.h"
#include "support/http_server.h"
#include "tovel/core/log.h"
#include "tovel/http/http_client.h"

namespace fs = std::filesystem;
using namespace tovel;
using namespace tovel::net::testing;
using tovel::testing_support::TestHttpServer;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct NetHostFixture : ::testing::Test {
  fs::path dir;
  TestRuntime rt;
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-nethost-XXXXXX";
    // A fresh data directory for each test keeps preferences and relay files from carrying over.
    // LOCALAPPDATA is unset because it would take precedence for the relay path.
    dir = ::mkdtemp(tmpl);
    ::setenv("TOVEL_DATA_DIR", dir.c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    init_logging();
  }
  void TearDown() override { fs::remove_all(dir); }
  // A NetHost with a running gateway (and a service that never starts a helper).
  std::shared_ptr<NetHost> host_with_gateway(std::optional<std::string> url) {
    auto h = std::make_shared<NetHost>();
    h->relay_token = std::string(64, 'a');
    h->server_url = url;
    // Keys are held in memory, so these tests don't touch the user's real key store.
    h->key_store = make_tunnel_key_store(make_memory_key_store());
    auto acceptor = net::loopback_any_port(rt.io);
    // AllowAll accepts any peer, and the empty set of ranges is enough because these tests look at
    // the relay target and not at routed traffic.
    auto [shared, port] = net::gateway_serve(std::move(*acceptor), {}, std::make_shared<AllowAll>());
    h->service = std::make_shared<net::TunnelService>(rt.io, "/nonexistent/tovel-tunnel", shared, port,
                                                      [](std::string) {});
    return h;
  }
};

}  // namespace

TEST_F(NetHostFixture, PreferenceIsStrictAndWrittenCompactly) {
  // A missing file reads as switched off.
  EXPECT_FALSE(read_net_prefs());
  save_net_prefs(true);
  EXPECT_EQ(slurp(dir / "tunnel.json"), R"({"enabled":true})");
  EXPECT_TRUE(read_net_prefs());
  // A value of the wrong type, a repeated key, a list and broken JSON each read as off, while an
  // unknown extra key, tried below, does no harm.
  for (const char* bad : {R"({"enabled":"yes"})", R"({"enabled":true,"enabled":true})", "[true]", "{"}) {
    std::ofstream(dir / "tunnel.json") << bad;
    EXPECT_FALSE(read_net_prefs()) << bad;
  }
  std::ofstream(dir / "tunnel.json") << R"({"enabled":true,"other":1})";
  EXPECT_TRUE(read_net_prefs());
}

TEST_F(NetHostFixture, RelayFileLiesUnderLocalAppDataOrTheDataDirectory) {
  EXPECT_EQ(dcc_relay_path(), dir / "Tovel" / "dcc-relay.json");
  ::setenv("LOCALAPPDATA", "/somewhere", 1);
  EXPECT_EQ(dcc_relay_path(), fs::path("/somewhere/Tovel/dcc-relay.json"));
  ::unsetenv("LOCALAPPDATA");
}

TEST_F(NetHostFixture, RelayFileIsPublishedOrLeftAloneOrDisabled) {
  // No gateway port has been published yet, so there is no proxy address; the test that publishes
  // one comes last in this file.
  EXPECT_FALSE(local_proxy_url(true));
  auto h = host_with_gateway(std::string("https://Team.Example:8443/"));
  write_dcc_relay_file(*h);
  Json relay = Json::parse(slurp(dcc_relay_path()));
  EXPECT_EQ(relay["token"], h->relay_token);
  EXPECT_EQ(relay["serverUrl"], "https://Team.Example:8443/");
  auto target = h->service->gateway().relay_target();
  ASSERT_TRUE(target);
  // The file keeps the address as it was entered, but the gateway's target has the host in lower
  // case and the port split off.
  EXPECT_EQ(target->host, "team.example");
  EXPECT_EQ(target->port, 8443);

  // A server address without "://" changes nothing.
  {
    // server_url is shared, so it is changed under url_mu; the block releases the lock before
    // write_dcc_relay_file is called.
    std::lock_guard l(h->url_mu);
    h->server_url = "team.example:8443";
  }
  write_dcc_relay_file(*h);
  EXPECT_EQ(Json::parse(slurp(dcc_relay_path()))["serverUrl"], "https://Team.Example:8443/");
  EXPECT_TRUE(h->service->gateway().relay_target());

  // A file that cannot be written disables the relay.
  fs::remove(dcc_relay_path());
  // A directory with something in it now stands where the file should go, so it can't be opened
  // for writing or replaced by a rename.
  fs::create_directories(dcc_relay_path() / "blocker");
  {
    std::lock_guard l(h->url_mu);
    h->server_url = "http://team.example";
  }
  write_dcc_relay_file(*h);
  // Without a published file the target is withdrawn too, so that file and gateway agree.
  EXPECT_FALSE(h->service->gateway().relay_target());
  bool warned = false;
  for (const auto& e : log_ring_snapshot()) warned = warned || e.message.starts_with("DCC relay disabled: ");
  EXPECT_TRUE(warned);
}

TEST_F(NetHostFixture, CommandsWithoutAGatewayOrWithoutAConfiguration) {
  testing_support::TestApp app;
  auto table = build_command_table();
  // No NetHost is managed yet. The command still saves the preference and answers with an inactive
  // view.
  auto r = app.call(*table, "net_set_enabled", Json::object({{"enabled", true}}));
  ASSERT_TRUE(r && r->ok) << r->value.dump();
  EXPECT_EQ(r->value["active"], false);
  EXPECT_EQ(r->value["gatewayRejected"], 0);
  EXPECT_EQ(r->value["status"]["state"], "off");
  EXPECT_TRUE(read_net_prefs());

  auto h = host_with_gateway(std::string("http://team.example"));
  app.app->manage<NetHost>(h);
  // Reset to off, so that reading true afterwards proves that the failing command saved the
  // preference before it reported notConfigured.
  save_net_prefs(false);
  r = app.call(*table, "net_set_enabled", Json::object({{"enabled", true}}));
  ASSERT_TRUE(r && !r->ok);
  EXPECT_EQ(r->value.dump(), R"({"code":"notConfigured","message":"no studio VPN config on this device"})");
  EXPECT_TRUE(read_net_prefs());
  r = app.call(*table, "net_set_enabled", Json::object({{"enabled", "yes"}}));
  ASSERT_TRUE(r && !r->ok);
  // An argument of the wrong type is reported as a plain string, not as an object with code and
  // message.
  EXPECT_TRUE(r->value.is_string());
}

TEST_F(NetHostFixture, TheApplicationsOwnHttpClientsReachAStudioHostThroughTheGateway) {
  TestHttpServer team([](const auto&) { return TestHttpServer::reply(200, "studio says hello"); });
  auto acceptor = net::loopback_any_port(rt.io);
  auto [shared, port] = net::gateway_serve(
      std::move(*acceptor), *net::parse_address_ranges({"10.0.0.0/8"}, std::string("http://team.studio.test:8787")),
      net::make_own_process_peer_check(""));
  shared->tunnel_wanted = true;
  // The dialer leads to the local team server's port, so the address used below, with its port
  // 8787, needs no listener of its own.
  shared->set_tunnel_dialer(std::make_shared<LoopbackDialer>(team.port()));
  // The port must be published before local_proxy_url can return an address, and the proxy is set
  // before the client is made.
  publish_gateway_port(port);
  set_app_proxy(local_proxy_url(true));
  auto client = make_http_client(10);
  ASSERT_TRUE(client);
  HttpRequest req;
  req.url = "http://team.studio.test:8787/v1/me";
  auto resp = client->send(req);
  // The proxy setting is shared by the whole process. It is cleared before the assertions, because
  // a failing ASSERT returns at once and would leave it set for later tests.
  set_app_proxy(std::nullopt);
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(resp->body, "studio says hello");
  // The client runs in this very process, so the peer check has to let it through without counting
  // a refusal.
  EXPECT_EQ(shared->rejected.load(), 0u);
  EXPECT_EQ(*local_proxy_url(false), "socks5://127.0.0.1:" + std::to_string(port));
}
