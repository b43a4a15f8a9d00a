// The local gateway with real clients: raw sockets for the byte-exact
// answers, curl for both fronts, and the Linux peer check.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "net_peers.h"
#include "support/connection_flood.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

using namespace tovel::net;
using namespace tovel::net::testing;
using tovel::testing_support::TestHttpServer;
using namespace std::chrono_literals;

namespace {

// Runs a gateway on a free loopback port. A test calls start first; until then shared is null and
// port is 0. Afterwards it talks to the port as a client would and uses shared to change the
// gateway's settings and to read its counters.
struct GatewayFixture : ::testing::Test {
  TestRuntime rt;
  std::shared_ptr<GatewayShared> shared;
  std::uint16_t port = 0;
  void start(std::shared_ptr<PeerCheck> check = std::make_shared<AllowAll>(),
             std::vector<std::string> ranges = {"10.0.0.0/8"}, std::optional<std::string> server = std::nullopt) {
    auto acceptor = loopback_any_port(rt.io);
    ASSERT_TRUE(acceptor);
    auto r = gateway_serve(std::move(*acceptor), *parse_address_ranges(ranges, server), std::move(check));
    shared = r.first;
    port = r.second;
  }
  // A SOCKS5 request: version 5, connect, a reserved zero, address type 1 for IPv4, then the port
  // with its high byte first. Port 80 gives 0, 80.
  std::string socks_connect_ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t p) {
    return bytes({5, 1, 0, 1, a, b, c, d, p >> 8, p & 0xFF});
  }
  // Waits until the counter reaches n (the gateway counts after closing).
  std::uint64_t rejected_after(std::uint64_t n) {
    // Waits at most 200 * 10 ms, about two seconds, and returns the count as it stands, so a count
    // that falls short or goes past n shows up in the caller's comparison.
    for (int i = 0; i < 200 && shared->rejected.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return shared->rejected.load();
  }
};

const std::string kReplyOk = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

// Answers every request with "hello".
TestHttpServer hello_server() {
  return TestHttpServer([](const auto&) { return TestHttpServer::reply(200, "hello"); });
}

}  // namespace

TEST_F(GatewayFixture, SocksRefusalsGetTheirExactRepliesAndAreCounted) {
  start();
  // Clients that offer no usable method get 0xFF. A good greeting is answered with 5, 0 first, and
  // only then does the request fail: 7 for a command other than connect, 8 for an unknown address
  // type. Greeting and request arrive in one send, so bytes past the greeting must not be lost.
  // Input that fits neither front gets no answer.
  struct Case {
    std::string send, reply;
  } cases[] = {
      {bytes({5, 1, 2}), bytes({5, 0xFF})},
      {bytes({5, 0}), bytes({5, 0xFF})},
      {bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {bytes({5, 1, 0, 5, 1, 0, 5}), bytes({5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
      {bytes({5, 1, 0, 4, 1, 0, 1}), bytes({5, 0})},  // bad request version: no reply
      {"X", ""},
  };
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    RawClient cl(port);
    cl.send(c.send);
    EXPECT_EQ(cl.read_all(), c.reply);
    // The counter must rise by exactly one per client, so each case is checked before the next
    // connects.
    EXPECT_EQ(rejected_after(++n), n);
  }
  // Hanging up without a byte counts as a refusal, unlike staying silent until the time limit.
  RawClient closes_at_once(port);
  closes_at_once.close();
  EXPECT_EQ(rejected_after(++n), n);
}

TEST_F(GatewayFixture, AnswersTheProbeHostItselfOnAnyPort) {
  start();
  RawClient cl(port);
  // Upper case shows that the name is matched without regard to case.
  std::string host = "GATEWAY-PROBE.TOVEL.INVALID";
  // Address type 3 carries a name with its length in front, here 27, and then port 1, where no
  // real server is needed.
  std::string req = bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(host.size())}) + host + bytes({0, 1});
  cl.send(req);
  EXPECT_EQ(cl.read(2 + 10), bytes({5, 0}) + kReplyOk);
  cl.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = cl.read_all();
  // Reading to the end shows that the gateway closes after its answer, and the size fixes the
  // headers not compared below.
  EXPECT_EQ(answer.size(), 103u);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204 No Content\r\n"));
  EXPECT_EQ(shared->rejected.load(), 0u);
}

TEST_F(GatewayFixture, StudioDestinationWithoutTunnelFailsNotConnected) {
  start();
  shared->tunnel_wanted = true;
  RawClient cl(port);
  cl.send(bytes({5, 1, 0}) + socks_connect_ipv4(10, 20, 0, 7, 80));
  EXPECT_EQ(cl.read_all(), bytes({5, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(shared->rejected.load(), 0u);
}

TEST_F(GatewayFixture, CurlReachesServersThroughTheSocksFront) {
  start();
  auto server = hello_server();
  // With --socks5-hostname curl passes the name on unresolved, so the gateway has to look up
  // localhost itself.
  auto r = run_program({"curl", "-s", "--max-time", "10", "--socks5-hostname", "127.0.0.1:" + std::to_string(port),
                        "http://localhost:" + std::to_string(server.port()) + "/"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hello");
}

TEST_F(GatewayFixture, ConnectFrontNeedsTheTokenHostAndPort) {
  auto server = hello_server();
  start();
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  // The -p option makes curl use CONNECT even for plain http. The output is the proxy's status and
  // then the server's, so "403 000" means that no request got past the gateway.
  auto curl = [&](const std::string& header, const std::string& url) {
    return run_program({"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_connect} %{http_code}", "-p",
                        "-x", "http://127.0.0.1:" + std::to_string(port), "--proxy-header", header, url});
  };
  const std::string url = "http://" + target + "/";
  EXPECT_EQ(curl("x-tovel-relay: tok", url).out, "403 000");  // no relay target yet
  // From here on a client must match all three parts: token, host and port.
  shared->set_relay_target(RelayTarget{"tok-1234567890", "127.0.0.1", server.port()});
  // The header's name ignores case but the token doesn't, and a token one character short is
  // refused as well.
  EXPECT_EQ(curl("X-Tovel-RELAY: tok-1234567890", url).out, "200 200");
  EXPECT_EQ(curl("x-tovel-relay: TOK-1234567890", url).out, "403 000");
  EXPECT_EQ(curl("x-tovel-relay: tok-123456789", url).out, "403 000");
  EXPECT_EQ(curl("x-other: tok-1234567890", url).out, "403 000");
  EXPECT_EQ(curl("x-tovel-relay: tok-1234567890", "http://127.0.0.1:1/").out, "403 000");
  EXPECT_EQ(curl("x-tovel-relay: tok-1234567890", "http://localhost:" + std::to_string(server.port()) + "/").out,
            "403 000");
  // Of the seven calls above only the one that got 200 is not counted.
  EXPECT_EQ(rejected_after(6), 6u);

  RawClient exact(port);
  exact.send("CONNECT other:1 HTTP/1.1\r\nx-tovel-relay: tok-1234567890\r\n\r\n");
  EXPECT_EQ(exact.read_all(), "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");

  RawClient oversized(port);
  // The headers pass 9000 bytes without the blank line that ends them. The gateway gives up and
  // closes without an answer, yet counts the client: 6 and the two raw ones make 8.
  oversized.send("CONNECT " + target + " HTTP/1.1\r\n" + std::string(9000, 'a'));
  EXPECT_EQ(oversized.read_all(), "");
  EXPECT_EQ(rejected_after(8), 8u);
}

TEST_F(GatewayFixture, ConnectFailureTextHasTheErrorAsOneLine) {
  start();
  // Token, host and port all match, so the request passes the access check and fails only at the
  // name lookup; names under .invalid never resolve.
  shared->set_relay_target(RelayTarget{"tok-1234567890", "no-such-host.invalid", 80});
  RawClient cl(port);
  cl.send("CONNECT no-such-host.invalid:80 HTTP/1.1\r\nx-tovel-relay: tok-1234567890\r\n\r\n");
  std::string answer = cl.read_all();
  auto body_at = answer.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos) << answer;
  std::string body = answer.substr(body_at + 4);
  // The announced length is checked against the body that really came, since the error text after
  // the host name depends on the system.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"))
      << answer;
  EXPECT_TRUE(body.starts_with("connection failed: no-such-host.invalid: ")) << body;
  EXPECT_EQ(body.find('\n'), std::string::npos);
  EXPECT_EQ(shared->rejected.load(), 0u);
}

TEST_F(GatewayFixture, SilentClientIsClosedAfterFiveSecondsUncounted) {
  start();
  // The client's own limit of 9000 ms is longer than the gateway's five seconds, so it is the
  // gateway that ends the wait.
  RawClient cl(port, 9000);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(cl.closed_by_peer());
  // The clock starts only after the connection is made, when the gateway may already be counting,
  // so half a second of slack is left.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
  EXPECT_EQ(shared->rejected.load(), 0u);
}

TEST_F(GatewayFixture, StudioRelaysEndWhenTheWayIntoTheStudioChanges) {
  EchoServer echo;
  start();
  shared->tunnel_wanted = true;
  // This dialer takes the tunnel's place and leads to the echo server, so nothing has to exist at
  // 10.1.2.3.
  shared->set_tunnel_dialer(std::make_shared<LoopbackDialer>(echo.port()));
  RawClient cl(port);
  cl.send(bytes({5, 1, 0}) + socks_connect_ipv4(10, 1, 2, 3, 9));
  EXPECT_EQ(cl.read(12), bytes({5, 0}) + kReplyOk);
  cl.send("ping");
  EXPECT_EQ(cl.read(4), "ping");
  // Taking the dialer away must end a relay that is already running, without the client sending
  // anything more.
  shared->set_tunnel_dialer(nullptr);
  EXPECT_TRUE(cl.closed_by_peer());

  // An outside destination is never watched.
  RawClient direct(port);
  direct.send(bytes({5, 1, 0}) + socks_connect_ipv4(127, 0, 0, 1, echo.port()));
  EXPECT_EQ(direct.read(12), bytes({5, 0}) + kReplyOk);
  shared->bump_generation();
  direct.send("pong");
  EXPECT_EQ(direct.read(4), "pong");
}

// Megabytes both ways at once (past the small first reads, so the bulk
// path carries them) arrive whole and in order, and the end of the client's
// stream reaches the server, whose answer and end come back: the echo server
// only closes after it has read to the end.
TEST_F(GatewayFixture, BulkStreamsCrossBothFrontsWholeAndTheirEndsPassOn) {
  EchoServer echo;
  start();
  shared->set_relay_target(RelayTarget{"tok", "127.0.0.1", echo.port()});
  std::string data(std::size_t{6} << 20, '\0');
  // The first term repeats every 256 bytes; the second shifts the pattern by one every 4099 bytes.
  // Blocks that are lost, repeated or swapped therefore don't line up with the original.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  const std::string socks = bytes({5, 1, 0}) + socks_connect_ipv4(127, 0, 0, 1, echo.port());
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nx-tovel-relay: tok\r\n\r\n";
  for (const auto& [opening, answer] : {std::pair{socks, bytes({5, 0}) + kReplyOk},
                                        std::pair{connect, std::string("HTTP/1.1 200 Connection established\r\n\r\n")}}) {
    RawClient cl(port, 3000);
    cl.send(opening);
    // Exactly the length of the answer is read, so that the first echoed bytes stay in the stream
    // for the comparison.
    ASSERT_EQ(cl.read(answer.size()), answer);
    // Writing needs its own thread: the echo comes back while data is still going out, and if
    // nobody read it, the buffers both ways could fill and stop both sides.
    std::thread writer([&] {
      cl.send(data);
      // Only the sending side ends here; the client must still be able to receive the rest of the
      // echo.
      cl.end_sending();
    });
    const std::string back = cl.read_all();
    writer.join();
    EXPECT_EQ(back.size(), data.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes.
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(cl.closed_by_peer());  // the end itself, not the time limit
  }
  EXPECT_EQ(shared->rejected.load(), 0u);
}

TEST_F(GatewayFixture, OwnProcessPeerCheckRefusesOtherProgramsAndNamesThem) {
  auto server = hello_server();
  start(make_own_process_peer_check(""));
  // The callback hands over the process id of curl, which is compared below with the one the
  // gateway recorded.
  pid_t curl_pid = 0;
  auto r = run_program({"curl", "-s", "--max-time", "10", "--socks5-hostname", "127.0.0.1:" + std::to_string(port),
                        "http://localhost:" + std::to_string(server.port()) + "/"},
                       [&](pid_t p) { curl_pid = p; });
  EXPECT_NE(r.status, 0);
  // The exit status alone could have other causes; an untouched server shows that nothing was
  // passed on.
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(shared->last_rejected_pid.load(), static_cast<std::uint32_t>(curl_pid));

  // Not a byte of answer for another program, not even the method choice.
  auto raw = run_program({"python3", "-c",
                          "import socket,sys\n"
                          "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
                          "s.sendall(b'\\x05\\x01\\x00')\n"
                          "try:\n print(repr(s.recv(16)))\n"
                          "except ConnectionResetError:\n print('reset')",
                          std::to_string(port)});
  // Closing a socket with unread input can reach the client as a reset instead of a plain end.
  // Both mean that no byte was sent.
  EXPECT_TRUE(raw.out == "b''\n" || raw.out == "reset\n") << raw.out;
  EXPECT_GE(shared->rejected.load(), 2u);

  // This process itself is the application: allowed.
  RawClient own(port);
  own.send(bytes({5, 1, 0}) + socks_connect_ipv4(127, 0, 0, 1, server.port()));
  EXPECT_EQ(own.read(12), bytes({5, 0}) + kReplyOk);
}

// WebKit's helpers are this process's children with WebKit's executables:
// a copy of curl in the folder given as WebKit's stands in for one. A helper
// is allowed on every connection (those after the first find it among the
// helpers seen before), another run of it as well, this process still is
// right after them, and a program that is no helper stays refused.
TEST_F(GatewayFixture, OwnProcessPeerCheckAllowsWebKitHelpersOnEveryConnection) {
  auto server = hello_server();
  tovel::testing::TempDir dir;
  const auto helper = dir / "WebKitCurl";
  std::error_code ec;
  std::filesystem::copy_file("/usr/bin/curl", helper, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The copy must be executable by its owner to be started as a program.
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  start(make_own_process_peer_check(dir.path().string()));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  // The second run is a new process with the same executable, so an answer remembered for the
  // first process can't be all that lets it in.
  for (int run = 0; run < 2; ++run) {
    // "Connection: close" stops curl from reusing a connection, so three addresses make three
    // connections through the gateway: 2 runs * 3 = 6 requests.
    auto r = run_program({helper.string(), "-s", "--max-time", "10", "-H", "Connection: close", "--socks5", proxy, url,
                          url, url});
    EXPECT_EQ(r.status, 0) << "run " << run;
    EXPECT_EQ(r.out, "hellohellohello") << "run " << run;
  }
  EXPECT_EQ(server.requests(), 6);
  EXPECT_EQ(shared->rejected.load(), 0u);

  // This process, right after a helper.
  RawClient own(port);
  own.send(bytes({5, 1, 0}) + socks_connect_ipv4(127, 0, 0, 1, server.port()));
  EXPECT_EQ(own.read(12), bytes({5, 0}) + kReplyOk);

  // This curl is started by the same process as the helper, but its executable is not in the given
  // folder. Being a child is not enough, even right after real helpers were let in.
  pid_t curl_pid = 0;
  auto other = run_program({"curl", "-s", "--max-time", "10", "--socks5", proxy, url}, [&](pid_t p) { curl_pid = p; });
  EXPECT_NE(other.status, 0);
  EXPECT_EQ(server.requests(), 6);
  EXPECT_EQ(shared->last_rejected_pid.load(), static_cast<std::uint32_t>(curl_pid));
}

TEST_F(GatewayFixture, AFloodPastTheDescriptorLimitLeavesTheGatewayServing) {
  auto server = hello_server();
  start();
  {
    // The gateway runs out of descriptors while the flood's connections wait.
    tovel::testing_support::LoweredDescriptorLimit limit(24);
    // Not all 300 attempts have to succeed; more than 100 is already far beyond the 24
    // descriptors. The limit object lives only in this block, so it is gone before curl is
    // started.
    EXPECT_GT(tovel::testing_support::flood_connections(port, 300, 1000ms), 100);
  }
  auto r = run_program({"curl", "-s", "--max-time", "20", "--socks5-hostname", "127.0.0.1:" + std::to_string(port),
                        "http://localhost:" + std::to_string(server.port()) + "/"});
  // A fresh client gets its answer, so running out of descriptors must not have ended the
  // accepting of connections.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hello");
}
