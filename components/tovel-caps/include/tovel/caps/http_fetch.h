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
#include "tovel/http/http_client.h"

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

// Sends the request and follows redirects one hop at a time, each new host
// passing the gate before it is contacted; credential headers (the standard
// ones and `credential_header`) are dropped when the host changes.
std::expected<HttpResponse, HttpError> send_granted(const GrantSource& grants, std::string_view plugin_id,
                                                   const HttpClient& client, HttpRequest request,
                                                   const std::optional<std::string>& credential_header);

// The gate part of caps_http_fetch (decode, URL, capability), then the
// request: {status, headers, body}.
std::expected<Json, ApiError> http_fetch(const GrantSource& grants, const PluginKeychain& kc,
                                         std::string_view plugin_id, const Json& req);

}  // namespace tovel::caps
