// The chip tool commands end to end: registry, grants, real peers on
// 127.0.0.1, real child processes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "http_server.h"
#include "peers.h"
#include "plugins/plugins_app.h"
#include "test_app.h"
#include "tovel/tools/bridge.h"

using namespace tovel;
using namespace tovel::testing_support;
namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;

namespace {

// Runs the caps_* commands through the real command table against small TCP, WebSocket, HTTP and
// MCP peers. main picks the SDK server's port and publishes the MCP server list in the environment
// before any test starts. For each test the fixture writes chips whose manifests hold different
// grants, then installs the plugin services and builds the table. Tests go through call, connect
// and send; connect notes the sessions it opened so that TearDown can close them, because the
// session registry outlives a single test.
unsigned short g_sdk_http_port = 0;

// Lays out one chip as plugins/<id>/1.0.0 with a manifest and an empty UI module. The grants array
// goes into the manifest unchanged, so it alone decides what the chip may do. Both streams are
// temporaries, closed at the end of their statement, so the files are complete on return.
void write_chip(const fs::path& root, const std::string& id, const Json& grants) {
  fs::path dir = root / "plugins" / id / "1.0.0";
  fs::create_directories(dir);
  Json m = {{"schemaVersion", 1},          {"id", id},
            {"version", "1.0.0"},          {"engineApiRange", "0.25.0"},
            {"entry", {{"ui", "ui.js"}}}, {"capabilities", {{"grants", grants}}}};
  std::ofstream(dir / "manifest.json") << m.dump(2);
  std::ofstream(dir / "ui.js") << "export default {};\n";
}

// Answers each request with two pieces 50 ms apart; "split" answers "a",
// pauses past the reply window, then "b"; "exact" and "over" answer the
// reply cap's worth of bytes and one more.
void tcp_serve(tcp::socket& s) {
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    // There is no framing: whatever one read returns is taken as one request. This works because
    // the tests send short texts and wait for the reply before sending the next.
    std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) return;
    std::string got(buf, n);
    if (got == "exact" || got == "over") {
      // The cap is 8 MiB, so "exact" answers 8388608 bytes and "over" 8388609.
      std::string big(tools::kBridgeReplyCap + (got == "over" ? 1 : 0), 'x');
      boost::asio::write(s, boost::asio::buffer(big), ec);
      continue;
    }
    if (got == "split") {
      boost::asio::write(s, boost::asio::buffer(std::string("a")), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      boost::asio::write(s, boost::asio::buffer(std::string("b")), ec);
      continue;
    }
    boost::asio::write(s, boost::asio::buffer(std::string("got:")), ec);
    // The gap must stay shorter than the client's reply window, or "got:" would be returned alone
    // and the echoed text would turn up in the next reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    boost::asio::write(s, boost::asio::buffer(got), ec);
  }
}

void ws_serve(tcp::socket& s) {
  // The stream takes over the socket, so s must not be used after this line.
  websocket::stream<tcp::socket> ws(std::move(s));
  boost::system::error_code ec;
  ws.accept(ec);
  if (ec) return;
  for (;;) {
    // A fresh buffer for each message keeps the text of the previous one out of the comparison
    // below.
    boost::beast::flat_buffer b;
    ws.read(b, ec);
    if (ec) return;
    std::string text = boost::beast::buffers_to_string(b.data());
    if (text == "close") {
      ws.close(websocket::close_code::normal, ec);
      return;
    }
    // The ping goes out ahead of the answer, so the client meets a control frame while it is
    // waiting for data.
    if (text == "ping-first") ws.ping({}, ec);
    // The setting stays on the stream, so it is chosen anew for each message; otherwise one binary
    // reply would turn the later ones binary too.
    ws.text(text != "binary");
    // The byte 0xff can never occur in UTF-8, which makes the client show what it does with a
    // reply that is not valid text.
    std::string out = text == "binary" ? std::string("\xff" "ok") : "ws:" + text;
    ws.write(boost::asio::buffer(out), ec);
  }
}

// The location is passed on as written, so a relative one such as "after?from=hop" reaches the
// client unresolved.
TestResponse redirect(int status, const std::string& location) {
  auto r = TestHttpServer::reply(status, "");
  r.set(http::field::location, location);
  return r;
}

// "/redirect" and "/closed-port" lead where the chip may not go; "/hop" and
// "/see-other" stay on the server; "/to-localhost" names it under another
// host the chip is granted; "/loop" never ends.
TestResponse http_serve(const TestRequest& req) {
  const std::string target(req.target());
  const std::string host(req[http::field::host]);
  const std::string port = host.substr(host.rfind(':') + 1);
  if (target == "/redirect") return redirect(302, "http://studio-elsewhere.invalid/");
  // No chip written by the fixture is granted port 1, so this tests the grant and not merely
  // whether the host is loopback.
  if (target == "/closed-port") return redirect(302, "http://127.0.0.1:1/after");
  // With no leading slash the location is relative to the request path: from /hop it resolves to
  // /after.
  if (target == "/hop") return redirect(302, "after?from=hop");
  if (target == "/see-other") return redirect(303, "/after");
  if (target == "/to-localhost") return redirect(307, "http://localhost:" + port + "/after");
  if (target == "/loop") return redirect(302, "/loop");
  if (target == "/exact" || target == "/over")
    return TestHttpServer::reply(200, std::string(tools::kBridgeReplyCap + (target == "/over" ? 1 : 0), 'x'));
  if (req.target() == "/plain") return TestHttpServer::reply(404, "not here");
  if (req.target() == "/broken") {
    // The marker header asks the test server to break off within the body. The status and headers
    // still arrive, so the failure belongs to reading the body and not to sending.
    auto r = TestHttpServer::reply(200, std::string(4096, 'b'));
    r.set(TestHttpServer::kDropHeader, "mid-body");
    return r;
  }
  // The remaining paths echo what arrived, so a test can check the request as the server saw it. A
  // header that was not sent reads as an empty string, which is how the tests prove that
  // credentials were dropped.
  Json echo = {{"method", std::string(req.method_string())},
               {"target", std::string(req.target())},
               {"body", req.body()},
               {"x", std::string(req["x-test"])},
               {"encoding", std::string(req[http::field::accept_encoding])},
               {"host", host},
               {"auth", std::string(req[http::field::authorization])},
               {"cookie", std::string(req[http::field::cookie])}};
  return TestHttpServer::reply(200, echo.dump(), "application/json");
}

// Member order matters: the peers are declared before app_, so they are listening before SetUp
// asks for their ports, and they are destroyed after the app that talks to them.
class ToolCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/tovel-tools-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The folder is named and filled before the plugin services are installed, so they find the
    // full set of chips whenever they look.
    setenv("TOVEL_DATA_DIR", dir_.c_str(), 1);
    auto b = [](unsigned short port) { return "bridge:127.0.0.1:" + std::to_string(port); };
    // Some grants exist to get past the permission check and reach a later refusal: proc:Maya is
    // granted but is not a launchable name, and closed_port_ is granted but has no listener.
    // localhost is granted for the HTTP port alone, which the admission test relies on for its TCP
    // refusal.
    write_chip(dir_, "bridge",
               {b(tcp_.port()), b(ws_.port()), b(http_.port()), b(closed_port_), "proc:maya", "proc:Maya", "proc:houdini",
                "bridge:localhost:" + std::to_string(http_.port())});
    // The upper-case host in this grant is deliberate input for the redirect test, which connects
    // with the same spelling.
    write_chip(dir_, "other", {b(tcp_.port()), b(http_.port()), "bridge:LOCALHOST:" + std::to_string(http_.port())});
    write_chip(dir_, "mcp", {"mcp:fake", "mcp:sdk-stdio", "mcp:sdk-json", "mcp:sdk-sse", "mcp:unset"});
    // tools:install:gimp is granted although no such tool is known, so that request gets as far as
    // the lookup and answers notFound instead of permissionDenied.
    write_chip(dir_, "toolbox", {"tools:install:sagethumbs2k", "tools:catalog", "tools:scripts", "tools:install:gimp"});
    write_chip(dir_, "plain", Json::array());
    install_plugin_services(*app_.app);
    table_ = build_command_table();
  }
  void TearDown() override {
    // Sessions left open would count towards the limit in later tests and break the check that the
    // registry is empty. A test may already have closed one by hand; closing it again is accepted.
    for (auto& [owner, id] : opened_) call("caps_bridge_close", {{"pluginId", owner}, {"sessionId", id}});
    fs::remove_all(dir_);
  }

  Answer call(const std::string& name, Json payload) { return *app_.call(*table_, name, std::move(payload)); }
  // A successful answer holds the session id as a string. Failed connects are not recorded, as
  // their value is an error and not an id.
  Answer connect(const std::string& plugin, Json target) {
    auto a = call("caps_bridge_connect", {{"pluginId", plugin}, {"target", std::move(target)}});
    if (a.ok) opened_.emplace_back(plugin, a.value.get<std::string>());
    return a;
  }
  Json tcp_target(std::string transport, unsigned short port) {
    return {{"transport", std::move(transport)}, {"host", "127.0.0.1"}, {"port", port}};
  }
  // The answer of connect is passed in whole and its value used as the id, so callers should first
  // make sure that the connect succeeded. data may be any JSON, which lets tests send the wrong
  // type.
  Answer send(const std::string& plugin, const Answer& session, Json data) {
    return call("caps_bridge_send", {{"pluginId", plugin}, {"sessionId", session.value}, {"data", std::move(data)}});
  }

  fs::path dir_;
  TcpPeer tcp_{tcp_serve};
  TcpPeer ws_{ws_serve};
  TestHttpServer http_{http_serve};
  // Nothing in the fixture listens on this port, so a connection to it passes admission and is
  // then refused by the system.
  unsigned short closed_port_ = free_port();
  TestApp app_;
  std::shared_ptr<CommandTable> table_;
  std::vector<std::pair<std::string, std::string>> opened_;
};

// Commands fail in two shapes: an object with a message, or a bare string when a required key is
// missing. The bare string comes back in its JSON form, with quotes. An object without a message
// gives empty text.
std::string error_text(const Answer& a) { return a.value.is_object() ? a.value.value("message", "") : a.value.dump(); }

}  // namespace

TEST_F(ToolCommands, McpCommandsStandBehindTheirGate) {
  struct Case {
    const char* plugin;
    const char* server;
    std::string expected;
  };
  // The rows follow the order of the checks: installed, then granted, then registered. "nowhere"
  // is missing from the host's server list as well, yet the answer is about the grant, so a chip
  // cannot learn which servers exist without holding it.
  const Case cases[] = {
      {"ghost", "fake", R"({"code":"invalidArgument","message":"plugin 'ghost' is not installed / not compatible","retryable":false})"},
      {"plain", "nowhere", R"({"code":"permissionDenied","message":"plugin did not declare the 'mcp:nowhere' capability","retryable":false})"},
      {"mcp", "unset", R"({"code":"notFound","message":"MCP server 'unset' is not registered in host config","retryable":false})"},
  };
  for (const auto& c : cases) {
    auto a = call("caps_mcp_list_tools", {{"pluginId", c.plugin}, {"serverId", c.server}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.dump(), c.expected);
  }
  // A missing key is answered by a plain string and not by an error object.
  EXPECT_EQ(call("caps_mcp_call", {{"pluginId", "mcp"}, {"serverId", "fake"}, {"tool", "t"}}).value,
            Json("command caps_mcp_call missing required key args"));
}

TEST_F(ToolCommands, McpAgainstAServerThatChattersFirst) {
  auto list = call("caps_mcp_list_tools", {{"pluginId", "mcp"}, {"serverId", "fake"}});
  ASSERT_TRUE(list.ok) << list.value.dump();
  EXPECT_EQ(list.value, Json::parse(R"([{"name":"echo"}])")) << "only the tools member";
  // A null args must reach the server as an empty object, as the echoed params show.
  auto c = call("caps_mcp_call", {{"pluginId", "mcp"}, {"serverId", "fake"}, {"tool", "t"}, {"args", nullptr}});
  ASSERT_TRUE(c.ok) << c.value.dump();
  EXPECT_EQ(c.value["params"], Json::parse(R"({"arguments":{},"name":"t"})"));
  // The server reports its own process id. It must be gone once the answer is back, so a stdio
  // server does not outlive the call.
  EXPECT_FALSE(process_exists(c.value["pid"].get<pid_t>()));
}

TEST_F(ToolCommands, McpAgainstTheSdkServers) {
  if (!have_mcp_peer()) GTEST_SKIP() << "run scripts/setup to install the MCP peer";
  // The peer has to use the port that main already wrote into the server URLs. It is a local
  // object so that it stays up for the whole test.
  SdkHttpPeer peer(g_sdk_http_port);
  for (const char* server : {"sdk-stdio", "sdk-json", "sdk-sse"}) {
    auto list = call("caps_mcp_list_tools", {{"pluginId", "mcp"}, {"serverId", server}});
    ASSERT_TRUE(list.ok) << server << ": " << list.value.dump();
    ASSERT_TRUE(list.value.is_array()) << server;
    EXPECT_EQ(list.value[0]["name"], "echo") << server;
    auto echo = call("caps_mcp_call",
                     {{"pluginId", "mcp"}, {"serverId", server}, {"tool", "echo"}, {"args", {{"text", "hi"}}}});
    ASSERT_TRUE(echo.ok) << server << ": " << echo.value.dump();
    EXPECT_EQ(echo.value["content"][0]["text"], "echo: hi") << server;
  }
  // The SDK's stdio server is checked for leftovers in the same way, through a tool that answers
  // with its process id as text.
  auto pid = call("caps_mcp_call", {{"pluginId", "mcp"}, {"serverId", "sdk-stdio"}, {"tool", "pid"}, {"args", nullptr}});
  ASSERT_TRUE(pid.ok) << pid.value.dump();
  EXPECT_FALSE(process_exists(std::stoi(pid.value["content"][0]["text"].get<std::string>())));
}

TEST_F(ToolCommands, BridgeAdmissionAnswersBeforeAnyConnection) {
  struct Case {
    const char* plugin;
    Json target;
    std::string message;
  };
  const Case cases[] = {
      {"ghost", tcp_target("tcp", tcp_.port()), "plugin 'ghost' is not installed / not compatible"},
      {"bridge", {{"transport", "tcp"}, {"host", "127.0.0.1"}}, "bad bridge target: missing field `port`"},
      {"bridge", {{"transport", "tcp"}, {"host", "localhost"}, {"port", tcp_.port()}},
       "plugin did not declare the 'bridge:localhost:" + std::to_string(tcp_.port()) + "' capability"},
      {"bridge", {{"transport", "tcp"}, {"host", "render-node.invalid"}, {"port", 7220}},
       "non-loopback target 'render-node.invalid:7220' requires the admin-gated 'bridge:remote' grant"},
      {"bridge", tcp_target("udp", tcp_.port()), "unsupported bridge transport 'udp' (tcp | http | ws)"},
      {"bridge", tcp_target("tcp", closed_port_), ""},  // checked below: refused by the system
  };
  for (const auto& c : cases) {
    // The closed port is granted, so its failure comes from the system, whose wording varies; it
    // is compared by prefix after the loop.
    if (c.message.empty()) continue;
    auto a = connect(c.plugin, c.target);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(error_text(a), c.message);
  }
  EXPECT_EQ(tcp_.port() > 0, true);
  auto refused = connect("bridge", tcp_target("tcp", closed_port_));
  EXPECT_EQ(refused.value["code"], "io");
  EXPECT_TRUE(error_text(refused).starts_with("connect 127.0.0.1:" + std::to_string(closed_port_) + ": "))
      << error_text(refused);
  // The HTTP port is granted and accepts the connection, so what fails is the upgrade to
  // WebSocket, under its own prefix.
  auto handshake = connect("bridge", tcp_target("ws", http_.port()));
  EXPECT_TRUE(error_text(handshake).starts_with("ws handshake: ")) << error_text(handshake);
  EXPECT_EQ(tools::bridge_registry().size(), 0u) << "failed connects leave no session";
  // An unreachable tool therefore shows up at the first send, not at connect as with tcp and ws.
  auto unheard = connect("bridge", tcp_target("http", closed_port_));
  ASSERT_TRUE(unheard.ok) << "an HTTP session sends nothing when it opens";
  EXPECT_TRUE(error_text(send("bridge", unheard, "x")).starts_with("http send: "));
}

TEST_F(ToolCommands, TcpSessionsCollectPiecesUntilThePeerPauses) {
  // This connect uses the array form of a target; the other tests use the object form.
  auto s = connect("bridge", Json::array({"tcp", "127.0.0.1", tcp_.port()}));
  ASSERT_TRUE(s.ok) << s.value.dump();
  EXPECT_EQ(s.value.get<std::string>().size(), 32u);
  // The peer sends "got:" and "hello" 50 ms apart, and both must arrive as one reply.
  EXPECT_EQ(send("bridge", s, "hello").value, Json("got:hello"));
  EXPECT_EQ(send("bridge", s, "split").value, Json("a"));
  // An empty string gives the peer nothing to answer, so the reply can only be the "b" still on
  // its way from the request before.
  EXPECT_EQ(send("bridge", s, "").value, Json("b")) << "what came after the pause starts the next reply";
  EXPECT_EQ(send("bridge", s, "exact").value.get<std::string>().size(), tools::kBridgeReplyCap);
  EXPECT_EQ(error_text(send("bridge", s, "over")), "tcp reply exceeds the 8388608-byte cap");
  EXPECT_EQ(error_text(send("bridge", s, Json::object())), "tcp send expects a string `data`");
  // Knowing a session id is not enough: send and close both check that the caller owns the
  // session. That it is still found here also shows that the reply over the cap did not remove it.
  EXPECT_EQ(send("other", s, "x").value["code"], "permissionDenied");
  auto other = call("caps_bridge_close", {{"pluginId", "other"}, {"sessionId", s.value}});
  EXPECT_EQ(error_text(other), "bridge session belongs to another plugin");
  EXPECT_TRUE(call("caps_bridge_close", {{"pluginId", "bridge"}, {"sessionId", s.value}}).ok);
  EXPECT_EQ(error_text(send("bridge", s, "x")), "no bridge session '" + s.value.get<std::string>() + "'");
  EXPECT_TRUE(call("caps_bridge_close", {{"pluginId", "bridge"}, {"sessionId", s.value}}).ok) << "closing twice is fine";
}

TEST_F(ToolCommands, WebSocketSessionsPassOverControlMessages) {
  auto s = connect("bridge", tcp_target("ws", ws_.port()));
  ASSERT_TRUE(s.ok) << s.value.dump();
  EXPECT_EQ(send("bridge", s, "hi").value, Json("ws:hi"));
  EXPECT_EQ(send("bridge", s, "ping-first").value, Json("ws:ping-first"));
  // The invalid byte 0xff is replaced by U+FFFD, which is EF BF BD in UTF-8, so the reply can be
  // carried as a JSON string.
  EXPECT_EQ(send("bridge", s, "binary").value, Json("\xEF\xBF\xBDok"));
  EXPECT_EQ(error_text(send("bridge", s, 5)), "ws send expects a string `data`");
  // This comes last because the peer stops serving after it closes.
  EXPECT_EQ(error_text(send("bridge", s, "close")), "ws closed by peer");
}

TEST_F(ToolCommands, HttpSessionsBuildRequestsFromTheirDescription) {
  auto s = connect("bridge", tcp_target("http", http_.port()));
  ASSERT_TRUE(s.ok) << s.value.dump();
  // The description is normalised on the way out: "post" becomes POST, the path gains its leading
  // slash, and a null body goes out as the JSON text null. With json set, the reply body is parsed
  // instead of returned as text.
  auto r = send("bridge", s,
                {{"method", "post"}, {"path", "remote/info?q=1"}, {"headers", {{"X-Test", "yes"}, {"X-Num", 1}}},
                 {"body", nullptr}, {"json", true}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["status"], 200);
  EXPECT_EQ(r.value["headers"]["content-type"], "application/json");
  const std::string here = "127.0.0.1:" + std::to_string(http_.port());
  EXPECT_EQ(r.value["body"], Json::parse(R"({"auth":"","body":"null","cookie":"","encoding":"","host":")" + here +
                                         R"(","method":"POST","target":"/remote/info?q=1","x":"yes"})"))
      << "no encoding is offered that the chip did not ask for";
  auto asked = send("bridge", s, {{"headers", {{"Accept-Encoding", "gzip"}}}, {"json", true}});
  EXPECT_EQ(asked.value["body"]["encoding"], "gzip") << "the chip's own offer goes out as it is";
  // For http a plain string is not a request description: it is accepted, and the default request
  // for "/" goes out. Without json the body stays text, so the test parses it itself.
  auto plain = send("bridge", s, "ignored");
  EXPECT_EQ(Json::parse(plain.value["body"].get<std::string>())["target"], "/");
  // An HTTP error status is a successful send; the chip reads the status itself.
  auto missing = send("bridge", s, {{"path", "/plain"}});
  EXPECT_EQ(missing.value["status"], 404);
  EXPECT_EQ(missing.value["body"], "not here");
  EXPECT_TRUE(error_text(send("bridge", s, {{"path", "/plain"}, {"json", true}})).starts_with("reply is not valid json: "));
  EXPECT_EQ(error_text(send("bridge", s, {{"method", "HEAD"}})), "unsupported method HEAD");
  // Redirects are followed while they lead where the chip could open a
  // session itself; the credentials stay with the host they were written for.
  auto moved = send("bridge", s, {{"path", "/redirect"}});
  EXPECT_EQ(moved.value["status"], 302) << "a redirect to a host the chip may not reach is answered, not followed";
  EXPECT_EQ(moved.value["headers"]["location"], "http://studio-elsewhere.invalid/");
  EXPECT_EQ(send("bridge", s, {{"path", "/closed-port"}}).value["status"], 302) << "nor a loopback port it lacks";
  const Json creds = {{"Authorization", "Bearer chip"}, {"Cookie", "c=1"}, {"X-Test", "kept"}};
  auto hop = send("bridge", s, {{"path", "/hop"}, {"headers", creds}, {"json", true}});
  ASSERT_TRUE(hop.ok) << hop.value.dump();
  EXPECT_EQ(hop.value["status"], 200);
  EXPECT_EQ(hop.value["body"]["target"], "/after?from=hop");
  EXPECT_EQ(hop.value["body"]["auth"], "Bearer chip") << "same host: the credentials go on";
  // The redirect leads to the same server under the name localhost, which the chip is granted for
  // this port. The host text differs, so Authorization and Cookie are dropped while the ordinary
  // X-Test header is kept.
  auto other = send("bridge", s,
                    {{"method", "POST"}, {"path", "/to-localhost"}, {"headers", creds}, {"body", "b"}, {"json", true}});
  ASSERT_TRUE(other.ok) << other.value.dump();
  EXPECT_EQ(other.value["body"]["host"], "localhost:" + std::to_string(http_.port()));
  EXPECT_EQ(other.value["body"]["method"], "POST") << "a 307 keeps the method and the body";
  EXPECT_EQ(other.value["body"]["body"], "b");
  EXPECT_EQ(other.value["body"]["auth"], "");
  EXPECT_EQ(other.value["body"]["cookie"], "");
  EXPECT_EQ(other.value["body"]["x"], "kept");
  auto seen = send("bridge", s, {{"method", "POST"}, {"path", "/see-other"}, {"body", "b"}, {"json", true}});
  EXPECT_EQ(seen.value["body"]["method"], "GET") << "a 303 is fetched with GET and no body";
  EXPECT_EQ(seen.value["body"]["body"], "");
  // The grant, the target and the relative redirect all rest on the spelling LOCALHOST here.
  auto upper = connect("other", {{"transport", "http"}, {"host", "LOCALHOST"}, {"port", http_.port()}});
  ASSERT_TRUE(upper.ok) << upper.value.dump();
  EXPECT_EQ(send("other", upper, {{"path", "/hop"}, {"json", true}}).value["body"]["target"], "/after?from=hop")
      << "a session's own target is followed however its host was written";
  // The counter is read before and after so that requests made earlier in this test do not disturb
  // the figure.
  const int before_loop = http_.requests();
  EXPECT_EQ(error_text(send("bridge", s, {{"path", "/loop"}})), "http send: more than 10 redirects");
  EXPECT_EQ(http_.requests() - before_loop, 11) << "the first request and ten redirects";

  // A header that would break the request's lines is refused before the
  // request goes out; a body that breaks off is a failed body.
  const int before = http_.requests();
  // The cases are a line break in a value, a NUL in a value and a line break in a name. The
  // explicit length 3 keeps the NUL inside the string, which would otherwise end after "a".
  for (const Json& headers : {Json{{"X-Test", "yes\r\nX-Evil: 1"}}, Json{{"X-Test", std::string("a\0b", 3)}},
                              Json{{"X-Test\nX-Evil", "1"}}}) {
    EXPECT_TRUE(error_text(send("bridge", s, {{"headers", headers}})).starts_with("http send: ")) << headers.dump();
  }
  EXPECT_EQ(http_.requests(), before) << "nothing reached the tool";
  EXPECT_TRUE(error_text(send("bridge", s, {{"path", "/broken"}})).starts_with("http body: "));
  // A body of exactly the cap is accepted; one byte more is refused.
  EXPECT_EQ(send("bridge", s, {{"path", "/exact"}}).value["body"].get<std::string>().size(), tools::kBridgeReplyCap);
  EXPECT_EQ(error_text(send("bridge", s, {{"path", "/over"}})), "http reply exceeds the 8388608-byte cap");
}

TEST_F(ToolCommands, SessionLimitIsSharedAndAnswersBusy) {
  auto before = tools::bridge_registry().size();
  // HTTP sessions open no connection, so filling the registry is cheap. Odd and even turns use
  // different chips, which shows that the limit covers both together and not each one alone.
  for (std::size_t i = before; i < tools::kMaxBridgeSessions; ++i)
    ASSERT_TRUE(connect(i % 2 ? "bridge" : "other", tcp_target("http", http_.port())).ok);
  auto full = connect("bridge", tcp_target("http", http_.port()));
  EXPECT_EQ(full.value.dump(), R"({"code":"busy","message":"too many open bridge sessions","retryable":false})");
  // The pair is copied out, so it stays valid after pop_back removes the entry.
  auto [owner, id] = opened_.back();
  opened_.pop_back();
  ASSERT_TRUE(call("caps_bridge_close", {{"pluginId", owner}, {"sessionId", id}}).ok);
  EXPECT_TRUE(connect("bridge", tcp_target("http", http_.port())).ok);
}

TEST_F(ToolCommands, LaunchStartsProgramsFromThePath) {
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::path mark = dir_ / "maya.pid";
  {
    // The inner block closes the script before it is launched; Linux refuses to execute a file
    // that is still open for writing. The script records its shell's process id so that the test
    // can follow it.
    std::ofstream f(bin / "maya");
    f << "#!/bin/sh\necho $$ > \"" << mark.string() << "\"\n";
  }
  fs::permissions(bin / "maya", fs::perms::owner_all);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  // PATH is changed only around the two launches and restored before the first ASSERT, so a
  // failure cannot leave it altered for later tests.
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto ok = call("caps_bridge_launch", {{"pluginId", "bridge"}, {"name", "maya"}});
  auto missing = call("caps_bridge_launch", {{"pluginId", "bridge"}, {"name", "houdini"}});
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_TRUE(ok.value.is_null());
  pid_t pid = read_pid_file(mark);
  ASSERT_GT(pid, 0);
  // A process that has exited but was not waited for still exists as a zombie, so its
  // disappearance shows that the launcher collected it.
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(5))) << "the launched process is reaped";
  EXPECT_EQ(missing.value.dump(),
            R"({"code":"io","message":"launch 'houdini': No such file or directory","retryable":false})");
  // The chip holds proc:Maya, so this refusal comes from the list of launchable names, which is
  // case-sensitive.
  EXPECT_EQ(error_text(call("caps_bridge_launch", {{"pluginId", "bridge"}, {"name", "Maya"}})),
            "'Maya' is not a known launchable process");
  EXPECT_EQ(call("caps_bridge_launch", {{"pluginId", "bridge"}, {"name", "blender"}}).value["code"], "permissionDenied");
}

TEST_F(ToolCommands, ToolCatalogAndThePlatformsAnswers) {
  // The catalog answers a chip that is not installed, or lacks the grant, with an empty list and
  // not with an error.
  EXPECT_EQ(call("caps_tools_catalog", {{"pluginId", "ghost"}}).value, Json::array());
  EXPECT_EQ(call("caps_tools_catalog", {{"pluginId", "plain"}}).value, Json::array());
  auto cat = call("caps_tools_catalog", {{"pluginId", "toolbox"}});
  EXPECT_EQ(cat.value.dump(),
            R"j([{"name":"sagethumbs2k","label":"TGA / EXR thumbnails (SageThumbs 2K)","description":"Adds Windows File Explorer thumbnails for .tga and .exr (plus 300+ other formats). Free, open-source shell extension.","version":"2.5.0","canInstall":false}])j");
  auto install = [&](const char* cmd, const char* name) {
    return call(cmd, {{"pluginId", "toolbox"}, {"name", name}, {"onProgress", "__CHANNEL__:7"}});
  };
  // The expected platform answers hold on systems other than Windows. They carry no retryable
  // member, unlike the other error objects compared here.
  EXPECT_EQ(install("caps_tools_install", "sagethumbs2k").value.dump(),
            R"({"code":"invalidState","message":"installing this tool is only supported on Windows"})");
  EXPECT_EQ(install("caps_tools_install", "SageThumbs2K").value["code"], "permissionDenied");
  EXPECT_EQ(install("caps_tools_install", "gimp").value.dump(),
            R"({"code":"notFound","message":"'gimp' is not a known installable tool"})");
  // The sign-in check comes before the name check, so even a malformed name gets this answer. Once
  // a session is set below, the same name is refused for its form, and a well-formed one reaches
  // the platform check.
  EXPECT_EQ(error_text(install("caps_tools_install_catalog", "Bad_Name")), "not signed in to a team server");
  *app_.state->server_session = ServerSession{"http://127.0.0.1:1", "token"};
  EXPECT_EQ(install("caps_tools_install_catalog", "Bad_Name").value.dump(),
            R"({"code":"invalidArgument","message":"'Bad_Name' is not a valid tool name","retryable":false})");
  EXPECT_EQ(error_text(install("caps_tools_install_catalog", "krita")), "installing this tool is only supported on Windows");
  EXPECT_EQ(error_text(call("caps_tools_run_script", {{"pluginId", "toolbox"}, {"name", "x"}})),
            "'x' is not a valid script name");
  EXPECT_EQ(call("caps_tools_run_script", {{"pluginId", "toolbox"}, {"name", "publish-shot"}}).value.dump(),
            R"({"code":"invalidState","message":"running scripts is only supported on Windows"})");
  EXPECT_EQ(call("caps_tools_install", {{"pluginId", "toolbox"}, {"name", "sagethumbs2k"}}).value,
            Json("command caps_tools_install missing required key onProgress"));
  // The sink's channel list is guarded by its mutex, so it is held while the list is read.
  std::lock_guard l(app_.sink->mu);
  EXPECT_TRUE(app_.sink->channel.empty()) << "nothing is reported on the progress channel";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The URLs have to be fixed before the tests run, while the SDK server starts only inside its
  // own test, so the port is chosen here and shared through the global.
  g_sdk_http_port = free_port();
  std::string sdk = std::string(TOVEL_MCP_PEER_DIR) + "/server.mjs";
  std::string base = "http://127.0.0.1:" + std::to_string(g_sdk_http_port);
  // The keys are the ids that chips name after "mcp:". "unset" must stay out of this list, since a
  // test expects it to be granted but not registered.
  Json servers = {{"fake", {{"transport", "stdio"}, {"command", TOVEL_FAKE_MCP}, {"args", {"logs"}}}},
                  {"sdk-stdio", {{"transport", "stdio"}, {"command", "node"}, {"args", {sdk, "stdio"}}}},
                  {"sdk-json", {{"transport", "http"}, {"url", base + "/json"}}},
                  {"sdk-sse", {{"transport", "http"}, {"url", base + "/sse"}}}};
  setenv("TOVEL_MCP_SERVERS", servers.dump().c_str(), 1);
  return RUN_ALL_TESTS();
}
