// The App MCP endpoint from outside: start-up through the commands, the
// discovery entry, raw HTTP for every refusal, and the lifecycle.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include "agent_fixture.h"
#include "connection_flood.h"
#include "agent_mcp/mcp_endpoint.h"

using namespace tovel;
using namespace tovel::testing_support;

namespace {

// Each test starts an endpoint inside the test process, talks to it over real sockets, and reads
// the results back from the status command, the discovery file and the log ring. Most tests call
// start_studio first, since the port and the token belong to the host it brings up. Time for the
// session check is moved by adding to clock_, so ageing a confirmation past 45 s costs no waiting.
// Effects that follow on other threads are polled with eventually, while things that must not
// happen are given a fixed sleep and then checked.
Json ping(int id = 1) { return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}; }

class EndpointTest : public AgentFixture {};

TEST_F(EndpointTest, OnAndSignedInPublishesAnOwnerOnlyEntryAndTheConnectionJson) {
  // With the mask cleared, the owner-only mode has to come from the code that creates the file. A
  // mask such as 077 would turn a plain 0666 into 0600 and hide a missing mode. The mask belongs
  // to the whole process, so it is put back right after the start.
  mode_t old = umask(0);
  std::uint16_t port = start_studio();
  umask(old);
  ASSERT_NE(port, 0);

  struct stat sb {};
  ASSERT_EQ(stat(discovery_file().c_str(), &sb), 0);
  // The & 0777 drops the file type bits: a regular file's 0100600 becomes 0600.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  DiscoveryDoc doc = read_discovery_doc(discovery_file());
  ASSERT_EQ(doc.version, 1u);
  ASSERT_EQ(doc.entries.size(), 1u);
  const DiscoveryEntry& e = doc.entries[0];
  EXPECT_EQ(e.pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(e.port, port);
  EXPECT_EQ(e.token, token());
  // The length and the digit set are checked apart: find_first_not_of gives npos only when no
  // character lies outside the lower-case hex digits.
  EXPECT_EQ(e.token.size(), 64u);
  EXPECT_EQ(e.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(e.serverUrl, team_->url(""));
  EXPECT_EQ(e.session, "studio");
  // In a studio session the member has no value, and further down the text is searched to show
  // that it is left out rather than written as null.
  EXPECT_FALSE(e.cloudUrl.has_value());
  ASSERT_TRUE(e.loggedInUser);
  EXPECT_EQ(e.loggedInUser->username, "u-ada");
  EXPECT_EQ(e.loggedInUser->displayName, "Ada Lovelace");
  EXPECT_FALSE(e.loggedInUser->email);
  EXPECT_EQ(e.buildType, "release");
  EXPECT_EQ(e.appVersion, "0.3.4");
  EXPECT_EQ(e.engineApi, "0.28.0");
  // The file's text keeps the members in their written order.
  std::string text = to_pretty(to_json(doc)).value();
  // Sorted keys would put buildType before pid, so this comparison tells the written order from an
  // alphabetical one.
  EXPECT_LT(text.find("\"pid\""), text.find("\"buildType\""));
  EXPECT_LT(text.find("\"serverUrl\""), text.find("\"session\""));
  EXPECT_EQ(text.find("cloudUrl"), std::string::npos);
  // The team server was asked with the session's own token, which is not the token that agents
  // present to the endpoint.
  EXPECT_EQ(last_auth_, "Bearer team-token-1");

  Json s = status();
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["listening"], true);
  EXPECT_EQ(s["session"], "studio");
  EXPECT_EQ(s["discoveryFile"], discovery_file().string());

  auto conn = call("agent_mcp_connection_json");
  ASSERT_TRUE(conn.ok);
  // The command's value is a string that holds JSON text, so it is parsed once more before its
  // members can be read.
  Json cfg = Json::parse(conn.value.get<std::string>());
  Json server = cfg["mcpServers"]["tovel"];
  EXPECT_EQ(server["url"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  EXPECT_EQ(server["headers"]["Authorization"], "Bearer " + token());
  EXPECT_EQ(server["type"], "http");
  // The values of url and type also begin with a quote and an h. The two positions are equal only
  // if the headers key comes before both of them in the text.
  EXPECT_EQ(conn.value.get<std::string>().find("\"headers\""), conn.value.get<std::string>().find("\"h"));

  // The token never reaches the log ring.
  for (const auto& entry : log_ring_snapshot()) EXPECT_EQ(entry.message.find(token()), std::string::npos);
}

// Enabled and listening are two separate facts: the switch is kept while signed out, and the
// sign-in alone then brings the host up without a second enable.
TEST_F(EndpointTest, OnWhileSignedOutWaitsAndSigningInStartsIt) {
  enable();
  Json s = status();
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["listening"], false);
  EXPECT_EQ(s["signedIn"], false);
  // While nothing listens, session and port are left out of the status altogether, so a reader has
  // to test for the keys first.
  EXPECT_FALSE(s.contains("session"));
  EXPECT_FALSE(s.contains("port"));
  auto conn = call("agent_mcp_connection_json");
  EXPECT_FALSE(conn.ok);
  EXPECT_EQ(conn.value["code"], "invalidArgument");
  EXPECT_EQ(conn.value["message"], "App MCP is not listening - enable Agent Access and sign in first");

  sign_in(team_->url(""));
  EXPECT_NE(wait_listening(), 0);
  // The preferences file holds the switch and nothing else; a further member would break this
  // comparison.
  EXPECT_EQ(Json::parse(std::ifstream(root_ / "data" / "agent-mcp.json")), Json({{"enabled", true}}));
}

TEST_F(EndpointTest, RawHttpRefusalsComeInTheirOrder) {
  std::uint16_t port = start_studio();
  const std::string tok = token();
  // A request that gets no answer is recorded as a failure, and an empty RawAnswer is returned so
  // that the checks after it fail as well instead of reading an empty optional.
  auto post = [&](const std::string& body, std::vector<std::pair<std::string, std::string>> h) {
    auto a = raw_request(port, "POST", "/mcp", body, h);
    EXPECT_TRUE(a);
    return a.value_or(RawAnswer{});
  };
  const std::string body = ping().dump();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The rows also fix the order of the checks: a foreign origin without a token gives 403, not
  // 401, so the origin is looked at first. The wrong-character row swaps the last of 64 characters
  // for a, or for b if it was a, so the token always differs while its length stays the same. The
  // host 127.0.0.1.evil.example begins like a loopback address, which would pass a check that only
  // compares the start.
  const std::vector<Case> cases = {
      {"no token", {}, 401},
      {"lower-case scheme", {{"Authorization", "bearer " + tok}}, 401},
      {"no space", {{"Authorization", "Bearer" + tok}}, 401},
      {"one wrong character", {{"Authorization", "Bearer " + tok.substr(0, 63) + (tok[63] == 'a' ? "b" : "a")}}, 401},
      {"token too long", {{"Authorization", "Bearer " + tok + "0"}}, 401},
      {"spaces around", {{"Authorization", "Bearer    " + tok + "   "}}, 200},
      {"foreign origin", {{"Authorization", "Bearer " + tok}, {"Origin", "http://evil.example"}}, 403},
      {"foreign origin, no token", {{"Origin", "https://127.0.0.1.evil.example"}}, 403},
      {"loopback origin", {{"Authorization", "Bearer " + tok}, {"Origin", "http://localhost:5173"}}, 200},
      {"loopback v6 origin", {{"Authorization", "Bearer " + tok}, {"Origin", "http://[::1]"}}, 200},
  };
  for (const auto& c : cases) {
    RawAnswer a = post(body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    // The 401 rows share one text, so the answer does not tell a missing token from one that is
    // nearly right.
    if (c.status == 401) {
      EXPECT_EQ(a.body, "invalid or missing token") << c.what;
      EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");
    }
    // Without this header a browser keeps the answer from the page that asked.
    if (c.status == 403) {
      EXPECT_FALSE(a.headers.contains("access-control-allow-origin"));
    }
  }

  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + tok}};
  // An empty body passes the HTTP checks and fails only in the JSON reader, so the error travels
  // in a 200 answer with a null id.
  RawAnswer empty = post("", auth);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json(), Json::parse(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"));
  // The parsed comparison ignores spacing and member order; this one fixes the exact bytes.
  EXPECT_EQ(empty.body, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  // An empty array is sound JSON, so the code is -32600 for a wrong shape and not -32700 for a
  // parse error.
  RawAnswer batch = post("[]", auth);
  EXPECT_EQ(batch.json()["error"]["code"], -32600);
  EXPECT_EQ(batch.json()["error"]["message"], "Invalid Request (expected a single JSON-RPC object)");
  // A message without an id is a notification and expects no reply, hence 202 with neither body
  // nor content type.
  RawAnswer note = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", auth);
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  EXPECT_FALSE(note.headers.contains("content-type"));

  // The token is valid here, so the refusal is about the method alone, and the Allow header names
  // the one that works.
  auto get = raw_request(port, "GET", "/mcp", "", auth);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->headers["allow"], "POST");
  EXPECT_EQ(get->body, "");
  // The foreign origin gets 405 here and not 403, so the method is checked before the origin. With
  // no allow-origin header in the answer, a browser does not go on to send the real request.
  auto preflight = raw_request(port, "OPTIONS", "/mcp", "", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 405);
  EXPECT_FALSE(preflight->headers.contains("access-control-allow-origin"));
  // An unknown path gives 404 with an empty body, which sets it apart from the 404 with a text
  // that a switched-off endpoint gives.
  auto other = raw_request(port, "POST", "/other", body, auth);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "");

  // The on/off check comes before the token check.
  st_->enabled.store(false);
  // The flag was changed in the state directly and not through the command, so the listener is
  // still up and gives this answer itself.
  RawAnswer off = post(body, auth);
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "App MCP disabled");
  st_->enabled.store(true);
}

// Nesting past the reader's limit anywhere in a request, within the body
// limit, is a parse error like any other; the listener goes on serving.
TEST_F(EndpointTest, DeepNestingIsAParseErrorAndServingGoesOn) {
  std::uint16_t port = start_studio();
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token()}};
  // For 2 levels this gives [[]], so the text takes two bytes per level and 100'000 levels make
  // 200'000 bytes.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  std::ifstream in(TOVEL_FINDINGS_DIR "/mcp_request/mcp-deep-id.json", std::ios::binary);
  const std::string finding((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // If the file could not be opened, the string would be empty, and an empty body is a parse error
  // too. The size check keeps the test from passing that way.
  ASSERT_GT(finding.size(), 200'000u);
  // The request object and params take two levels before the arrays begin. In the last body
  // kJsonMaxDepth - 1 arrays therefore reach kJsonMaxDepth + 1, the smallest depth that must fail.
  const std::string bodies[] = {
      finding,
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested(100'000) + "}",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)" + nested(100'000) + "}}",
      // One level past the limit, after a sound start.
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + nested(kJsonMaxDepth - 1) + "}}",
  };
  for (const auto& body : bodies) {
    // A longer body would be refused with 413 for its size, and the nesting would not be tested.
    ASSERT_LE(body.size(), kMcpBodyLimit);
    auto a = raw_request(port, "POST", "/mcp", body, auth);
    ASSERT_TRUE(a) << body.substr(0, 80);
    EXPECT_EQ(a->status, 200);
    // The id is null even where the body gave 1 before the deep part: a request that fails to
    // parse is not used in part.
    EXPECT_EQ(a->body, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  }
  // At the limit a request is served.
  auto at_limit = raw_request(
      port, "POST", "/mcp", R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"a":)" + nested(kJsonMaxDepth - 2) + "}}",
      auth);
  // Two levels for the objects and kJsonMaxDepth - 2 arrays make exactly the limit, so this
  // request and the last refused one lie one level apart.
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->json()["id"], 7) << at_limit->body;
  auto after = raw_request(port, "POST", "/mcp", ping(9).dump(), auth);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->json()["id"], 9);
}

TEST_F(EndpointTest, BodyLimitIsExactAndThe413ReachesTheClient) {
  std::uint16_t port = start_studio();
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token()}};
  std::string body = ping(3).dump();
  // Blanks after a JSON value are allowed, so the padded body is still a valid ping and is exactly
  // kMcpBodyLimit bytes long.
  body.resize(kMcpBodyLimit, ' ');
  auto fits = raw_request(port, "POST", "/mcp", body, auth);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(fits->json()["id"], 3);
  // One more byte is the only change, so the 413 below comes from the size and nothing else.
  body.push_back(' ');
  auto big = raw_request(port, "POST", "/mcp", body, auth);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(big->headers["content-type"], "text/plain; charset=utf-8");
  // The same oversized body on another path gives 404, so the path is checked before the size.
  auto elsewhere = raw_request(port, "POST", "/other", body, auth);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404);
  // Even with agent access off the size is refused first.
  st_->enabled.store(false);
  // The answer has to arrive although the body is four times the limit. A server that closes with
  // unread data can cause a TCP reset, which may discard an answer already sent. The request
  // carries no token either, so the size also goes before the token check.
  big = raw_request(port, "POST", "/mcp", std::string(4 * kMcpBodyLimit, ' '), {});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  st_->enabled.store(true);
}

TEST_F(EndpointTest, KeepAliveServesManyRequestsOnOneConnection) {
  std::uint16_t port = start_studio();
  boost::asio::io_context io;
  // Passing this stream to raw_request makes the requests share one connection. The ids begin at
  // 0, so the loop also covers 0 as a valid id.
  boost::beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token()}};
  for (int i = 0; i < 5; ++i) {
    auto a = raw_request(port, "POST", "/mcp", ping(i).dump(), auth, &stream);
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->json()["id"], i);
    // A refusal leaves the connection usable too.
    auto refused = raw_request(port, "POST", "/mcp", ping(i).dump(), {}, &stream);
    ASSERT_TRUE(refused) << i;
    EXPECT_EQ(refused->status, 401);
  }
  // Nothing moves clock_ in this test, so the confirmation does not age and the five pings add no
  // question to the server.
  EXPECT_EQ(me_calls(), 1) << "one confirmation serves the requests within 45 s";
}

TEST_F(EndpointTest, SessionChangesStopAndRestartTheHost) {
  std::uint16_t first = start_studio();
  std::string first_token = token();

  // A new token for the same server keeps the host.
  sign_in(team_->url(""), "team-token-2");
  // A restart that must not happen cannot be polled for, so the test allows it some time and then
  // compares port and token.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(status()["port"], first);
  EXPECT_EQ(token(), first_token);

  // Another URL for the same server is another account: a new port and token.
  TestHttpServer second_team([this](const TestRequest& r) { return team_answer(r); });
  // Both servers answer through team_answer, so the user is the same and the URL alone makes it
  // another account.
  sign_in(second_team.url(""));
  std::uint16_t second = wait_listening(first);
  EXPECT_NE(second, first);
  EXPECT_NE(token(), first_token);
  EXPECT_TRUE(eventually([&] { return !port_open(first); }));
  // The entry for the first server has to be replaced and not joined by a second one, hence the
  // check for a size of 1.
  EXPECT_TRUE(eventually([&] {
    auto doc = read_discovery_doc(discovery_file());
    return doc.entries.size() == 1 && doc.entries[0].port == second && doc.entries[0].serverUrl == second_team.url("");
  }));

  // Sign-out stops it and withdraws the entry; the file stays.
  sign_in("", "");
  // The status must say so at once, while the closed port and the withdrawn entry may follow a
  // little later and are polled.
  EXPECT_EQ(status()["listening"], false);
  EXPECT_TRUE(eventually([&] { return !port_open(second); }));
  EXPECT_TRUE(eventually([&] { return read_discovery_doc(discovery_file()).entries.empty(); }));
  EXPECT_TRUE(fs::exists(discovery_file()));

  // Signing in again starts it; disabling stops it.
  sign_in(team_->url(""));
  std::uint16_t third = wait_listening();
  enable(false);
  Json s = status();
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["listening"], false);
  EXPECT_TRUE(eventually([&] { return !port_open(third); }));

  std::vector<std::string> stops;
  for (const auto& e : log_ring_snapshot()) {
    // The prefix is 17 characters long, so substr(17) leaves just the reason.
    if (e.message.starts_with("app-mcp stopped: ")) stops.push_back(e.message.substr(17));
  }
  // Only the presence of each reason is checked, not the order or the number of stops.
  auto has = [&](const std::string& r) { return std::find(stops.begin(), stops.end(), r) != stops.end(); };
  EXPECT_TRUE(has("signed-in account changed"));
  EXPECT_TRUE(has("signed out"));
  EXPECT_TRUE(has("disabled from Settings"));
}

TEST_F(EndpointTest, ARefusedSessionAnswersMinus32001AndStopsAgentAccess) {
  std::uint16_t port = start_studio();
  clock_ += 46'000;  // past the cached confirmation
  // The blanks around the body are there to be trimmed: the message below reads HTTP 401 token
  // revoked with single spaces.
  set_me(401, "  token revoked  ");
  // The request that discovers the refusal still gets a JSON-RPC answer with its own id, so the
  // host must not close before that answer is out. The stop is then polled for.
  auto a = rpc(port, ping(9));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json()["error"]["code"], -32001);
  EXPECT_EQ(a->json()["error"]["message"], "session refused: HTTP 401 token revoked");
  EXPECT_EQ(a->json()["id"], 9);
  EXPECT_TRUE(eventually([&] { return status()["listening"] == false; }));
  EXPECT_TRUE(eventually([&] { return !port_open(port); }));
  EXPECT_TRUE(eventually([&] { return read_discovery_doc(discovery_file()).entries.empty(); }));
  bool logged = false;
  // The log line gives the status code only; the text sent by the server goes to the caller and
  // not into this line.
  for (const auto& e : log_ring_snapshot()) logged |= e.message == "app-mcp stopped: server refused the session (HTTP 401)";
  EXPECT_TRUE(logged);
}

TEST_F(EndpointTest, AStartWhoseServerIsUnreachableLogsAndPublishesNothing) {
  sign_in("http://127.0.0.1:9");  // nothing listens on the discard port
  enable();
  // The failure is looked for in the log, since enable does not report it to the caller. Only the
  // prefix is compared because the rest is the network error's text.
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : log_ring_snapshot()) {
      if (e.message.starts_with("app-mcp start failed: server unreachable: ")) return true;
    }
    return false;
  }));
  Json s = status();
  // A failed start does not turn the switch off, so enabled and listening differ here.
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["listening"], false);
  EXPECT_TRUE(read_discovery_doc(discovery_file()).entries.empty());
}

TEST_F(EndpointTest, TwoSessionEventsInQuickSuccessionStartOneHost) {
  enable();
  sign_in(team_->url(""));
  // These two calls come straight after the sign-in, so several starts can be under way at the
  // same time.
  start_app_mcp(app());
  start_app_mcp(app());
  wait_listening();
  // A surplus start gets time to publish a second entry before the entries are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(eventually([&] { return read_discovery_doc(discovery_file()).entries.size() == 1; }));
  int listening = 0;
  for (const auto& e : log_ring_snapshot()) listening += e.message.starts_with("app-mcp listening on 127.0.0.1:");
  // More than one listening line is allowed here. That one host remains is shown by the single
  // entry, whose port must match the status.
  EXPECT_GE(listening, 1);
  EXPECT_EQ(read_discovery_doc(discovery_file()).entries[0].port, status()["port"]);
}

TEST_F(EndpointTest, ChangesWhileAStartWaitsForTheServerAreNotLost) {
  // The 400 ms delay keeps a start waiting long enough for the next command to arrive in the
  // middle of it.
  TestHttpServer slow([this](const TestRequest& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return team_answer(r);
  });
  // Switched off during the start: no host stays behind.
  sign_in(slow.url(""));
  enable();
  enable(false);
  // This is three times the server's delay, so a start that missed the switch-off would have come
  // up by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(status()["listening"], false);
  EXPECT_TRUE(eventually([&] { return read_discovery_doc(discovery_file()).entries.empty(); }));

  // Another account during the start: the host serves the new one.
  enable();
  // The start just begun is still asking the slow server when the session moves to the other one.
  sign_in(team_->url(""));
  std::uint16_t port = wait_listening();
  // Twice the delay lets the slow server's answer come in late; it must not replace the host that
  // already serves the new account.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(status()["port"], port);
  EXPECT_TRUE(eventually([&] {
    auto doc = read_discovery_doc(discovery_file());
    return doc.entries.size() == 1 && doc.entries[0].serverUrl == team_->url("");
  }));
}

TEST_F(EndpointTest, TheMinuteCheckStopsARefusedSessionWithoutAgentTraffic) {
  // The interval is set before the start so that the host runs its check every 100 ms from the
  // beginning.
  st_->recheck_interval = std::chrono::milliseconds(100);
  std::uint16_t port = start_studio();
  set_me(403, "revoked");
  // About four checks fall into this time. They leave the host up although the server would now
  // say 403, because clock_ has not moved and the confirmation still counts as fresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(status()["listening"], true) << "a confirmation younger than 45 s still holds";
  // Now the next check has to ask the server again. No request is sent by the test, so the check
  // alone must find the refusal.
  clock_ += 46'000;
  EXPECT_TRUE(eventually([&] { return status()["listening"] == false; }));
  EXPECT_TRUE(eventually([&] { return !port_open(port); }));
}

TEST_F(EndpointTest, AFloodPastTheDescriptorLimitLeavesTheEndpointServing) {
  std::uint16_t port = start_studio();
  {
    // The object lives only within these braces, so the request further down is made after its
    // destructor has run.
    LoweredDescriptorLimit limit(24);
    // The count guards the test itself: with only a few connections the endpoint would not have
    // been put under pressure.
    EXPECT_GT(flood_connections(port, 300, std::chrono::milliseconds(1000)), 100);
  }
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token()}};
  auto a = raw_request(port, "POST", "/mcp", ping(7).dump(), auth);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json()["id"], 7);
  EXPECT_EQ(status()["listening"], true);
}

TEST_F(EndpointTest, AListenerThatFailsStopsTheHost) {
  std::uint16_t port = start_studio();
  // Break the listening socket under the server: its next accept fails.
  int broken = -1;
  // The test has no handle on the listening socket, so it goes through the descriptor numbers,
  // skipping the standard streams 0 to 2. getsockname fails for numbers that are closed or not
  // sockets, and those are passed over.
  for (int fd = 3; fd < 4096 && broken < 0; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t ol = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    // Accepted connections have the same local port as the listener; SO_ACCEPTCONN tells the
    // listening socket from them.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ol) != 0 || !listening) continue;
    if (ntohs(a.sin_port) == port) broken = fd;
  }
  ASSERT_GE(broken, 0);
  // shutdown leaves the descriptor open and owned by the server. Closing it would free its number,
  // and an unrelated file or socket could then receive it.
  ASSERT_EQ(::shutdown(broken, SHUT_RDWR), 0);
  EXPECT_TRUE(eventually([&] { return status()["listening"] == false; }));
  EXPECT_TRUE(eventually([&] { return read_discovery_doc(discovery_file()).entries.empty(); }));
  // Two lines are expected: an ERROR with the cause, and the usual stop line with its reason.
  bool ended = false, stopped = false;
  for (const auto& e : log_ring_snapshot()) {
    ended |= e.level == "ERROR" && e.message.starts_with("app-mcp listener ended: ");
    stopped |= e.message == "app-mcp stopped: listener ended";
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(stopped);
}

}  // namespace
