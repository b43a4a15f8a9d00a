#pragma once
// A tunnel service on a test runtime with short timings, a gateway and the
// stand-in helper, whose requests are recorded in a log file.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "net_peers.h"
#include "tovel/net/tunnel_service.h"

namespace tovel::net::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline TunnelConfig test_config() {
  TunnelConfig c;
  c.privateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  c.addresses = {"10.8.0.5/32"};
  c.publicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  c.endpoint = "vpn.example:51820";
  c.allowedIPs = {"10.0.0.0/8"};
  return c;
}

inline NetTimings short_timings() {
  NetTimings t;
  t.pass = 50ms;
  t.probe_every = 30s;
  t.blocked_after = 15s;
  t.pause_first = 100ms;
  t.pause_max = 400ms;
  t.settle = 200ms;
  // The helper is a Python child: on a loaded machine its first answer can
  // take seconds, so only tests about silence shorten this.
  t.request_timeout = 20000ms;
  return t;
}

struct ServiceFixture : ::testing::Test {
  fs::path dir;
  TestRuntime rt;
  std::shared_ptr<GatewayShared> gateway;
  std::uint16_t port = 0;
  std::shared_ptr<TunnelService> svc;

  void SetUp() override {
    // As in the application: a write to a helper that just died is an error
    // value, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/tovel-net-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // Knobs a test set for the stand-in are its own: every test starts
    // with none, whatever ran before it in this process.
    for (const char* knob : {"STANDIN_PROTOCOL", "STANDIN_AGE", "STANDIN_RESOLVE", "STANDIN_SILENT", "STANDIN_FAIL",
                             "STANDIN_DENY", "STANDIN_NOISE", "STANDIN_STDERR"})
      ::unsetenv(knob);
    ::setenv("STANDIN_LOG", (dir / "ops.log").c_str(), 1);
  }
  void TearDown() override {
    if (svc) co_run(tunnel_service_stop(svc));
    fs::remove_all(dir);
  }
  void start(NetTimings t = short_timings(), std::string helper = TOVEL_STANDIN_HELPER,
             std::optional<std::string> server = std::string("http://team.studio.test:1")) {
    auto acceptor = loopback_any_port(rt.io);
    auto r = gateway_serve(std::move(*acceptor), *parse_address_ranges({"10.0.0.0/8"}, server),
                           std::make_shared<AllowAll>());
    gateway = r.first;
    port = r.second;
    svc = std::make_shared<TunnelService>(rt.io, helper, gateway, port, [this](std::string line) {
      std::lock_guard l(log_mu);
      helper_log.push_back(line);
    }, t);
  }
  template <class T>
  T co_run(awaitable<T> a) {
    return asio::co_spawn(svc->strand(), std::move(a), asio::use_future).get();
  }
  void co_run(awaitable<void> a) { asio::co_spawn(svc->strand(), std::move(a), asio::use_future).get(); }
  std::vector<std::string> ops() {
    std::ifstream in(dir / "ops.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Waits (generously) until the predicate holds.
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 10000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }
  std::mutex log_mu;
  std::vector<std::string> helper_log;
};

}  // namespace tovel::net::testing
