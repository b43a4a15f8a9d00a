/*
 * Turns failed cloud requests into ApiError values, choosing the code, the message and the retry
 * flag together. For a failing reply, body_object reads the body and first_string picks the
 * service's own text, with "HTTP {status}" standing in when there is none. The functions share no
 * state.
 */
#include "cloud/errors.h"

#include <initializer_list>
#include <optional>
#include <string>

namespace tovel {

namespace {

// The order of the keys is their priority, and a value that isn't a string is passed over:
// {"error_code": 42, "error": "x"} gives "x".
std::optional<std::string> first_string(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

ApiErrorCode code_by_status(long status) {
  return status >= 500 ? ApiErrorCode::Internal : ApiErrorCode::InvalidArgument;
}

}  // namespace

ApiError cloud_failure(ApiErrorCode code, std::string message, bool retryable) {
  return ApiError{code, std::move(message), retryable};
}

Json body_object(std::string_view body) {
  auto j = parse_json(body);
  if (!j || !j->is_object()) return Json::object();
  return std::move(*j);
}

ApiError network_error(std::string_view label, std::string_view transport_error) {
  return cloud_failure(ApiErrorCode::Internal,
                       "cloud:network: couldn't reach Tovel Cloud (" + std::string(label) + "): " +
                           std::string(transport_error),
                       true);
}

// With an empty body, 404 gives "cloud:http_404: HTTP 404", not retryable, and 503 gives
// "cloud:unexpected_failure: HTTP 503", retryable.
ApiError cloud_auth_error(long status, std::string_view body) {
  Json obj = body_object(body);
  std::string code;
  if (auto c = first_string(obj, {"error_code", "error"})) {
    code = *c;
  } else if (status == 429) {
    code = "over_request_rate_limit";
  } else if (status < 500) {
    code = "http_" + std::to_string(status);
  } else {
    code = "unexpected_failure";
  }
  std::string text = first_string(obj, {"msg", "message", "error_description"})
                         .value_or("HTTP " + std::to_string(status));
  // 429 is tested first because code_by_status would class it as InvalidArgument, like other
  // statuses below 500.
  ApiErrorCode api = status == 429 ? ApiErrorCode::Busy : code_by_status(status);
  return cloud_failure(api, "cloud:" + code + ": " + text, status == 429 || status >= 500);
}

ApiError storage_error(long status, std::string_view body) {
  Json obj = body_object(body);
  std::string text = first_string(obj, {"message"}).value_or("HTTP " + std::to_string(status));
  ApiErrorCode api = (status == 401 || status == 403) ? ApiErrorCode::PermissionDenied : code_by_status(status);
  return cloud_failure(api, "storage:" + std::to_string(status) + ": " + text, status >= 500);
}

ApiError body_broke_off(std::string_view what, const ApiError& network) {
  std::string_view why = network.message;
  // Strips the wrapper that network_error adds: "cloud:network: couldn't reach Tovel Cloud
  // (label): timed out" leaves "timed out". The cut is at the first "): ", so a label containing
  // that would end it early. A message in another form is kept whole.
  if (const std::size_t cut = why.find("): "); why.starts_with("cloud:network:") && cut != std::string_view::npos) {
    why.remove_prefix(cut + 3);
  }
  return cloud_failure(ApiErrorCode::Io, std::string(what) + ": " + std::string(why), false);
}

ApiError not_signed_in_error() {
  return cloud_failure(ApiErrorCode::InvalidState, "cloud:not_signed_in: sign in to Tovel Cloud", true);
}

}  // namespace tovel
