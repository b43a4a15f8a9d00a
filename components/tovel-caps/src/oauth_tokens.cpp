/*
 * Keeps a plugin's OAuth tokens in its keychain as one JSON text per provider and hands out an
 * access token, renewing it over HTTP when it is close to expiry. A token request loads the
 * bundle, then either returns the stored token or posts a refresh, saves the merged result and
 * returns the new token. That path and the disconnect hold the mutex from bundle_lock around their
 * keychain calls, while the status query reads without it. A bundle that is absent or cannot be
 * read counts as not connected.
 */
#include "tovel/caps/oauth_tokens.h"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>

#include "tovel/core/log.h"
#include "tovel/core/time.h"
#include "tovel/http/http_client.h"

namespace tovel::caps {

namespace {

// Refresh, sign-in and disconnect of one (chip, provider) bundle take turns,
// so a refresh that ends after a disconnect cannot store the bundle again.
std::mutex g_locks_mu;
// Guarded by g_locks_mu, which covers the map and not the bundles. Entries are added on first use
// and not removed here.
std::map<std::string, std::shared_ptr<std::mutex>> g_locks;

// Also the answer when a refresh fails at any step, so a caller cannot tell a missing bundle from
// a network or parse error.
ApiError not_connected(std::string_view provider) {
  return ApiError{ApiErrorCode::PermissionDenied, "oauth provider '" + std::string(provider) + "' is not connected",
                  false};
}

std::expected<void, ApiError> check_provider(std::string_view provider) {
  if (provider.empty() || provider.size() > 128) {
    return std::unexpected(ApiError{ApiErrorCode::InvalidArgument, "provider must be 1..=128 chars", false});
  }
  return {};
}

std::string form_escape(std::string_view s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  // The result is copied because curl allocated the buffer and curl_free must release it. A failed
  // escape gives null, which becomes an empty string.
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// The two layers differ: the outer error means a wrong type, the inner nullopt means the key is
// absent or null.
std::expected<std::optional<std::string>, std::string> opt_text(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::string, std::string> req_text(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected(missing_field(key));
  return read_string(*it);
}

}  // namespace

// The NUL between the parts keeps ("ab", "c") and ("a", "bc") apart. The caller locks the returned
// mutex after g_locks_mu is released, so a slow refresh of one bundle does not hold up lookups for
// others.
std::shared_ptr<std::mutex> bundle_lock(std::string_view plugin_id, std::string_view provider) {
  std::lock_guard l(g_locks_mu);
  auto& m = g_locks[std::string(plugin_id) + '\0' + std::string(provider)];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Reports the first bad field in the order checked. refresh, account and scopes may be absent;
// expiry may not.
std::expected<TokenBundle, std::string> token_bundle_from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct TokenBundle"));
  TokenBundle b;
  auto access = req_text(v, "access");
  if (!access) return std::unexpected(access.error());
  auto refresh = opt_text(v, "refresh");
  if (!refresh) return std::unexpected(refresh.error());
  auto ex = v.find("expiry");
  if (ex == v.end()) return std::unexpected(missing_field("expiry"));
  auto expiry = read_u64(*ex);
  if (!expiry) return std::unexpected(expiry.error());
  auto url = req_text(v, "token_url");
  if (!url) return std::unexpected(url.error());
  auto client = req_text(v, "client_id");
  if (!client) return std::unexpected(client.error());
  auto account = opt_text(v, "account");
  if (!account) return std::unexpected(account.error());
  if (auto s = v.find("scopes"); s != v.end()) {
    if (!s->is_array()) return std::unexpected(invalid_type(*s, "a sequence"));
    for (const auto& e : *s) {
      auto t = read_string(e);
      if (!t) return std::unexpected(t.error());
      b.scopes.push_back(*t);
    }
  }
  b.access = *access;
  b.refresh = *refresh;
  b.expiry = *expiry;
  b.token_url = *url;
  b.client_id = *client;
  b.account = *account;
  return b;
}

Json token_bundle_to_json(const TokenBundle& b) {
  Json j = Json::object();
  j["access"] = b.access;
  // An unset optional is written as null, which opt_text reads back as unset.
  j["refresh"] = b.refresh ? Json(*b.refresh) : Json(nullptr);
  j["expiry"] = b.expiry;
  j["token_url"] = b.token_url;
  j["client_id"] = b.client_id;
  j["account"] = b.account ? Json(*b.account) : Json(nullptr);
  j["scopes"] = b.scopes;
  return j;
}

std::optional<TokenBundle> load_token_bundle(const PluginKeychain& kc, std::string_view plugin_id,
                                             std::string_view provider) {
  auto text = plugin_keychain_read(kc, plugin_id, "oauth:" + std::string(provider));
  if (!text) return std::nullopt;
  auto j = parse_json_strict(*text);
  if (!j) return std::nullopt;
  auto b = token_bundle_from_json(*j);
  if (!b) return std::nullopt;
  // The keychain read registered the JSON text as a whole; the tokens inside it have to be
  // registered one by one.
  register_secret(b->access);
  if (b->refresh) register_secret(*b->refresh);
  return std::move(*b);
}

std::expected<void, ApiError> save_token_bundle(const PluginKeychain& kc, std::string_view plugin_id,
                                                std::string_view provider, const TokenBundle& b) {
  auto text = to_compact(token_bundle_to_json(b));
  if (!text) return std::unexpected(ApiError{ApiErrorCode::Internal, "encode token bundle: " + text.error(), false});
  register_secret(b.access);
  if (b.refresh) register_secret(*b.refresh);
  return plugin_keychain_write(kc, plugin_id, "oauth:" + std::string(provider), *text);
}

std::expected<TokenResponse, std::string> token_response_from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct TokenResponse"));
  TokenResponse r;
  auto access = req_text(v, "access_token");
  if (!access) return std::unexpected(access.error());
  auto refresh = opt_text(v, "refresh_token");
  if (!refresh) return std::unexpected(refresh.error());
  r.access_token = *access;
  r.refresh_token = *refresh;
  if (auto e = v.find("expires_in"); e != v.end() && !e->is_null()) {
    auto n = read_u64(*e);
    if (!n) return std::unexpected(n.error());
    r.expires_in = *n;
  }
  return r;
}

std::expected<std::string, ApiError> oauth_access_token(const PluginKeychain& kc, std::string_view plugin_id,
                                                        std::string_view provider) {
  // Taken before the load, so a second caller waits and then finds the bundle the first one
  // refreshed. The shared_ptr is declared before the guard and so outlives it.
  auto lock = bundle_lock(plugin_id, provider);
  std::lock_guard guard(*lock);
  auto bundle = load_token_bundle(kc, plugin_id, provider);
  if (!bundle) return std::unexpected(not_connected(provider));
  // A token needs more than 60 seconds left: at 1000, an expiry of 1061 is returned as it is,
  // while 1060 leads to a refresh.
  if (bundle->expiry > now_secs() + 60) return bundle->access;
  if (!bundle->refresh) return std::unexpected(not_connected(provider));

  auto client = make_http_client(30);
  if (!client) return std::unexpected(not_connected(provider));
  client->options().accept_encoding = false;  // the refresh sends only its own headers
  HttpRequest req;
  req.method = "POST";
  req.url = bundle->token_url;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.headers.emplace_back("Accept", "application/json");
  req.body = "grant_type=refresh_token&refresh_token=" + form_escape(*bundle->refresh) +
             "&client_id=" + form_escape(bundle->client_id);
  // Scopes "a" and "b" are joined to "a b" and sent as "a%20b". With no scopes the parameter is
  // left out.
  if (!bundle->scopes.empty()) {
    std::string scope;
    for (const auto& s : bundle->scopes) scope += (scope.empty() ? "" : " ") + s;
    req.body += "&scope=" + form_escape(scope);
  }
  req.max_body = 1 << 20;
  auto resp = client->send(req);
  if (!resp || resp->status >= 400) {
    log_warn("caps.oauth", "token refresh failed", {{"provider", std::string(provider)}});
    return std::unexpected(not_connected(provider));
  }
  auto j = parse_json_strict(resp->body);
  if (!j) return std::unexpected(not_connected(provider));
  auto tr = token_response_from_json(*j);
  if (!tr) return std::unexpected(not_connected(provider));
  // Starting from a copy keeps the URL, client id, scopes and account, and also the old refresh
  // token when the response brings no new one.
  TokenBundle next = *bundle;
  next.access = tr->access_token;
  if (tr->refresh_token) next.refresh = tr->refresh_token;
  // Without expires_in the token is taken to last an hour: received at 1000 it expires at 4600, so
  // calls from 4540 on refresh it.
  next.expiry = now_secs() + tr->expires_in.value_or(3600);
  // The new token is handed out only once it is stored; a failed save fails the call.
  if (!save_token_bundle(kc, plugin_id, provider, next)) return std::unexpected(not_connected(provider));
  return next.access;
}

// Does not refresh, so an expired bundle still reports connected; expiresAt is in seconds.
std::expected<Json, ApiError> oauth_status(const GrantSource& grants, const PluginKeychain& kc,
                                           std::string_view plugin_id, std::string_view provider) {
  if (auto p = check_provider(provider); !p) return std::unexpected(p.error());
  // The capability and the keychain account share the name "oauth:" plus the provider.
  if (auto g = check_capability(grants, plugin_id, "oauth:" + std::string(provider)); !g) {
    return std::unexpected(g.error());
  }
  Json j = Json::object();
  auto b = load_token_bundle(kc, plugin_id, provider);
  j["connected"] = b.has_value();
  if (b) {
    j["expiresAt"] = b->expiry;
    if (b->account) j["account"] = *b->account;
  }
  return j;
}

std::expected<void, ApiError> oauth_disconnect(const GrantSource& grants, const PluginKeychain& kc,
                                               std::string_view plugin_id, std::string_view provider) {
  if (auto p = check_provider(provider); !p) return p;
  if (auto g = check_capability(grants, plugin_id, "oauth:" + std::string(provider)); !g) return g;
  auto lock = bundle_lock(plugin_id, provider);
  std::lock_guard guard(*lock);
  return plugin_keychain_delete(kc, plugin_id, "oauth:" + std::string(provider));
}

}  // namespace tovel::caps
