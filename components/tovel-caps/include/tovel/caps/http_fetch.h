#pragma once
// Outbound HTTP for chips: only to hosts their manifest grants ("http:{host}",
// checked again on every redirect), authorised by a secret or an OAuth token
// that never leaves the host.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tovel/caps/oauth_tokens.h"
#include "tovel/caps/secrets.h"
#include "tovel/core/json.h"

namespace tovel::caps {

inline constexpr std::size_t kFetchBodyCap = 8 * 1024 * 1024;

struct HttpAuth {
  std::optional<std::string> secret;
  std::optional<std::string> oauth;
  std::optional<std::string> scheme;
  std::optional<std::string> header;
};

std::expected<HttpAuth, std::string> http_auth_from_json(const Json& v);

// The header value for the request ("Bearer …", "Token …", "Basic …" or raw).
std::expected<std::string, ApiError> auth_header_value(const PluginKeychain& kc, std::string_view plugin_id,
                                                       const HttpAuth& auth);

// The host of an absolute URL as the gate sees it, or the command's errors
// ("bad url: {}", "url has no host").
std::expected<std::string, ApiError> url_host(std::string_view url);

// The gate part of caps_http_fetch (decode, URL, capability), then the
// request: {status, headers, body}.
std::expected<Json, ApiError> http_fetch(const GrantSource& grants, const PluginKeychain& kc,
                                         std::string_view plugin_id, const Json& req);

}  // namespace tovel::caps
