/*
 * Lets a test drive the agent endpoint from both sides: call runs commands inside the application,
 * while rpc and tool send HTTP to the port the host has opened. start_studio links the two by
 * signing in to the team server, enabling access and returning that port, which the test then
 * passes to rpc. The team server's prepared answers and its counters are shared between the test
 * and the server, so they sit behind mu_.
 */
#pragma once
// Agent access in a test: a temporary data directory, an application with a
// real runtime and command table, a loopback team server answering /v1/me
// and /v1/health, a movable clock, and a raw HTTP client for the endpoint.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent_mcp/agent_state.h"
#include "agent_mcp/lifecycle.h"
#include "http_server.h"
#include "mcp_host/discovery.h"
#include "test_app.h"
#include "tovel/core/log.h"

namespace tovel::testing_support {

namespace fs = std::filesystem;

struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  Json json() const { return Json::parse(body); }
};

// One request on a fresh connection (or `stream` when given, kept open).
inline std::optional<RawAnswer> raw_request(std::uint16_t port, const std::string& method, const std::string& target,
                                            const std::string& body,
                                            const std::vector<std::pair<std::string, std::string>>& headers = {},
                                            boost::beast::tcp_stream* stream = nullptr) {
  namespace http = boost::beast::http;
  // Declared before the optional stream so that it is destroyed after it; a stream must not
  // outlive its context.
  boost::asio::io_context io;
  std::optional<boost::beast::tcp_stream> own;
  if (stream == nullptr) {
    own.emplace(io);
    boost::system::error_code ec;
    own->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return std::nullopt;
    stream = &*own;
  }
  stream->expires_after(std::chrono::seconds(60));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  req.prepare_payload();
  boost::system::error_code ec;
  http::write(*stream, req, ec);
  // A refused oversized body may end the write early; the answer still comes.
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  // Reuses ec, so the outcome of the write is dropped and the read alone decides between an answer
  // and nullopt.
  http::read(*stream, buf, res, ec);
  if (ec) return std::nullopt;
  RawAnswer a;
  a.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may have.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header that arrives twice keeps only its last value.
    a.headers[name] = std::string(f.value());
  }
  a.body = res.body();
  return a;
}

inline bool port_open(std::uint16_t port) {
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// Polls `pred` for up to `secs` seconds.
template <class P>
bool eventually(P pred, int secs = 15) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try after the deadline: a condition that came true during the final 20 ms sleep still
  // counts, and with secs = 0 the predicate still runs once.
  return pred();
}

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    init_logging();
    char tmpl[] = "/tmp/tovel-agent-XXXXXX";
    root_ = mkdtemp(tmpl);
    // Set before TestApp is built, so whatever reads the variable from then on lands below this
    // test's folder.
    setenv("TOVEL_DATA_DIR", (root_ / "data").c_str(), 1);
    app_ = std::make_unique<TestApp>();
    fs::create_directories(root_ / "data");
    app().core().settings.path = root_ / "data" / "settings.json";
    st_ = std::make_shared<McpState>(false, 8);
    // Time stands still until a test changes clock_. The lambda holds this, so the state must not
    // ask for the time once the fixture is gone.
    st_->clock = [this] { return clock_.load(); };
    st_->bridge_timeout = std::chrono::milliseconds(1500);
    app_->app->manage<McpState>(st_);
    table_ = build_command_table();
    team_ = std::make_unique<TestHttpServer>([this](const TestRequest& req) { return team_answer(req); });
  }

  // The order matters: the host stops first, then the dispatch pool is stopped and joined so that
  // no job is left running, then the runtime. The team server goes after those that may still call
  // it, and the folder last, when its users have ended.
  void TearDown() override {
    app_mcp_stop(app(), "test over");
    st_->dispatch_pool->stop();
    st_->dispatch_pool->join();
    app().runtime().stop();
    team_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Holds mu_ for the whole answer, so a request sees the status and body given to set_me either
  // both old or both new.
  TestResponse team_answer(const TestRequest& req) {
    std::lock_guard lock(mu_);
    std::string target(req.target());
    if (target == "/v1/me") {
      ++me_calls_;
      last_auth_ = std::string(req[boost::beast::http::field::authorization]);
      return TestHttpServer::reply(me_status_, me_body_, "application/json");
    }
    if (target == "/v1/health" && health_moved_) {
      // The image tag tells a test which way was taken: "v7" comes from /v1/health itself, "v8"
      // only from following the redirect.
      auto moved = TestHttpServer::reply(308, "");
      moved.set(boost::beast::http::field::location, "/v2/health");
      return moved;
    }
    if (target == "/v1/health") return TestHttpServer::reply(200, R"({"ok":true,"imageTag":"v7"})", "application/json");
    if (target == "/v2/health") return TestHttpServer::reply(200, R"({"imageTag":"v8"})", "application/json");
    return TestHttpServer::reply(404, "");
  }

  void set_me(unsigned status, std::string body) {
    std::lock_guard lock(mu_);
    me_status_ = status;
    me_body_ = std::move(body);
  }
  int me_calls() {
    std::lock_guard lock(mu_);
    return me_calls_;
  }

  App& app() { return *app_->app; }

  // When no answer comes, the test is marked failed and a default Answer is returned, so the
  // caller can go on without a check of its own.
  Answer call(const std::string& name, Json args = Json::object()) {
    auto a = app_->call(*table_, name, std::move(args));
    EXPECT_TRUE(a.has_value()) << name;
    return a ? *a : Answer{};
  }

  // ASSERT_TRUE leaves only this function, so a caller goes on after a failed sign-in unless it
  // looks for the failure itself.
  void sign_in(const std::string& url, const std::string& token = "team-token-1") {
    auto a = call("set_server_session", {{"serverUrl", url}, {"token", token}});
    ASSERT_TRUE(a.ok) << a.value.dump();
  }

  void enable(bool on = true) {
    auto a = call("agent_mcp_set_enabled", {{"enabled", on}});
    ASSERT_TRUE(a.ok) << a.value.dump();
  }

  Json status() { return call("agent_mcp_status").value; }

  // Waits until the host listens on a port other than `not_port`.
  std::uint16_t wait_listening(std::uint16_t not_port = 0) {
    std::uint16_t port = 0;
    bool ok = eventually([&] {
      Json s = status();
      if (!s.value("listening", false)) return false;
      // Stored before the comparison, so after a timeout the result may be the old port: waiting
      // for a change from 5000 that never comes returns 5000. It is 0 if the host never listened.
      port = s["port"].get<std::uint16_t>();
      return port != not_port;
    });
    EXPECT_TRUE(ok) << status().dump();
    return port;
  }

  // Read afresh for each request, under the lock that guards the running host, so a restart's new
  // token is picked up. Without a running host it is empty.
  std::string token() {
    std::lock_guard lock(st_->running_mu);
    return st_->running ? st_->running->token : std::string();
  }

  // Agent access on, signed in to the loopback team server, listening.
  std::uint16_t start_studio() {
    sign_in(team_->url(""));
    enable();
    return wait_listening();
  }

  std::optional<RawAnswer> rpc(std::uint16_t port, const Json& request,
                               std::vector<std::pair<std::string, std::string>> extra = {}) {
    return rpc_text(port, request.dump(), std::move(extra));
  }
  // A body as written, for what a document cannot hold (a key named twice).
  std::optional<RawAnswer> rpc_text(std::uint16_t port, const std::string& body,
                                    std::vector<std::pair<std::string, std::string>> extra = {}) {
    // Added after the caller's headers, and raw_request keeps the last of a name, so these two win
    // over the same names in extra. A test that needs a wrong token or none must call raw_request
    // directly.
    extra.emplace_back("Authorization", "Bearer " + token());
    extra.emplace_back("Content-Type", "application/json");
    return raw_request(port, "POST", "/mcp", body, extra);
  }

  // Returns the whole JSON-RPC answer, not just its result, or a null value when no HTTP answer
  // came.
  Json tool(std::uint16_t port, const std::string& name, Json args = Json::object()) {
    Json req = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}};
    auto a = rpc(port, req);
    EXPECT_TRUE(a && a->status == 200);
    return a ? a->json() : Json();
  }

  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(app_->sink->mu);
    return app_->sink->events;
  }

  fs::path discovery_file() const { return root_ / "data" / "agent-mcp-discovery.json"; }

  fs::path root_;
  std::unique_ptr<TestApp> app_;
  std::shared_ptr<McpState> st_;
  std::shared_ptr<CommandTable> table_;
  std::unique_ptr<TestHttpServer> team_;
  // Atomic because the application may read the time on its own threads while a test moves it.
  std::atomic<std::uint64_t> clock_{1'000'000};
  // Guards the fields below, which team_answer reads or changes while the test runs. A test that
  // sets health_moved_ while requests may arrive should hold it too.
  std::mutex mu_;
  unsigned me_status_ = 200;
  std::string me_body_ = R"({"id":"u-ada","displayName":"Ada Lovelace"})";
  int me_calls_ = 0;
  std::string last_auth_;
  bool health_moved_ = false;  // /v1/health answers a redirect to /v2/health
};

}  // namespace tovel::testing_support
