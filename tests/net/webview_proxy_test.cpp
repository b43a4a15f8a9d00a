// The webview's traffic through the gateway: WebKit's network process (a
// child of this process) passes the peer check and reaches a studio host.
#include <glib.h>
#include <gtest/gtest.h>

#include "net_peers.h"
#include "support/http_server.h"
#include "tovel/desktop/application.h"
#include "support/test_window.h"

using namespace tovel;
using namespace tovel::net::testing;
using tovel::testing_support::TestHttpServer;

namespace {

// Loads one page in a test window whose proxy is the gateway, and leaves the main loop once the
// team server has counted a request. The dialer connects to that server's port whatever host was
// asked, so the studio name needs no DNS entry. Watch carries the application and the server into
// a GLib timer as bare pointers, so both must outlive the window's run.
struct Watch {
  desktop::Application* app;
  TestHttpServer* server;
};

}  // namespace

TEST(WebviewProxy, PagesGoThroughTheGatewayAndPassThePeerCheck) {
  TestHttpServer team([](const auto&) { return TestHttpServer::reply(200, "<p>studio</p>", "text/html"); });
  TestRuntime rt;
  auto acceptor = net::loopback_any_port(rt.io);
  ASSERT_TRUE(acceptor);
  auto [shared, port] = net::gateway_serve(
      std::move(*acceptor), *net::parse_address_ranges({}, std::string("http://team.studio.test:8787")),
      net::make_own_process_peer_check(TOVEL_WEBKIT_EXEC_DIR));
  shared->tunnel_wanted = true;
  shared->set_tunnel_dialer(std::make_shared<LoopbackDialer>(team.port()));

  auto created = tovel::testing::make_test_application("webview_proxy_test");
  ASSERT_TRUE(created) << created.error();
  desktop::Application& d = **created;
  d.set_network_proxy("socks5://127.0.0.1:" + std::to_string(port), {"localhost", "127.0.0.1", "::1", "*.localhost"});

  Watch w{&d, &team};
  // Polls every 50 ms; the exit code 0 set here is what the test later expects.
  g_timeout_add(50, +[](gpointer p) -> gboolean {
    auto* w = static_cast<Watch*>(p);
    if (w->server->requests() > 0) {
      w->app->exit(0);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, &w);
  desktop::WindowSpec spec;
  spec.label = "main";
  spec.title = "proxy";
  spec.url = "http://team.studio.test:8787/";
  int code = tovel::testing::run_test_window(d, spec, 60);
  EXPECT_EQ(code, 0) << "the page never reached the studio host";
  EXPECT_GE(team.requests(), 1);
  // A page can arrive even if another connection was refused, so refusals are checked separately.
  EXPECT_EQ(shared->rejected.load(), 0u);
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}
