/*
 * Runs the HTTP client against small servers on loopback and checks what a caller gets back: the
 * answer, or an error with a kind. A test starts a server, makes a client with a time limit, fills
 * an HttpRequest and sends it. TestHttpServer answers through a handler that sees the parsed
 * request, while RawHttpServer sends fixed bytes and then stays silent, which gives heads and
 * bodies that never finish. The application proxy is a setting outside the client, so the test
 * that sets it also clears it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "http_server.h"
#include "raw_http_server.h"
#include "tovel/core/log.h"
#include "tovel/http/http_client.h"

using namespace tovel;
using namespace tovel::testing_support;

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  TestHttpServer server([](const TestRequest& req) {
    auto r = TestHttpServer::reply(201, std::string(req.method_string()) + " " + std::string(req.target()) + " " +
                                            std::string(req["authorization"]) + " " + req.body());
    r.set("X-Reply", "yes");
    return r;
  });
  auto client = make_http_client(5);
  ASSERT_TRUE(client);
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/v1/notifications?x=1");
  req.body = R"({"a":1})";
  // One call does two jobs: it adds the "Bearer" header that the server echoes, and it makes the
  // token known to the log.
  with_bearer_header(req, "tok-123456789");
  auto resp = client->send(req);
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"(POST /v1/notifications?x=1 Bearer tok-123456789 {"a":1})");
  // The server set "X-Reply", so this finds it only if header lookup ignores case.
  EXPECT_EQ(resp->header("X-REPLY"), "yes");
  // The token is announced to the log's redaction.
  init_logging();
  log_warn("test", "sent tok-123456789");
  // Looks at the newest entry of the ring, so nothing else may log between the warning and this
  // line.
  EXPECT_EQ(log_ring_snapshot().back().message, "sent [REDACTED]");
}

TEST(HttpClient, TheMethodAndTypeAreTheCallersWhateverTheBody) {
  TestHttpServer server([](const TestRequest& req) {
    return TestHttpServer::reply(200, std::string(req.method_string()) + "|" + std::string(req["content-type"]));
  });
  auto client = make_http_client(5);
  HttpRequest get;
  get.url = server.url("/");
  get.body = "q";
  // The empty part after the bar shows that no Content-Type was made up for the body, and the body
  // did not turn the GET into a POST.
  EXPECT_EQ(client->send(get)->body, "GET|");
  HttpRequest post;
  post.method = "POST";
  post.url = server.url("/");
  post.body = "a=1";
  EXPECT_EQ(client->send(post)->body, "POST|");
  post.headers.emplace_back("Content-Type", "application/json");
  EXPECT_EQ(client->send(post)->body, "POST|application/json");
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
  TestHttpServer server([](const TestRequest& req) {
    if (req.target() == "/old") {
      auto r = TestHttpServer::reply(302, "moved page");
      r.set(http::field::location, "/new");
      return r;
    }
    if (req.target() == "/choices") return TestHttpServer::reply(300, "the answer itself");
    return TestHttpServer::reply(200, "arrived");
  });
  auto client = make_http_client(5);
  HttpRequest req;
  req.url = server.url("/old");
  // Following is off by default, and the 302 then comes back as an ordinary answer, not as an
  // error.
  EXPECT_EQ(client->send(req)->status, 302);
  req.follow_redirects = true;
  EXPECT_EQ(client->send(req)->body, "arrived");

  // Streamed, a redirect's own page is not the content, whoever follows it;
  // a 3xx without a Location leads nowhere, so its body is the answer.
  for (bool follow : {false, true}) {
    std::string streamed;
    HttpRequest s;
    s.follow_redirects = follow;
    s.on_body = [&](const char* d, std::size_t n) {
      streamed.append(d, n);
      return true;
    };
    s.url = server.url("/old");
    ASSERT_TRUE(client->send(s));
    EXPECT_EQ(streamed, follow ? "arrived" : "") << follow;
    // The callback appends, so without this the text of "/old" would still stand in front of the
    // next answer.
    streamed.clear();
    s.url = server.url("/choices");
    ASSERT_EQ(client->send(s)->status, 300);
    EXPECT_EQ(streamed, "the answer itself") << follow;
  }
}

TEST(HttpClient, LimitsAndFailuresAreTypedErrors) {
  TestHttpServer server([](const TestRequest& req) {
    // Two and a half seconds is well past the one second this test's client allows.
    if (req.target() == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return TestHttpServer::reply(200, std::string(4096, 'x'));
  });
  auto client = make_http_client(1);
  HttpRequest big;
  big.url = server.url("/big");
  // The answer has 4096 bytes, so it passes the limit of 1000 and the call ends in an error, not
  // in a shortened body.
  big.max_body = 1000;
  EXPECT_EQ(client->send(big).error().kind, HttpError::Kind::TooLarge);

  std::string streamed;
  HttpRequest chunks;
  chunks.url = server.url("/big");
  chunks.on_body = [&](const char* d, std::size_t n) {
    streamed.append(d, n);
    return true;
  };
  ASSERT_TRUE(client->send(chunks));
  EXPECT_EQ(streamed.size(), 4096u);

  HttpRequest slow;
  slow.url = server.url("/slow");
  EXPECT_EQ(client->send(slow).error().kind, HttpError::Kind::Timeout);

  HttpRequest refused;
  // Nothing is expected to listen on port 1, so the connection is refused at once and the kind is
  // Connect, not Timeout.
  refused.url = "http://127.0.0.1:1/";
  EXPECT_EQ(client->send(refused).error().kind, HttpError::Kind::Connect);

  HttpRequest other_scheme;
  other_scheme.url = "file:///etc/passwd";
  EXPECT_FALSE(client->send(other_scheme));
}

TEST(HttpClient, PhaseLimitsTellAMissingHeadFromABodyThatStops) {
  // The overall limit of 30 seconds is far above the phase limits of 1 second, so a timeout here
  // comes from a phase. The servers hold on for 3 seconds, longer than either phase.
  auto client = make_http_client(30);
  client->options().head_timeout_secs = 1;
  client->options().read_timeout_secs = 1;
  RawHttpServer silent("", std::chrono::milliseconds(3000));
  HttpRequest req;
  req.url = silent.url();
  auto no_head = client->send(req);
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().kind, HttpError::Kind::Timeout);
  EXPECT_FALSE(no_head.error().in_body);

  // The head is complete and promises 10 bytes, but only the 5 of "abcde" follow. The client is
  // therefore already reading the body when time runs out, and in_body is true.
  RawHttpServer stalls("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcde", std::chrono::milliseconds(3000));
  req.url = stalls.url();
  auto stopped = client->send(req);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpError::Kind::Timeout);
  EXPECT_TRUE(stopped.error().in_body) << stopped.error().text;

  // A request whose header would break its lines never leaves.
  RawHttpServer server;
  req.url = server.url();
  req.headers = {{"X-A", "1\r\nX-B: 2"}};
  EXPECT_FALSE(client->send(req));
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, TheApplicationProxyIsBypassedForLoopback) {
  TestHttpServer server([](const TestRequest&) { return TestHttpServer::reply(200, "direct"); });
  // A proxy that does not exist: loopback targets must not go through it.
  set_app_proxy("socks5h://127.0.0.1:1");
  // The client takes the proxy over when it is made, so the setting has to come first.
  auto client = make_http_client(5);
  EXPECT_EQ(client->options().proxy, "socks5h://127.0.0.1:1");
  HttpRequest req;
  req.url = server.url("/");
  EXPECT_EQ(client->send(req)->body, "direct");
  req.url = "http://studio.example/";
  EXPECT_FALSE(client->send(req)) << "other hosts go through the (dead) proxy";
  // Cleared again so that clients made by later tests in this process do not inherit the dead
  // proxy.
  set_app_proxy(std::nullopt);
  EXPECT_FALSE(make_http_client(5)->options().proxy);
}
