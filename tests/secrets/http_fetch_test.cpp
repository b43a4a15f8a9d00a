/*
 * Checks chips' HTTP requests, the upkeep of their OAuth tokens and downloads into the blob pool,
 * mostly against servers on the local machine. Apart from the table of extensions, the tests build
 * a Fixture, whose grants decide what a chip may do and whose in-memory key store holds its
 * secrets and token bundles, and then call the library functions directly. The servers choose
 * their answers by request and count or record what reaches them, which shows whether a refusal
 * came before anything was sent. Secrets written by hand must use the service name the calls read:
 * "com.tovel.desktop/plugin/" and the chip's id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "http_server.h"
#include "raw_http_server.h"
#include "tovel/caps/fetch_to_blob.h"
#include "tovel/caps/http_fetch.h"
#include <filesystem>
#include <tuple>
namespace fs = std::filesystem;
#include "tovel/core/time.h"
#include "tovel/keystore/key_store.h"

using namespace tovel;
using namespace tovel::caps;
using namespace tovel::testing_support;

namespace {

// Holds the grants in a map that tests fill directly. An unknown chip gives nullopt, which is
// different from a known chip with an empty set.
class Grants : public GrantSource {
 public:
  std::map<std::string, std::set<std::string>> chips;
  std::optional<std::set<std::string>> usable_plugin_grants(std::string_view id) const override {
    auto it = chips.find(std::string(id));
    if (it == chips.end()) return std::nullopt;
    return it->second;
  }
};

struct Fixture {
  Grants grants;
  std::shared_ptr<KeyStore> keys = make_memory_key_store();
  // kc is built from *keys, and members are initialised in the order they are declared, so keys
  // has to stay above it.
  PluginKeychain kc{*keys, "com.tovel.desktop/"};
};

}  // namespace

TEST(HttpFetch, RequestAndReplyShapes) {
  TestHttpServer server([](const TestRequest& req) {
    if (req.target() == "/json") return TestHttpServer::reply(200, R"({"b":1,"a":[true]})", "application/json");
    if (req.target() == "/missing") return TestHttpServer::reply(404, "nope");
    // Echoes what arrived, separated by bars, so that one string comparison covers the method,
    // both headers and the body. The final \xFF is not valid UTF-8 and tests how such bytes are
    // decoded.
    auto r = TestHttpServer::reply(200, std::string(req.method_string()) + "|" + std::string(req["x-one"]) + "|" +
                                            std::string(req["authorization"]) + "|" + req.body() + "|\xFF");
    // insert keeps both Set-Cookie lines, where set would replace the first. The reply object has
    // room for one value per name, and the last one wins.
    r.insert("Set-Cookie", "a=1");
    r.insert("Set-Cookie", "b=2");
    // The value holds bytes outside ASCII, and the header is expected to be left out of the reply
    // rather than altered.
    r.set("X-Odd", "caf\xC3\xA9");
    return r;
  });
  Fixture f;
  f.grants.chips["chip.a"] = {"http:127.0.0.1", "secrets"};
  (void)f.keys->write("com.tovel.desktop/plugin/chip.a", "api", "user:pass");

  auto r = http_fetch(f.grants, f.kc, "chip.a",
                      {{"url", server.url("/echo")}, {"method", "patch"}, {"headers", {{"X-One", "1"}}},
                       {"body", "hello"}, {"auth", {{"secret", "api"}, {"scheme", "Basic"}}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["status"], 200);
  // The lower-case "patch" goes out as PATCH, "user:pass" is sent in Base64 after "Basic", and the
  // byte \xFF comes back as the three bytes of U+FFFD, the replacement character.
  EXPECT_EQ((*r)["body"], "PATCH|1|Basic dXNlcjpwYXNz|hello|\xEF\xBF\xBD");
  EXPECT_EQ((*r)["headers"]["set-cookie"], "b=2");
  EXPECT_FALSE((*r)["headers"].contains("x-odd"));
  EXPECT_EQ(r->begin().key(), "status");

  auto j = http_fetch(f.grants, f.kc, "chip.a", {{"url", server.url("/json")}, {"json", true}});
  // With json set, the body is a parsed value and not a string. The key b stays ahead of a, so the
  // server's key order survives.
  EXPECT_EQ((*j)["body"].dump(), R"({"b":1,"a":[true]})");
  auto notfound = http_fetch(f.grants, f.kc, "chip.a", {{"url", server.url("/missing")}});
  EXPECT_EQ((*notfound)["status"], 404) << "an error status is an answer";
}

// Covers the checks made before a request goes out: the shape of the request, the URL, the host's
// grant, the method and the credential. The last row gives both oauth and secret, and its message
// shows that oauth is the one used.
TEST(HttpFetch, RefusalsBeforeAnyRequest) {
  TestHttpServer server([](const TestRequest&) { return TestHttpServer::reply(200, "x"); });
  Fixture f;
  f.grants.chips["chip.a"] = {"http:127.0.0.1", "http:studio.example"};
  // message is only the start of the expected text, so a row such as "bad url: " leaves the
  // parser's own wording open. For the hosts, a grant for studio.example covers neither
  // api.studio.example nor example: names must match whole.
  struct Case {
    Json req;
    std::string message;
  } cases[] = {
      {Json("text"), "bad http request: invalid type: string \"text\", expected struct HttpRequest"},
      {Json::object(), "bad http request: missing field `url`"},
      {Json{{"url", server.url()}, {"json", "yes"}}, "bad http request: invalid type: string \"yes\", expected a boolean"},
      {Json{{"url", "/relative"}}, "bad url: "},
      {Json{{"url", "data:text/plain,hi"}}, "url has no host"},
      {Json{{"url", "http://api.studio.example/"}}, "plugin 'chip.a' did not declare the 'http:api.studio.example' capability"},
      {Json{{"url", "http://example/"}}, "plugin 'chip.a' did not declare the 'http:example' capability"},
      {Json{{"url", server.url()}, {"method", "HEAD"}}, "unsupported method HEAD"},
      {Json{{"url", server.url()}, {"method", ""}}, "unsupported method "},
      {Json{{"url", server.url()}, {"auth", Json::object()}}, "auth requires either `secret` or `oauth`"},
      {Json{{"url", server.url()}, {"auth", {{"secret", "gone"}}}}, "secret 'gone' is not set"},
      {Json{{"url", server.url()}, {"auth", {{"oauth", "google"}, {"secret", "gone"}}}},
       "oauth provider 'google' is not connected"},
  };
  for (const auto& c : cases) {
    auto r = http_fetch(f.grants, f.kc, "chip.a", c.req);
    ASSERT_FALSE(r) << c.req.dump();
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    EXPECT_EQ(r.error().retryable, false);
  }
  EXPECT_EQ(server.requests(), 0);
  // Upper-case hosts are compared in lower case.
  EXPECT_TRUE(http_fetch(f.grants, f.kc, "chip.a", {{"url", "http://STUDIO.example:1/"}}).error().message.starts_with(
      "http send: "));
  (void)f.keys->write("com.tovel.desktop/plugin/chip.a", "k", "v");
  // The secret exists, so the scheme alone causes the refusal: the lower-case name is not
  // accepted, although Bearer is what goes out when no scheme is given.
  auto bad_scheme = http_fetch(f.grants, f.kc, "chip.a", {{"url", server.url()}, {"auth", {{"secret", "k"}, {"scheme", "bearer"}}}});
  EXPECT_EQ(bad_scheme.error().message, "unknown auth scheme 'bearer'");
}

TEST(HttpFetch, RedirectsPassTheGateAndBodiesAreCapped) {
  TestHttpServer other([](const TestRequest&) { return TestHttpServer::reply(200, "must not be reached"); });
  TestHttpServer server([&](const TestRequest& req) {
    if (req.target() == "/away") {
      auto r = TestHttpServer::reply(302, "");
      r.set(http::field::location, "http://localhost:" + std::to_string(other.port()) + "/");
      return r;
    }
    if (req.target() == "/hop") {
      auto r = TestHttpServer::reply(307, "");
      // A relative location stays on the granted host, so this redirect is followed and ends at a
      // body of exactly the cap.
      r.set(http::field::location, "/exact");
      return r;
    }
    if (req.target() == "/exact") return TestHttpServer::reply(200, std::string(kFetchBodyCap, 'a'));
    if (req.target() == "/far-over") return TestHttpServer::reply(200, std::string(kFetchBodyCap + 4096, 'a'));
    if (req.target() == "/broken") {
      auto r = TestHttpServer::reply(200, std::string(4096, 'b'));
      // The connection drops after the headers and part of the body, so the failure comes while
      // reading and is reported as "http body: ", not "http send: ".
      r.set(TestHttpServer::kDropHeader, "mid-body");
      return r;
    }
    return TestHttpServer::reply(200, std::string(kFetchBodyCap + 1, 'a'));
  });
  Fixture f;
  f.grants.chips["chip.a"] = {"http:127.0.0.1"};
  auto away = http_fetch(f.grants, f.kc, "chip.a", {{"url", server.url("/away")}});
  ASSERT_FALSE(away);
  EXPECT_TRUE(away.error().message.starts_with("http send: ")) << away.error().message;
  // The target's own count proves that the redirect was stopped before the second request and not
  // after its answer.
  EXPECT_EQ(other.requests(), 0);

  auto exact = http_fetch(f.grants, f.kc, "chip.a", {{"url", server.url("/hop")}});
  ASSERT_TRUE(exact) << exact.error().message;
  // The cap is inclusive: 8388608 bytes pass, and one byte more is refused just below.
  EXPECT_EQ((*exact)["body"].get<std::string>().size(), kFetchBodyCap);
  auto over = http_fetch(f.grants, f.kc, "chip.a", {{"url", server.url("/over")}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "response body 8388609 bytes exceeds the 8388608-byte cap");
  // The whole body is read, so the refusal names its length.
  auto far = http_fetch(f.grants, f.kc, "chip.a", {{"url", server.url("/far-over")}});
  ASSERT_FALSE(far);
  // 8388608 + 4096 = 8392704. Stopping at the first byte over the cap would give 8388609 here
  // instead.
  EXPECT_EQ(far.error().message, "response body 8392704 bytes exceeds the 8388608-byte cap");
  auto broken = http_fetch(f.grants, f.kc, "chip.a", {{"url", server.url("/broken")}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("http body: ")) << broken.error().message;
}

// What goes on the wire, as the server reads it: the chip's headers, its
// authorisation after them, and of the client's own only what HTTP needs.
TEST(HttpFetch, TheRequestCarriesTheChipsHeadersAndNoOthers) {
  RawHttpServer raw;
  Fixture f;
  f.grants.chips["chip.a"] = {"http:127.0.0.1", "secrets"};
  (void)f.keys->write("com.tovel.desktop/plugin/chip.a", "api", "tok");
  auto r = http_fetch(f.grants, f.kc, "chip.a",
                      {{"url", raw.url("/p?q=1")},
                       {"method", "POST"},
                       {"headers", {{"X-One", "1"}, {"Content-Type", "text/plain"}}},
                       {"body", "hi"},
                       {"auth", {{"secret", "api"}}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["body"], "ok");
  ASSERT_EQ(raw.heads().size(), 1u);
  const std::string head = raw.heads()[0];
  std::vector<std::string> lines;
  // Splits the head at each CRLF. An end equal to at means an empty line, which closes the
  // headers; otherwise the line is kept and at moves past the two bytes of the CRLF.
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    if (end == at) break;
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "POST /p?q=1 HTTP/1.1");
  // The request line is checked by its place, the headers as a sorted list, so that this
  // comparison does not depend on their order.
  std::vector<std::string> rest(lines.begin() + 1, lines.end());
  std::sort(rest.begin(), rest.end());
  // The lists must be equal, so an extra header such as User-Agent would fail the test.
  // Content-Length is 2 for "hi", and an auth with only a secret becomes a Bearer token in
  // Authorization.
  const std::vector<std::string> want = {"Accept: */*", "Authorization: Bearer tok", "Content-Length: 2",
                                         "Content-Type: text/plain", "Host: 127.0.0.1:" + std::to_string(raw.port()),
                                         "X-One: 1"};
  EXPECT_EQ(rest, want) << head;
  // The chip's headers in the byte order of their names, the credential last.
  auto pos = [&](const char* line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  EXPECT_LT(pos("Content-Type: text/plain"), pos("X-One: 1"));
  EXPECT_LT(pos("X-One: 1"), pos("Authorization: Bearer tok"));
}

// A line break in a header name or value would let one header become two. The rows try it in the
// chip's own headers, in a stored secret sent raw and in the header name chosen for the
// credential, beside a NUL byte and an empty name.
TEST(HttpFetch, HeadersThatWouldBreakTheRequestAreRefusedBeforeSending) {
  RawHttpServer raw;
  Fixture f;
  f.grants.chips["chip.a"] = {"http:127.0.0.1", "secrets"};
  (void)f.keys->write("com.tovel.desktop/plugin/chip.a", "broken", "tok\r\nX-Evil: 1");
  // The row with the NUL gives the length 11 itself, because a plain literal would end at the NUL
  // and leave only "1".
  const Json cases[] = {
      {{"url", raw.url()}, {"headers", {{"X-One", "1\r\nX-Evil: 2"}}}},
      {{"url", raw.url()}, {"headers", {{"X-One", "1\nX-Evil: 2"}}}},
      {{"url", raw.url()}, {"headers", {{"X-One", std::string("1\0X-Evil: 2", 11)}}}},
      {{"url", raw.url()}, {"headers", {{"X-One\r\nX-Evil", "2"}}}},
      {{"url", raw.url()}, {"headers", {{"", "2"}}}},
      {{"url", raw.url()}, {"auth", {{"secret", "broken"}, {"scheme", "raw"}}}},
      {{"url", raw.url()}, {"auth", {{"secret", "broken"}, {"header", "X-Key\r\nX-Evil"}}}},
  };
  for (const auto& c : cases) {
    auto r = http_fetch(f.grants, f.kc, "chip.a", c);
    ASSERT_FALSE(r) << c.dump();
    EXPECT_EQ(r.error().code, ApiErrorCode::Internal);
    EXPECT_TRUE(r.error().message.starts_with("http send: ")) << r.error().message;
  }
  // Counts connections and not requests, so the refusal must come before the client even connects.
  EXPECT_EQ(raw.connections(), 0) << "nothing reached the server";
}

TEST(OAuthTokens, FreshTokensAreUsedAndNearExpiryOnesRefreshed) {
  std::string seen_form;
  TestHttpServer provider([&](const TestRequest& req) {
    seen_form = req.body();
    if (req.body().find("refresh_token=dead") != std::string::npos) return TestHttpServer::reply(401, "no");
    return TestHttpServer::reply(200, R"({"access_token":"new-access-token","expires_in":120})", "application/json");
  });
  Fixture f;
  // With 61 seconds left the stored token is still used as it is, and the empty form shows that
  // the provider was not asked. With 60 seconds left, further down, it is refreshed.
  TokenBundle b{"old-access-token", "refresh-1", now_secs() + 61, provider.url("/token"), "client-9", std::nullopt, {}};
  ASSERT_TRUE(save_token_bundle(f.kc, "chip.a", "google", b));
  EXPECT_EQ(*oauth_access_token(f.kc, "chip.a", "google"), "old-access-token");
  EXPECT_TRUE(seen_form.empty());

  b.expiry = now_secs() + 60;
  b.scopes = {"a", "b"};
  ASSERT_TRUE(save_token_bundle(f.kc, "chip.a", "google", b));
  EXPECT_EQ(*oauth_access_token(f.kc, "chip.a", "google"), "new-access-token");
  // The two scopes are joined by a space, sent as %20. The form carries what the bundle holds:
  // refresh token, client id and scopes.
  EXPECT_EQ(seen_form, "grant_type=refresh_token&refresh_token=refresh-1&client_id=client-9&scope=a%20b");
  auto stored = load_token_bundle(f.kc, "chip.a", "google");
  EXPECT_EQ(stored->refresh, "refresh-1") << "a reply without a refresh token keeps the old one";
  // expires_in is 120, so the new expiry is the time of the refresh plus 120. Asking for 119 lets
  // the clock move on by a second between storing and checking.
  EXPECT_GE(stored->expiry, now_secs() + 119);

  // An expiry of 1 is long past and forces a refresh, which the provider answers with 401. The
  // caller gets "not connected", but the bundle is neither deleted nor changed.
  TokenBundle dead = b;
  dead.refresh = "dead";
  dead.expiry = 1;
  ASSERT_TRUE(save_token_bundle(f.kc, "chip.a", "gh", dead));
  EXPECT_EQ(oauth_access_token(f.kc, "chip.a", "gh").error().message, "oauth provider 'gh' is not connected");
  EXPECT_EQ(load_token_bundle(f.kc, "chip.a", "gh")->access, dead.access) << "the stored bundle is left as it was";

  // Pins the stored form: the entry's name is "oauth:" and the provider, the fields keep this
  // order, and a missing account is written as null. Bundles already in a key store depend on it.
  EXPECT_EQ(*f.keys->read("com.tovel.desktop/plugin/chip.a", "oauth:gh"),
            R"({"access":"old-access-token","refresh":"dead","expiry":1,"token_url":")" + provider.url("/token") +
                R"(","client_id":"client-9","account":null,"scopes":["a","b"]})");
}

TEST(HttpFetch, CredentialsStayWithTheirHostOnRedirect) {
  std::string seen_auth, seen_custom, seen_other;
  TestHttpServer second([&](const TestRequest& req) {
    seen_auth = std::string(req["authorization"]);
    seen_custom = std::string(req["x-api-key"]);
    seen_other = std::string(req["x-plain"]);
    return TestHttpServer::reply(200, "second");
  });
  TestHttpServer first([&](const TestRequest&) {
    auto r = TestHttpServer::reply(302, "");
    r.set(http::field::location, "http://localhost:" + std::to_string(second.port()) + "/");
    return r;
  });
  Fixture f;
  // Both hosts are granted, so the redirect is followed and the test can see which headers go
  // along.
  f.grants.chips["chip.a"] = {"http:127.0.0.1", "http:localhost"};
  (void)f.keys->write("com.tovel.desktop/plugin/chip.a", "k", "key-123");
  auto r = http_fetch(f.grants, f.kc, "chip.a",
                      {{"url", first.url("/")},
                       {"headers", {{"Authorization", "Bearer chip-own"}, {"X-Plain", "p"}}},
                       {"auth", {{"secret", "k"}, {"scheme", "raw"}, {"header", "X-Api-Key"}}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["body"], "second");
  // Both credentials are dropped at the new host: the Authorization header the chip wrote itself
  // and the secret placed in X-Api-Key. The ordinary X-Plain still arrives.
  EXPECT_EQ(seen_auth, "");
  EXPECT_EQ(seen_custom, "");
  EXPECT_EQ(seen_other, "p");
}

// Disconnects while a refresh is waiting for its answer. If the late answer were stored, the chip
// would be connected again after the user's disconnect.
TEST(OAuthTokens, ARefreshThatEndsAfterADisconnectStoresNothing) {
  std::promise<void> refresh_started;
  auto started = refresh_started.get_future();
  TestHttpServer provider([&](const TestRequest&) {
    refresh_started.set_value();
    // Holds the answer back for 300 ms so that the disconnect below can run while the refresh is
    // still open.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return TestHttpServer::reply(200, R"({"access_token":"after-disconnect"})");
  });
  Fixture f;
  f.grants.chips["chip.a"] = {"oauth:google"};
  TokenBundle b{"expired-token", "refresh-x", 1, provider.url("/token"), "c", std::nullopt, {}};
  ASSERT_TRUE(save_token_bundle(f.kc, "chip.a", "google", b));
  std::thread refresher([&] { (void)oauth_access_token(f.kc, "chip.a", "google"); });
  // Without this wait the disconnect could come before the refresh has started, and the test would
  // miss the overlap.
  started.wait();
  ASSERT_TRUE(oauth_disconnect(f.grants, f.kc, "chip.a", "google"));
  // The refresh must have ended before the status is read; otherwise the check could pass before a
  // late write.
  refresher.join();
  EXPECT_EQ(oauth_status(f.grants, f.kc, "chip.a", "google")->dump(), R"({"connected":false})");
}

TEST(OAuthTokens, StatusAndDisconnect) {
  Fixture f;
  f.grants.chips["chip.a"] = {"oauth:google"};
  EXPECT_EQ(oauth_status(f.grants, f.kc, "chip.a", "google")->dump(), R"({"connected":false})");
  // An empty provider is refused for its length, not by the gate, while "gh" has a valid length
  // and fails for lack of a grant.
  EXPECT_EQ(oauth_status(f.grants, f.kc, "chip.a", "").error().message, "provider must be 1..=128 chars");
  EXPECT_EQ(oauth_status(f.grants, f.kc, "chip.a", "gh").error().code, ApiErrorCode::PermissionDenied);
  (void)f.keys->write("com.tovel.desktop/plugin/chip.a", "oauth:google", "not json");
  // An entry that cannot be parsed counts as not connected and is not an error, so the chip can
  // simply connect again.
  EXPECT_EQ(oauth_status(f.grants, f.kc, "chip.a", "google")->dump(), R"({"connected":false})");
  // The expiry of 5 is long past and there is no refresh token, yet the status still says
  // connected: it reports what is stored and leaves the token out.
  TokenBundle b{"a-token-123", std::nullopt, 5, "http://t", "c", "artist@studio.example", {}};
  ASSERT_TRUE(save_token_bundle(f.kc, "chip.a", "google", b));
  EXPECT_EQ(oauth_status(f.grants, f.kc, "chip.a", "google")->dump(),
            R"({"connected":true,"expiresAt":5,"account":"artist@studio.example"})");
  ASSERT_TRUE(oauth_disconnect(f.grants, f.kc, "chip.a", "google"));
  // The second disconnect finds nothing to remove and still succeeds.
  ASSERT_TRUE(oauth_disconnect(f.grants, f.kc, "chip.a", "google"));
  EXPECT_EQ(oauth_status(f.grants, f.kc, "chip.a", "google")->dump(), R"({"connected":false})");
}

TEST(FetchToBlob, ExtensionRules) {
  // The URL's last path segment comes first: "photo.JPG?x=1.png#f.gif" gives jpg, without the
  // query and fragment and despite the image/png type. An ending that is absent, empty, too long
  // or not alphanumeric gives way to the content type, read without its case or parameters. If
  // that does not help either, the answer is bin.
  const std::tuple<const char*, std::optional<std::string>, const char*> cases[] = {
      {"http://h/a/photo.JPG?x=1.png#f.gif", "image/png", "jpg"},
      {"http://h/archive.tar.gz", std::nullopt, "gz"},
      {"http://h/noext", "Image/PNG; charset=x", "png"},
      {"http://h/dir/", "application/octet-stream", "bin"},
      {"http://h/file.", std::nullopt, "bin"},
      {"http://h/file.toolongext", "text/csv", "csv"},
      {"http://h/file.a-b", "model/gltf-binary", "glb"},
      {"http://h/x", "image/p\xC3\xA9ng", "bin"},
  };
  for (const auto& [url, type, want] : cases) EXPECT_EQ(download_extension(url, type), want) << url;
}

TEST(FetchToBlob, StreamsIntoThePoolUnderItsDigest) {
  TestHttpServer server([](const TestRequest& req) {
    if (req.target() == "/missing") return TestHttpServer::reply(404, "gone");
    if (req.target() == "/broken") {
      auto r = TestHttpServer::reply(200, std::string(4096, 'b'));
      r.set(TestHttpServer::kDropHeader, "mid-body");
      return r;
    }
    if (req.target() == "/big") return TestHttpServer::reply(200, std::string(2049, 'z'));
    if (req.target() == "/empty") return TestHttpServer::reply(200, "", "text/plain");
    return TestHttpServer::reply(200, "texture bytes", "image/png");
  });
  char tmpl[] = "/tmp/tovel-blobfetch-XXXXXX";
  fs::path data = mkdtemp(tmpl);
  Fixture f;
  f.grants.chips["chip.a"] = {"http:127.0.0.1", "blob:write"};
  f.grants.chips["chip.b"] = {"http:127.0.0.1"};

  auto id = http_fetch_to_blob(f.grants, f.kc, data, "chip.a", server.url("/tex"), nullptr);
  ASSERT_TRUE(id) << id.error().message;
  // The id is a digest of 64 characters, a dot and the extension. The file lies in a folder named
  // after the digest's first two characters.
  std::string digest = id->substr(0, 64);
  EXPECT_EQ(*id, digest + ".png");
  EXPECT_TRUE(fs::exists(data / "blobs" / digest.substr(0, 2) / *id));
  // The same bytes give the same id, so the second download adds no file, as the count at the end
  // confirms.
  auto again = http_fetch_to_blob(f.grants, f.kc, data, "chip.a", server.url("/tex"), nullptr);
  EXPECT_EQ(*again, *id);
  // An empty body is a valid blob, and its extension comes from the text/plain type because the
  // URL has none.
  EXPECT_TRUE(http_fetch_to_blob(f.grants, f.kc, data, "chip.a", server.url("/empty"), nullptr)->ends_with(".txt"));

  // Earlier downloads have already been counted, so the two refusals are measured against this
  // number and not against zero.
  int before = server.requests();
  EXPECT_EQ(http_fetch_to_blob(f.grants, f.kc, data, "chip.b", server.url("/tex"), nullptr).error().message,
            "plugin 'chip.b' did not declare the 'blob:write' capability");
  EXPECT_EQ(http_fetch_to_blob(f.grants, f.kc, data, "chip.a", server.url("/tex"), Json("token")).error().message,
            "bad auth: invalid type: string \"token\", expected struct HttpAuth");
  EXPECT_EQ(server.requests(), before) << "refused before any request";
  // Here an error status is a failure, unlike in http_fetch, which hands a 404 to the chip as an
  // answer: an error page must not be stored as the blob.
  EXPECT_EQ(http_fetch_to_blob(f.grants, f.kc, data, "chip.a", server.url("/missing"), nullptr).error().message,
            "http send: 404 Not Found");
  EXPECT_TRUE(http_fetch_to_blob(f.grants, f.kc, data, "chip.a", server.url("/broken"), nullptr)
                  .error().message.starts_with("blob write: io: pool_write_stream: read: "));
  // The last argument lowers the cap to 2048, and /big sends 2049 bytes, one too many.
  auto over = http_fetch_to_blob(f.grants, f.kc, data, "chip.a", server.url("/big"), nullptr, 2048);
  EXPECT_EQ(over.error().message, "blob write: io: stream exceeds the 2048-byte cap");
  // No temporary file and no partial blob stays behind.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(data / "blobs")) {
    if (e.is_regular_file()) {
      ++files;
      EXPECT_FALSE(e.path().filename().string().starts_with(".stream.tmp-")) << e.path();
    }
  }
  // One file for the texture, fetched twice, and one for the empty body; the refused and failed
  // downloads leave none.
  EXPECT_EQ(files, 2u);
  fs::remove_all(data);
}

TEST(FetchToBlob, AnEndlessErrorBodyIsCutShortAndNothingIsStored) {
  // With no Content-Length, the body lasts until the connection closes, which an endless sender
  // does not do. Reading the whole error body would therefore hang the test.
  RawHttpServer raw("HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n");
  raw.send_endlessly();
  char tmpl[] = "/tmp/tovel-blobendless-XXXXXX";
  fs::path data = mkdtemp(tmpl);
  Fixture f;
  f.grants.chips["chip.a"] = {"http:127.0.0.1", "blob:write"};
  auto id = http_fetch_to_blob(f.grants, f.kc, data, "chip.a", raw.url("/t.png"), nullptr);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "http send: 500");
  // The iterator throws if the folder is missing, so this line also needs blobs to exist after the
  // failed download.
  for (const auto& e : fs::recursive_directory_iterator(data / "blobs")) EXPECT_FALSE(e.is_regular_file()) << e.path();
  fs::remove_all(data);
}

TEST(FetchToBlob, SendsOnlyTheChipsAuthorisation) {
  RawHttpServer raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  char tmpl[] = "/tmp/tovel-blobhead-XXXXXX";
  fs::path data = mkdtemp(tmpl);
  Fixture f;
  f.grants.chips["chip.a"] = {"http:127.0.0.1", "blob:write", "secrets"};
  (void)f.keys->write("com.tovel.desktop/plugin/chip.a", "k", "v");
  auto id = http_fetch_to_blob(f.grants, f.kc, data, "chip.a", raw.url("/t.txt"), Json{{"secret", "k"}});
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_EQ(raw.heads().size(), 1u);
  // Compares the whole head as text, so the order of the headers counts and a further header from
  // the client would fail the test.
  EXPECT_EQ(raw.heads()[0], "GET /t.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(raw.port()) +
                                "\r\nAccept: */*\r\nAuthorization: Bearer v\r\n\r\n");
  fs::remove_all(data);
}
