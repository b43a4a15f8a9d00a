/*
 * Signs a user in with a code sent by e-mail, in two separate calls: the first asks the server to
 * send the code, the second exchanges address and code for a session. Both normalise the address
 * the same way and check their input before any request goes out. Nothing is remembered here
 * between the calls, so the caller passes the address again. A successful verification reply is
 * parsed, turned into a session, stored and then announced.
 */
#include "cloud/sign_in.h"

#include <algorithm>

#include "cloud/client.h"
#include "cloud/config.h"
#include "cloud/errors.h"
#include "cloud/session.h"
#include "tovel/core/text.h"
#include "tovel/core/unicode.h"

namespace tovel {

namespace {

ApiError otp_invalid() {
  return cloud_failure(ApiErrorCode::InvalidArgument, "cloud:otp_invalid: check the code and try again", false);
}

// One request that creates or renews a session: no bearer token.
std::expected<HttpResponse, ApiError> post_unauthenticated(App& app, std::string_view path, const Json& body,
                                                           std::string_view label) {
  CloudConfig cfg = cloud_config(app);
  auto client = cloud_http_client();
  if (!client) return std::unexpected(client.error());
  auto resp = client->send(cloud_request(cfg, "POST", path, body));
  if (!resp) return std::unexpected(network_error(label, resp.error().text));
  // A failure status becomes an error here, so the callers see only successful replies.
  if (!is_success(resp->status)) return std::unexpected(cloud_auth_error(resp->status, resp->body));
  return std::move(*resp);
}

}  // namespace

std::string normalize_email(std::string_view email) { return to_lower_full(trim_unicode_ws(email)); }

bool is_valid_email(std::string_view normalized) {
  std::string_view e = trim_unicode_ws(normalized);
  auto at = e.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view domain = e.substr(at + 1);
  // The search for "." must come first: an address ending in "@" has an empty domain, on which
  // front() is undefined.
  if (domain.find('.') == std::string_view::npos || domain.front() == '.') return false;
  if (e.back() == '.') return false;
  if (e.size() > 254) return false;
  auto cps = utf8_code_points(e);
  return std::none_of(cps.begin(), cps.end(), [](char32_t c) { return is_unicode_white_space(c); });
}

std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::expected<void, ApiError> send_sign_in_code(App& app, std::string_view email) {
  std::string addr = normalize_email(email);
  if (!is_valid_email(addr)) {
    return std::unexpected(cloud_failure(ApiErrorCode::InvalidArgument,
                                         "cloud:email_address_invalid: enter a valid email address", false));
  }
  Json body = Json::object();
  body["create_user"] = true;
  body["email"] = addr;
  auto resp = post_unauthenticated(app, "/auth/v1/otp", body, "send code");
  if (!resp) return std::unexpected(resp.error());
  return {};
}

std::expected<CloudSessionInfo, ApiError> verify_sign_in_code(App& app, std::string_view email,
                                                              std::string_view code) {
  std::string addr = normalize_email(email);
  std::string token = digits_only(code);
  // Separators in the typed code are already gone: "123 456" counts as 6 digits and passes, while
  // "12345" is refused without a request.
  if (!is_valid_email(addr) || token.size() < 6 || token.size() > 10) return std::unexpected(otp_invalid());
  Json body = Json::object();
  body["email"] = addr;
  body["token"] = token;
  body["type"] = "email";
  auto resp = post_unauthenticated(app, "/auth/v1/verify", body, "verify code");
  if (!resp) return std::unexpected(resp.error());
  auto parsed = parse_auth_response(resp->body);
  if (!parsed) {
    return std::unexpected(cloud_failure(ApiErrorCode::Internal, "cloud: verify json: " + parsed.error(), false));
  }
  // No previous session is offered as a fallback, so a reply without a user is an error.
  auto session = session_from_auth_response(*parsed, cloud_state(app).now(), std::nullopt);
  if (!session) return std::unexpected(session.error());
  // Storing comes before announcing because the announcement reads the slot; if storing fails,
  // nothing is announced.
  if (auto p = persist_cloud_session(app, *session); !p) return std::unexpected(p.error());
  announce_cloud_session(app);
  return cloud_session_info(current_cloud_session(app));
}

}  // namespace tovel
