// The MCP client against real child processes and loopback HTTP peers.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "http_server.h"
#include "peers.h"
#include "tovel/tools/mcp.h"

using namespace tovel;
using namespace tovel::tools;
using namespace tovel::testing_support;
namespace fs = std::filesystem;

namespace {

// The mode becomes the fake server's argv[1] and extra follows in order, so a pid file path passed
// as the first extra lands in argv[2], where the server writes its pid.
McpServerConfig fake(std::string mode, std::vector<std::string> extra = {}) {
  McpServerConfig c{"stdio", TOVEL_FAKE_MCP, {std::move(mode)}, std::nullopt};
  for (auto& e : extra) c.args.push_back(e);
  return c;
}

// The "silent" case below spells out this limit in its expected message, so the two must change
// together.
McpOptions quick() {
  McpOptions o;
  o.stdio_reply_timeout = std::chrono::milliseconds(500);
  return o;
}

// The test process's id is the suffix, so two runs at once do not share a file. Within one run the
// same name gives the same path, so callers use distinct names and remove the file afterwards.
fs::path temp_file(const char* name) { return fs::temp_directory_path() / (std::string(name) + std::to_string(getpid())); }

}  // namespace

TEST(McpConfig, AcceptsObjectsArraysAndExtraKeys) {
  // The array form is positional: transport, command, args, url. Trailing places may be left out,
  // as "c" shows, and a null command reads as absent.
  auto t = parse_mcp_servers(R"( {"a": {"transport": "stdio", "command": "x", "name": "n", "env": {"K": "V"}},
                                  "b": ["http", null, ["-v"], "http://127.0.0.1:1/mcp"],
                                  "c": ["stdio"], "a": {"transport": "http"}} )");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->at("a").transport, "http") << "a later entry of the same name replaces the earlier";
  EXPECT_EQ(t->at("b").args, std::vector<std::string>{"-v"});
  EXPECT_EQ(t->at("b").url, "http://127.0.0.1:1/mcp");
  EXPECT_FALSE(t->at("b").command);
  EXPECT_TRUE(t->at("c").args.empty());
}

TEST(McpConfig, RefusesTheWholeValueOnAnyFault) {
  // A repeated key inside one server's object is refused, although a repeated server name is
  // accepted above. Null is refused for args, and a fifth array element is too many.
  for (const char* bad : {R"([{"transport": "stdio"}])", R"({"a": {"command": "x"}})",
                          R"({"a": {"transport": "stdio", "transport": "http"}})", R"({"a": {"transport": "stdio", "args": null}})",
                          R"({"a": {"transport": "stdio", "args": [1]}})", R"({"a": {"transport": 1}})",
                          R"({"a": {"transport": "stdio"}} x)", R"({"a": ["stdio", null, [], null, 5]})", "{"}) {
    EXPECT_FALSE(parse_mcp_servers(bad)) << bad;
  }
}

TEST(McpMessages, AreCompactWithSortedKeys) {
  // The arguments go in as z, a and must come out as a, z.
  EXPECT_EQ(mcp_rpc_request(7, "tools/call", {{"name", "t"}, {"arguments", {{"z", 1}, {"a", 2}}}}).dump(),
            R"({"id":7,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":2,"z":1},"name":"t"}})");
  EXPECT_EQ(mcp_initialized_notification().dump(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // With no message in the error, the fallback text "MCP error" follows the usual prefix, hence
  // the doubled words.
  EXPECT_EQ(mcp_reply_result(Json::parse(R"({"error":{"code":1}})")).error().message, "MCP error: MCP error");
  EXPECT_EQ(mcp_reply_result(Json::parse(R"({"error":{"message":"boom"}})")).error().message, "MCP error: boom");
  // A reply with neither result nor error counts as success with a null value.
  EXPECT_EQ(*mcp_reply_result(Json::parse(R"({"id":1})")), Json(nullptr));
}

TEST(McpStdio, SkipsChatterAndReapsTheServer) {
  auto pidfile = temp_file("mcp-logs");
  auto r = mcp_request(fake("logs", {pidfile.string()}), "tools/call", {{"name", "x"}, {"arguments", Json::object()}}, quick());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["params"], Json::parse(R"({"arguments":{},"name":"x"})"));
  pid_t pid = (*r)["pid"].get<pid_t>();
  // A killed child that nobody has waited for still answers kill(pid, 0), so this passes only once
  // the client has reaped it.
  EXPECT_FALSE(process_exists(pid)) << "killed and waited for before the answer";
  fs::remove(pidfile);
}

TEST(McpStdio, FailuresNameTheirCauseAndLeaveNoProcess) {
  struct Case {
    const char* mode;
    ApiErrorCode code;
    std::string message;
  };
  // "stringid" sends a numeric id such as 1 back as "1". The client must not take that as its
  // answer, so it reads on and meets the end of the stream when the server exits. "noresult" still
  // answers initialize normally, so its error comes from tools/list itself.
  const Case cases[] = {
      {"silent", ApiErrorCode::Io, "MCP server did not answer within 500 ms"},
      {"stringid", ApiErrorCode::Io, "MCP server closed the stream"},
      {"noresult", ApiErrorCode::Internal, "MCP error: MCP error"},
  };
  for (const auto& c : cases) {
    auto pidfile = temp_file(c.mode);
    auto start = std::chrono::steady_clock::now();
    auto r = mcp_request(fake(c.mode, {pidfile.string()}), "tools/list", Json::object(), quick());
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().code, c.code) << c.mode;
    EXPECT_EQ(r.error().message, c.message) << c.mode;
    // The bound is well above the 500 ms reply limit, leaving room for start-up and clean-up but
    // not for a client that hangs on its child.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.mode;
    pid_t pid = read_pid_file(pidfile);
    // read_pid_file gives -1 when no pid appears in about two seconds. Stopping here matters
    // because kill with -1 addresses every process it may signal, not one.
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(process_exists(pid)) << c.mode;
    fs::remove(pidfile);
  }
  // A server that is gone before it answers: the read or the write notices.
  auto gone = mcp_request(fake("exit"), "tools/list", Json::object(), quick());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message == "MCP server closed the stream" || gone.error().message.starts_with("mcp stdin write: "))
      << gone.error().message;
}

TEST(McpStdio, RefusesConfigsItCannotStart) {
  EXPECT_EQ(mcp_request({"stdio", std::nullopt, {}, std::nullopt}, "tools/list", {}).error().message,
            "stdio MCP server config is missing 'command'");
  auto missing = mcp_request({"stdio", "tovel-no-such-mcp-server", {}, std::nullopt}, "tools/list", {});
  EXPECT_EQ(missing.error().code, ApiErrorCode::Io);
  // The system's reason must reach the caller as a spawn error, rather than showing up later as a
  // closed stream.
  EXPECT_EQ(missing.error().message, "spawn MCP server 'tovel-no-such-mcp-server': No such file or directory");
  // The transport name is case-sensitive. A url is supplied so that the name is the only fault.
  EXPECT_EQ(mcp_request({"HTTP", std::nullopt, {}, "http://127.0.0.1:1/"}, "tools/list", {}).error().message,
            "unsupported MCP transport 'HTTP' (stdio | http)");
  EXPECT_EQ(mcp_request({"http", std::nullopt, {}, std::nullopt}, "tools/list", {}).error().message,
            "http MCP server config is missing 'url'");
}

TEST(McpStdio, ConcurrentCallsEachHaveTheirOwnServer) {
  Json a, b;
  std::thread t1([&] { a = *mcp_request(fake("logs"), "tools/call", {{"name", "x"}, {"arguments", 1}}, quick()); });
  std::thread t2([&] { b = *mcp_request(fake("logs"), "tools/call", {{"name", "y"}, {"arguments", 2}}, quick()); });
  t1.join();
  t2.join();
  // Each pid is reported by the server that answered, so equal values would mean that one process
  // served both calls.
  EXPECT_NE(a["pid"], b["pid"]);
}

TEST(McpHttp, FollowsTheSessionAndReadsEventStreams) {
  // Guards seen, which the handler fills and the test body reads.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // method, session header
  TestHttpServer server([&](const TestRequest& req) {
    auto m = Json::parse(req.body());
    std::string method = m["method"];
    {
      std::lock_guard l(mu);
      seen.emplace_back(method, std::string(req["mcp-session-id"]));
    }
    if (method == "initialize") {
      auto r = TestHttpServer::reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json");
      r.set("Mcp-Session-Id", "s-1");
      return r;
    }
    // The call must still succeed after this 400, so the client may not treat a refused
    // notification as fatal.
    if (method == "notifications/initialized") return TestHttpServer::reply(400, "no thanks");
    if (m["params"]["name"] == "empty") return TestHttpServer::reply(200, "  \n", "application/json");
    if (m["params"]["name"] == "fail") return TestHttpServer::reply(503, std::string(300, 'x'));
    // The content type carries a charset parameter, so an exact match on "text/event-stream" would
    // miss it. The second event has no event line and must still be read.
    return TestHttpServer::reply(200,
                                 "event: message\ndata: {\"result\":{\"n\":1}}\n\ndata: {\"result\":{\"n\":2}}\n\n",
                                 "text/event-stream; charset=utf-8");
  });
  McpServerConfig c{"http", std::nullopt, {}, server.url("/mcp")};
  auto r = mcp_request(c, "tools/call", {{"name", "sse"}, {"arguments", Json::object()}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Json::parse(R"({"n":2})")) << "the last data line wins";
  {
    std::lock_guard l(mu);
    // One call makes three posts: initialize, the initialized notification, then tools/call. The
    // count is checked before the later calls add to seen.
    ASSERT_EQ(seen.size(), 3u);
    // No session exists until the initialize reply names one, so the first post carries no id.
    EXPECT_EQ(seen[0].second, "");
    EXPECT_EQ(seen[1].second, "s-1");
    EXPECT_EQ(seen[2].second, "s-1");
  }
  // A body of only white space reads as a null result, not as a parse error.
  EXPECT_EQ(*mcp_request(c, "tools/call", {{"name", "empty"}, {"arguments", Json::object()}}), Json(nullptr));
  auto failed = mcp_request(c, "tools/call", {{"name", "fail"}, {"arguments", Json::object()}});
  // The server sends 300 characters and the message keeps the first 200.
  EXPECT_EQ(failed.error().message, "MCP HTTP 503 Service Unavailable: " + std::string(200, 'x'));
  auto nobody = mcp_request({"http", std::nullopt, {}, "http://127.0.0.1:1/mcp"}, "tools/list", {});
  EXPECT_TRUE(nobody.error().message.starts_with("mcp http send: ")) << nobody.error().message;
}
