/*
 * Runs oauth_connect through a whole authorization-code flow without a real browser or provider. A
 * local HTTP server plays the token endpoint, and Flow supplies the open_url callback, which reads
 * the authorization URL and sends the redirect back from a thread of its own. The tests then check
 * the returned JSON, the form posted to the token endpoint and the bundle left in an in-memory key
 * store. Join the browser threads before reading the page they fetched.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "http_server.h"
#include "tovel/caps/oauth_connect.h"
#include "tovel/core/time.h"
#include "tovel/http/http_client.h"
#include "tovel/keystore/key_store.h"

using namespace tovel;
using namespace tovel::caps;
using namespace tovel::testing_support;

namespace {

// Knows a single plugin id; others get nullopt. The http grant names the loopback host, which lets
// the local token server pass the capability check.
class Grants : public GrantSource {
 public:
  std::optional<std::set<std::string>> usable_plugin_grants(std::string_view id) const override {
    if (id != "m365") return std::nullopt;
    return std::set<std::string>{"oauth:microsoft", "http:127.0.0.1"};
  }
};

// Returns the value still percent-encoded, or an empty string when the key is absent. The key goes
// into the pattern unescaped, so it must hold no regex metacharacters. Requiring "=" right after
// it keeps "code_challenge" from matching "code_challenge_method".
std::string query_value(const std::string& url, const std::string& key) {
  std::smatch m;
  std::regex re("[?&]" + key + "=([^&]*)");
  return std::regex_search(url, m, re) ? m[1].str() : "";
}

// A failed request gives an empty string, the same as an empty body.
std::string get(const std::string& url) {
  auto c = make_http_client(5);
  HttpRequest r;
  r.url = url;
  auto resp = c->send(r);
  return resp ? resp->body : "";
}

// Members initialise in declaration order, so keys must stay above kc, which is built from it. The
// callback made by browser() captures this, so a Flow must stay in place and outlive the options
// it hands out.
struct Flow {
  Grants grants;
  std::shared_ptr<KeyStore> keys = make_memory_key_store();
  PluginKeychain kc{*keys, "com.tovel.desktop/"};
  std::string opened, browser_page;
  std::vector<std::thread> browsers;
  // Destroying a std::thread that is still joinable ends the process, and the threads write
  // browser_page, so they must finish before the members go.
  ~Flow() { join(); }
  // The joinable check lets a test call this early and the destructor call it again.
  void join() {
    for (auto& t : browsers) {
      if (t.joinable()) t.join();
    }
  }
  // A browser that follows the provider's redirect with the given query.
  ConnectOptions browser(std::function<std::string(const std::string& state)> query,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    ConnectOptions o;
    o.redirect_timeout = timeout;
    o.open_url = [this, query](const std::string& url) -> std::expected<void, std::string> {
      opened = url;
      std::string redirect = query_value(url, "redirect_uri");
      redirect = std::regex_replace(redirect, std::regex("%3A"), ":");
      redirect = std::regex_replace(redirect, std::regex("%2F"), "/");
      std::string state = query_value(url, "state");
      // Requesting the redirect from another thread lets open_url return at once, as launching a
      // real browser would. The captures are copies because the callback's locals are gone by
      // then.
      browsers.emplace_back([this, redirect, state, query] {
        get(redirect + "/favicon.ico");
        browser_page = get(redirect + "/?" + query(state));
      });
      return {};
    };
    return o;
  }
};

}  // namespace

TEST(OAuthConnect, CodeFlowStoresTheBundle) {
  std::string token_form;
  TestHttpServer provider([&](const TestRequest& req) {
    token_form = req.body();
    return TestHttpServer::reply(200, R"({"access_token":"access-abcdef","refresh_token":"refresh-abcdef"})");
  });
  Flow f;
  // The authorization URL already has a query, so further parameters must be joined with "&" and
  // not a second "?". The space in the client id should come out as "+", and a null redirect must
  // be accepted.
  Json config = {{"authUrl", "https://login.example/common/oauth2/v2.0/authorize?prompt=select_account"},
                 {"tokenUrl", provider.url("/token")},
                 {"clientId", "client id"},
                 {"scopes", {"User.Read", "offline_access"}},
                 {"redirect", nullptr}};
  auto r = oauth_connect(f.grants, f.kc, "m365", "microsoft", config,
                         f.browser([](const std::string& state) { return "code=a%2Fb+c&code=z%2F&state=" + state; }));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["connected"], true);
  // The token reply gives no lifetime, so this checks the default. The clock is read again after
  // the flow, hence a bound ten seconds short of 3600.
  EXPECT_GE((*r)["expiresAt"].get<std::uint64_t>(), now_secs() + 3590);
  // Exactly two fields, so neither token is handed back to the caller.
  EXPECT_EQ(r->size(), 2u);
  EXPECT_TRUE(f.opened.starts_with(
      "https://login.example/common/oauth2/v2.0/authorize?prompt=select_account&client_id=client+id&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << f.opened;
  EXPECT_NE(f.opened.find("&code_challenge_method=S256&scope=User.Read+offline_access"), std::string::npos);
  // A SHA-256 digest has 256 bits; at six bits a character, unpadded base64url needs 43.
  EXPECT_EQ(query_value(f.opened, "code_challenge").size(), 43u);
  f.join();  // the browser reads the page after the flow has gone on
  EXPECT_NE(f.browser_page.find("You can close this window and return to the app."), std::string::npos);
  // The redirect carried two codes, "a%2Fb+c" and then "z%2F". The last one wins, and it is
  // decoded to "z/" and encoded once more, not twice.
  EXPECT_NE(token_form.find("grant_type=authorization_code&code=z%2F&redirect_uri="), std::string::npos) << token_form;
  auto b = load_token_bundle(f.kc, "m365", "microsoft");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->access, "access-abcdef");
  // The reply lists no scopes, so the bundle records the requested ones.
  EXPECT_EQ(b->scopes, (std::vector<std::string>{"User.Read", "offline_access"}));
  EXPECT_FALSE(b->account);
}

TEST(OAuthConnect, RefusalsAndFailures) {
  TestHttpServer provider([](const TestRequest&) { return TestHttpServer::reply(400, R"({"error":"invalid_grant"})"); });
  // Leaves out scopes and redirect, which are optional: the cases below get past parsing without
  // them.
  Json config = {{"authUrl", "https://login.example/authorize"}, {"tokenUrl", provider.url("/token")}, {"clientId", "c"}};
  {
    Flow f;
    // A wrong state ends the flow at once with nothing stored.
    auto r = oauth_connect(f.grants, f.kc, "m365", "microsoft", config,
                           f.browser([](const std::string&) { return "code=x&state=wrong"; }));
    EXPECT_EQ(r.error().message, "oauth state mismatch");
    EXPECT_EQ(r.error().code, ApiErrorCode::PermissionDenied);
    EXPECT_FALSE(load_token_bundle(f.kc, "m365", "microsoft"));
  }
  {
    Flow f;
    auto r = oauth_connect(f.grants, f.kc, "m365", "microsoft", config,
                           f.browser([](const std::string& s) { return "code=x&state=" + s; }));
    EXPECT_TRUE(r.error().message.starts_with("token exchange: ")) << r.error().message;
  }
  {
    Flow f;
    // A redirect with an error but no code does not finish the flow, which waits until its
    // timeout. The 600 ms limit keeps that wait short.
    auto r = oauth_connect(f.grants, f.kc, "m365", "microsoft", config,
                           f.browser([](const std::string&) { return "error=access_denied"; },
                                     std::chrono::milliseconds(600)));
    EXPECT_EQ(r.error().message, "oauth redirect timed out");
    EXPECT_EQ(r.error().code, ApiErrorCode::Busy);
  }
  Flow f;
  // Opening the browser fails here, so a case that reports some other message proves its check
  // runs before the browser step.
  ConnectOptions never;
  never.open_url = [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("no browser"); };
  Json loopback = config;
  // The redirect name is matched by exact case.
  loopback["redirect"] = "Loopback";
  EXPECT_EQ(oauth_connect(f.grants, f.kc, "m365", "microsoft", loopback, never).error().message,
            "unsupported redirect 'Loopback' (only 'loopback' is supported)");
  EXPECT_EQ(oauth_connect(f.grants, f.kc, "m365", "microsoft", config, never).error().message, "open browser: no browser");
  EXPECT_EQ(oauth_connect(f.grants, f.kc, "m365", std::string(129, 'p'), config, never).error().message,
            "provider must be 1..=128 chars");
  EXPECT_EQ(oauth_connect(f.grants, f.kc, "m365", "google", config, never).error().code, ApiErrorCode::PermissionDenied);
  // Both tokenUrl and clientId are missing, and the first is reported. The authUrl "x" draws no
  // complaint, so missing fields are found before URLs are checked.
  EXPECT_EQ(oauth_connect(f.grants, f.kc, "m365", "microsoft", Json{{"authUrl", "x"}}, never).error().message,
            "bad oauth config: missing field `tokenUrl`");
  // The token URL receives the chip's codes: web only, and one of its grants.
  Json file_auth = config;
  file_auth["authUrl"] = "file:///etc/passwd";
  EXPECT_EQ(oauth_connect(f.grants, f.kc, "m365", "microsoft", file_auth, never).error().message,
            "bad authUrl: an http or https URL is required");
  Json elsewhere = config;
  // The capability is built from the host alone: an https URL still needs "http:" plus its host,
  // without the path.
  elsewhere["tokenUrl"] = "https://tokens.elsewhere.example/token";
  EXPECT_EQ(oauth_connect(f.grants, f.kc, "m365", "microsoft", elsewhere, never).error().message,
            "plugin 'm365' did not declare the 'http:tokens.elsewhere.example' capability");
}

TEST(OAuthConnect, PkceValuesAreFreshAndWellFormed) {
  Pkce a = make_pkce(), b = make_pkce();
  // Two hex digits a byte: 64 digits are 32 bytes for the verifier, and the state's 32 are 16
  // bytes.
  EXPECT_TRUE(std::regex_match(a.verifier, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(a.challenge, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_TRUE(std::regex_match(a.state, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_NE(a.state, b.state);
}
