// Webhooks at a loopback relay and the BookStack proxy against a loopback
// team server: the requests sent, the token's life in the key store, the
// answers and refusals.
#include <mutex>

#include "chip_fixture.h"
#include "http_server.h"

using namespace tovel;
using namespace tovel::testing_support;

namespace {

// Owned copies of what one request carried, since the test reads them after the handler has
// finished with the request.
struct Seen {
  std::string method, target, auth, type, body;
};

// Runs the real commands against a server on the loopback interface that records requests and
// replies with whatever answer currently holds. The chips differ in what they may do: hooky has
// both grants, company keeps its storage on the company server, and plain has no grants.
class Relay : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    install_chip(dir, "hooky", {"webhooks", "bookstack"});
    install_chip(dir, "company", {"webhooks"}, {{"storage", {{"server", "company"}}}});
    install_chip(dir, "plain", Json::array());
    h = std::make_unique<Harness>(std::vector<std::string>{"hooky"});
  }
  void TearDown() override {
    h.reset();
    DataDirTest::TearDown();
  }
  // Puts a session straight into the application's state, replacing an earlier one, so no login
  // request reaches the server and upsets the counts.
  void sign_in(const std::string& url) {
    std::lock_guard l(*h->app.state->server_session_mu);
    *h->app.state->server_session = ServerSession{url, "sess-token"};
  }
  // Returns a copy made under the lock; at least one request must have arrived before.
  Seen last() {
    std::lock_guard l(mu);
    return seen.back();
  }
  // Looks into the key store directly, under the chip's own service name. A failed read and a
  // missing token both come back as nullopt.
  std::optional<std::string> stored(const std::string& plugin, const std::string& name) {
    auto v = h->keys->read("com.tovel.desktop/plugin/" + plugin, "webhook:" + name);
    return v ? *v : std::nullopt;
  }
  std::unique_ptr<Harness> h;
  std::mutex mu;
  // Guarded by mu, because the server adds to it while the test reads it.
  std::vector<Seen> seen;
  // What the server answers next, by path prefix.
  std::function<TestResponse(const TestRequest&)> answer = [](const TestRequest&) {
    return TestHttpServer::reply(200, "{}", "application/json");
  };
  // Declared last so that it is built after, and destroyed before, the members its handler uses.
  // The lock covers the recording but not answer, so a test should replace answer only between
  // calls.
  TestHttpServer server{[this](const TestRequest& r) {
    {
      std::lock_guard l(mu);
      seen.push_back({std::string(r.method_string()), std::string(r.target()), std::string(r[http::field::authorization]),
                      std::string(r[http::field::content_type]), r.body()});
    }
    return answer(r);
  }};
};

// The JSON form of a refusal; retryable is true where the user can put it right and try again,
// such as by signing in.
Json err(const char* code, const std::string& message, bool retryable = false) {
  return Json{{"code", code}, {"message", message}, {"retryable", retryable}};
}

}  // namespace

TEST_F(Relay, RegisterListRevoke) {
  sign_in(server.url("/"));  // a trailing "/" is dropped before paths are added
  auto reg = h->call("caps_webhooks_register", {{"pluginId", "hooky"}, {"name", "orders"}});
  ASSERT_TRUE(reg->ok) << reg->value.dump();
  auto sent = last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/hooks/register");
  EXPECT_EQ(sent.auth, "Bearer sess-token");
  EXPECT_EQ(sent.type, "application/json");
  auto body = Json::parse(sent.body);
  // The relay answered "{}", so the token is made by the application itself: 64 lower-case hex
  // digits, that is 32 bytes.
  std::string token = reg->value["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(body, (Json{{"pluginId", "hooky"}, {"name", "orders"}, {"token", token}}));
  // The hook's address ends in the token, so the relay's reply is not needed to build it.
  EXPECT_EQ(reg->value.dump(), Json({{"name", "orders"}, {"url", server.url("/v1/hooks/hooky/") + token}, {"token", token}}).dump());
  EXPECT_EQ(stored("hooky", "orders"), token);

  // Four items to test the clean-up: one with a token in the key store, one whose name is a
  // number, and two whose createdAt is not an integer.
  answer = [](const TestRequest&) {
    return TestHttpServer::reply(
        200, R"({"items":[{"name":"orders","createdAt":5},{"name":7},{"name":"other","createdAt":1.5},{"name":"t","createdAt":"x"}]})",
        "application/json");
  };
  auto list = h->call("caps_webhooks_list", {{"pluginId", "hooky"}});
  ASSERT_TRUE(list->ok) << list->value.dump();
  EXPECT_EQ(last().target, "/v1/hooks?pluginId=hooky");
  EXPECT_EQ(last().method, "GET");
  // The item with the numeric name is dropped, and a bad createdAt becomes 0. Only "orders" has a
  // url, because building one needs the stored token, and the relay does not send it back.
  EXPECT_EQ(list->value.dump(),
            Json::array({{{"name", "orders"}, {"url", reg->value["url"]}, {"createdAt", 5}},
                         {{"name", "other"}, {"createdAt", 0}},
                         {{"name", "t"}, {"createdAt", 0}}})
                .dump());

  // A relay that refuses the revoke keeps the hook, so the token stays to try again.
  answer = [](const TestRequest&) { return TestHttpServer::reply(404, "no"); };
  EXPECT_EQ(h->call("caps_webhooks_revoke", {{"pluginId", "hooky"}, {"name", "orders"}})->value,
            err("internal", "webhook revoke failed (404 Not Found)"));
  EXPECT_EQ(Json::parse(last().body), (Json{{"pluginId", "hooky"}, {"name", "orders"}}));
  EXPECT_EQ(last().target, "/v1/hooks/revoke");
  EXPECT_EQ(stored("hooky", "orders"), token);
  answer = [](const TestRequest&) { return TestHttpServer::reply(200, ""); };
  // Success has no content, so the answer is null, and only now does the token leave the key
  // store.
  EXPECT_TRUE(h->call("caps_webhooks_revoke", {{"pluginId", "hooky"}, {"name", "orders"}})->value.is_null());
  EXPECT_EQ(stored("hooky", "orders"), std::nullopt);
}

TEST_F(Relay, RegisterFailuresLeaveNoToken) {
  sign_in(server.url(""));
  answer = [](const TestRequest&) { return TestHttpServer::reply(409, "taken"); };
  // The relay's own text is added after the status here, which the revoke message does not do.
  EXPECT_EQ(h->call("caps_webhooks_register", {{"pluginId", "hooky"}, {"name", "a"}})->value,
            err("internal", "webhook register failed (409 Conflict): taken"));
  EXPECT_EQ(stored("hooky", "a"), std::nullopt);
  // Items that are not an array give an empty list, while a body that is no JSON at all is an
  // error.
  answer = [](const TestRequest&) { return TestHttpServer::reply(200, R"({"items":{"name":"a"}})"); };
  EXPECT_EQ(h->call("caps_webhooks_list", {{"pluginId", "hooky"}})->value, Json::array());
  answer = [](const TestRequest&) { return TestHttpServer::reply(200, "not json"); };
  EXPECT_EQ(h->call("caps_webhooks_list", {{"pluginId", "hooky"}})->value["message"].get<std::string>().rfind("webhook list json: ", 0), 0u);

  // Replaces the session, so the request fails at the connection and not by a status; no token may
  // remain in this case either.
  sign_in("http://127.0.0.1:1");  // nothing listens
  auto down = h->call("caps_webhooks_register", {{"pluginId", "hooky"}, {"name", "a"}})->value;
  EXPECT_EQ(down["message"].get<std::string>().rfind("webhook register: ", 0), 0u) << down.dump();
  EXPECT_EQ(stored("hooky", "a"), std::nullopt);
}

TEST_F(Relay, NamesAndSessions) {
  // Names are tested before anything else, and only at registration.
  for (std::string bad : {std::string(129, 'a'), std::string("a b"), std::string(".")}) {
    // These calls run without a session and still get the name error, which shows the order of the
    // checks. The length 129 is one past the limit.
    EXPECT_EQ(h->call("caps_webhooks_register", {{"pluginId", "hooky"}, {"name", bad}})->value,
              err("invalidArgument", "invalid webhook name (1..=128 of [A-Za-z0-9._-])"));
  }
  const Json no_session = err("invalidState", "not signed in to a team server", true);
  EXPECT_EQ(h->call("caps_webhooks_register", {{"pluginId", "hooky"}, {"name", "a"}})->value, no_session);
  EXPECT_EQ(h->call("caps_webhooks_list", {{"pluginId", "hooky"}})->value, no_session);
  // The name "a b" would be refused at registration; here the missing session is what is reported.
  EXPECT_EQ(h->call("caps_webhooks_revoke", {{"pluginId", "hooky"}, {"name", "a b"}})->value, no_session);
  // The grant is checked before the session, since no session exists here either.
  EXPECT_EQ(h->call("caps_webhooks_list", {{"pluginId", "plain"}})->value["code"], "permissionDenied");
  EXPECT_EQ(server.requests(), 0);

  // Only a company chip falls back to the storage session.
  {
    std::lock_guard l(*h->app.state->storage_session_mu);
    *h->app.state->storage_session = ServerSession{server.url(""), "storage-token"};
  }
  // The storage session is set, but hooky does not declare company storage and still counts as not
  // signed in.
  EXPECT_EQ(h->call("caps_webhooks_list", {{"pluginId", "hooky"}})->value, no_session);
  answer = [](const TestRequest&) { return TestHttpServer::reply(200, R"({"items":[]})"); };
  EXPECT_EQ(h->call("caps_webhooks_list", {{"pluginId", "company"}})->value, Json::array());
  EXPECT_EQ(last().auth, "Bearer storage-token");
}

TEST_F(Relay, BookstackReachesItsRoutesOnly) {
  // The path is checked before the session is looked for.
  const char* refused[] = {"",          "/status",        "../v1/admin",      "pages/../../x", "a//b",
                           "image?url=http://evil", "%2e%2e/admin", "%2E%2e%2Fadmin", "pages/%2e%2e",
                           ".%2e/x",    "pages%2f..%2fx", "pages%2Fx",        "a%5c..%5cb"};
  // Both plain and percent-encoded forms are refused, in upper and lower case. An encoded slash is
  // enough on its own, as "pages%2Fx" has no dots in it.
  for (const char* p : refused) {
    EXPECT_EQ(h->call("caps_bookstack_request", {{"pluginId", "hooky"}, {"req", {{"path", p}}}})->value,
              err("invalidArgument", "invalid bookstack path"))
        << p;
  }
  // A valid path gets past the path check and then fails for want of a session.
  EXPECT_EQ(h->call("caps_bookstack_request", {{"pluginId", "hooky"}, {"req", {{"path", "status"}}}})->value,
            err("invalidState", "not signed in to a team server", true));
  // The method is turned to upper case before it is tested, as the message shows, and this too
  // happens before the session is looked for.
  EXPECT_EQ(h->call("caps_bookstack_request", {{"pluginId", "hooky"}, {"req", {{"method", "patch"}, {"path", "s"}}}})->value,
            err("invalidArgument", "unsupported method PATCH"));
  EXPECT_EQ(h->call("caps_bookstack_request", {{"pluginId", "hooky"}, {"req", {{"method", ""}, {"path", "s"}}}})->value,
            err("invalidArgument", "unsupported method "));
  EXPECT_EQ(h->call("caps_bookstack_request", {{"pluginId", "hooky"}, {"req", {{"method", 5}}}})->value["message"]
                .get<std::string>()
                .rfind("bad bookstack request: ", 0),
            0u);
  // None of the refusals above may have sent a request.
  EXPECT_EQ(server.requests(), 0);

  sign_in(server.url("/"));
  answer = [](const TestRequest&) { return TestHttpServer::reply(200, R"({"ok":true})", "application/json"); };
  auto ok = h->call("caps_bookstack_request", {{"pluginId", "hooky"}, {"req", {{"path", "status"}}}});
  EXPECT_EQ(ok->value.dump(), R"({"status":200,"body":{"ok":true}})");
  // GET is the default method, and a request without a body carries no content type.
  EXPECT_EQ(last().method, "GET");
  EXPECT_EQ(last().target, "/v1/bookstack/status");
  EXPECT_EQ(last().auth, "Bearer sess-token");
  EXPECT_EQ(last().type, "");

  // An encoded address in the query is passed on as it is.
  h->call("caps_bookstack_request",
          {{"pluginId", "hooky"}, {"req", {{"method", "delete"}, {"path", "image?url=https%3A%2F%2Fwiki%2Fa.png"}, {"body", nullptr}}}});
  EXPECT_EQ(last().method, "DELETE");
  EXPECT_EQ(last().target, "/v1/bookstack/image?url=https%3A%2F%2Fwiki%2Fa.png");
  // A null body counts as no body and is not sent as the text "null".
  EXPECT_EQ(last().body, "");
  h->call("caps_bookstack_request", {{"pluginId", "hooky"}, {"req", {{"path", "api/books"}, {"body", {{"name", "B"}}}}}});
  // Giving a body is what sets the content type; it is sent as compact JSON.
  EXPECT_EQ(last().type, "application/json");
  EXPECT_EQ(last().body, R"({"name":"B"})");

  struct Reply {
    unsigned status;
    std::string body;
    Json expected;
  };
  // An error status from the server is a successful call whose status is handed on to the chip. A
  // body that is empty or no JSON becomes null, while a JSON error body is kept.
  const Reply replies[] = {{404, "<html>nope</html>", nullptr}, {204, "", nullptr}, {401, R"({"error":"bad token"})", {{"error", "bad token"}}}};
  for (const auto& r : replies) {
    // Captures r by reference, so this answer is valid only during the current step of the loop.
    answer = [&](const TestRequest&) { return TestHttpServer::reply(r.status, r.body); };
    auto got = h->call("caps_bookstack_request", {{"pluginId", "hooky"}, {"req", {{"path", "pages/3"}}}});
    ASSERT_TRUE(got->ok) << got->value.dump();
    EXPECT_EQ(got->value, (Json{{"status", r.status}, {"body", r.expected}}));
  }
}
