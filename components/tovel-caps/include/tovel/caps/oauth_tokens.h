#pragma once
// A chip's OAuth token bundles, one per provider, in the chip's key store
// service under "oauth:{provider}", refreshed shortly before they expire.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/caps/secrets.h"
#include "tovel/core/json.h"

namespace tovel::caps {

struct TokenBundle {
  std::string access;
  std::optional<std::string> refresh;
  std::uint64_t expiry = 0;  // Unix seconds
  std::string token_url;
  std::string client_id;
  std::optional<std::string> account;
  std::vector<std::string> scopes;
};

std::expected<TokenBundle, std::string> token_bundle_from_json(const Json& v);
Json token_bundle_to_json(const TokenBundle& b);

// The lock that refreshes, sign-ins and disconnects of one bundle share.
std::shared_ptr<std::mutex> bundle_lock(std::string_view plugin_id, std::string_view provider);

std::optional<TokenBundle> load_token_bundle(const PluginKeychain& kc, std::string_view plugin_id,
                                             std::string_view provider);
std::expected<void, ApiError> save_token_bundle(const PluginKeychain& kc, std::string_view plugin_id,
                                                std::string_view provider, const TokenBundle& b);

// {access_token, refresh_token?, expires_in?} of a token endpoint's reply.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};
std::expected<TokenResponse, std::string> token_response_from_json(const Json& v);

// The access token to send, refreshed first when it expires within 60 s;
// permissionDenied "oauth provider '{}' is not connected" otherwise.
std::expected<std::string, ApiError> oauth_access_token(const PluginKeychain& kc, std::string_view plugin_id,
                                                        std::string_view provider);

std::expected<Json, ApiError> oauth_status(const GrantSource& grants, const PluginKeychain& kc,
                                           std::string_view plugin_id, std::string_view provider);
std::expected<void, ApiError> oauth_disconnect(const GrantSource& grants, const PluginKeychain& kc,
                                               std::string_view plugin_id, std::string_view provider);

}  // namespace tovel::caps
