#pragma once
// Signing a chip in to an OAuth 2.0 provider: authorization code with PKCE
// (S256) and a state, the browser sent to the provider, the redirect taken
// by a one-shot listener on 127.0.0.1, the code exchanged for tokens that
// are stored for the chip and never handed to it.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/caps/oauth_tokens.h"

namespace tovel::caps {

struct OAuthConfig {
  std::string authUrl;
  std::string tokenUrl;
  std::string clientId;
  std::vector<std::string> scopes;
  std::optional<std::string> audience;
  std::optional<std::string> redirect;
};

std::expected<OAuthConfig, std::string> oauth_config_from_json(const Json& v);

struct Pkce {
  std::string verifier;   // 64 lower-case hex digits
  std::string challenge;  // base64url(SHA-256(verifier)), no padding
  std::string state;      // 32 lower-case hex digits
};
Pkce make_pkce();

// The authorization URL: `authUrl` with its own query first, then the
// flow's parameters form-encoded.
std::expected<std::string, std::string> authorization_url(const OAuthConfig& c, const std::string& redirect_uri,
                                                          const Pkce& p);

// Opens a URL in the user's browser.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

struct ConnectOptions {
  UrlOpener open_url;
  std::chrono::milliseconds redirect_timeout = std::chrono::seconds(180);
};

// The whole flow, blocking; answers {connected, expiresAt}.
std::expected<Json, ApiError> oauth_connect(const GrantSource& grants, const PluginKeychain& kc,
                                            std::string_view plugin_id, std::string_view provider,
                                            const Json& config, const ConnectOptions& options);

}  // namespace tovel::caps
