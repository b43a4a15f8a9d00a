#pragma once
// The two HTTP clients of the cloud and the shape of a cloud request. There
// is no retry inside the clients: the single resend after a 401 belongs to
// the callers.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/config.h"
#include "tovel/core/api_error.h"
#include "tovel/core/json.h"
#include "tovel/http/http_client.h"

namespace tovel {

inline constexpr const char* kCloudUserAgent = "Tovel-Desktop";

// 30 s for a whole request, the given User-Agent (every caller passes
// kCloudUserAgent) and the application's proxy; internal "http client: {}"
// when the HTTP library cannot start.
std::expected<HttpClient, ApiError> cloud_http_client(std::optional<std::string> user_agent = kCloudUserAgent);

// Long storage transfers: 20 s to connect, 1800 s for the whole request, no
// User-Agent and no application proxy.
std::expected<HttpClient, ApiError> transfer_http_client();

// A request to "{url}{path}" with "apikey"; a JSON body goes compact with
// the JSON content type.
HttpRequest cloud_request(const CloudConfig& config, std::string method, std::string_view path,
                          const std::optional<Json>& body = std::nullopt);

inline bool is_success(long status) { return status >= 200 && status < 300; }

// "Authorization: Bearer {token}"; the token is registered with the log's
// redaction, so it never shows in the log.
void with_bearer(HttpRequest& request, std::string_view access_token);

}  // namespace tovel
