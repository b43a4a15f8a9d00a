/*
 * Builds the cloud's HTTP clients with their timeouts and identity set, and requests that carry
 * the client key, to which the bearer token is added by a separate call.
 */
#include "cloud/client.h"

#include "cloud/errors.h"

namespace tovel {

std::expected<HttpClient, ApiError> cloud_http_client(std::optional<std::string> user_agent) {
  auto client = make_http_client(30);
  if (!client) return std::unexpected(cloud_failure(ApiErrorCode::Internal, client.error(), false));
  client->options().user_agent = std::move(user_agent);
  return std::move(*client);
}

std::expected<HttpClient, ApiError> transfer_http_client() {
  auto client = make_http_client(1800);
  if (!client) return std::unexpected(cloud_failure(ApiErrorCode::Internal, client.error(), false));
  client->options().connect_timeout_secs = 20;
  client->options().proxy.reset();
  client->options().user_agent.reset();
  return std::move(*client);
}

HttpRequest cloud_request(const CloudConfig& config, std::string method, std::string_view path,
                          const std::optional<Json>& body) {
  HttpRequest r;
  r.method = std::move(method);
  // Plain joining: the base URL has no trailing slash, so path must begin with one.
  r.url = config.url + std::string(path);
  r.headers.emplace_back("apikey", config.key);
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    // Invalid UTF-8 in a string is replaced with U+FFFD; the default handler would throw here
    // instead.
    r.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return r;
}

void with_bearer(HttpRequest& request, std::string_view access_token) { with_bearer_header(request, access_token); }

}  // namespace tovel
