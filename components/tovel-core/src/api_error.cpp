/*
 * Turns ApiError values into the forms they leave in: a JSON object, a line of text and a
 * diagnostic dump. Two name tables, both indexed by the error code, supply the spellings, and
 * code_from_wire searches the wire table to get from a name back to its code.
 */
#include "tovel/core/api_error.h"

#include <array>

namespace tovel {

namespace {
// Position equals the code's enum value here and in kText, so a reordered or added code must
// change both tables; at() throws std::out_of_range for a value past their end.
constexpr std::array<std::string_view, 9> kWire = {"invalidState", "notFound", "invalidArgument",
                                                   "io",           "permissionDenied", "busy",
                                                   "internal",     "moduleDisabled",   "pluginFailed"};
constexpr std::array<std::string_view, 9> kText = {"InvalidState", "NotFound", "InvalidArgument",
                                                   "Io",           "PermissionDenied", "Busy",
                                                   "Internal",     "ModuleDisabled",   "PluginFailed"};
}  // namespace

std::string_view wire_name(ApiErrorCode code) { return kWire.at(static_cast<std::size_t>(code)); }
std::string_view text_name(ApiErrorCode code) { return kText.at(static_cast<std::size_t>(code)); }

std::optional<ApiErrorCode> code_from_wire(std::string_view wire) {
  for (std::size_t i = 0; i < kWire.size(); ++i) {
    if (kWire[i] == wire) return static_cast<ApiErrorCode>(i);
  }
  return std::nullopt;
}

// Leaves retryable unset, so serialize_api_error omits the key, while internal_error yields an
// explicit false.
ApiError command_error(ApiErrorCode code, std::string_view message) {
  return ApiError{code, std::string(message), std::nullopt};
}

ApiError internal_error(std::string message) { return ApiError{ApiErrorCode::Internal, std::move(message), false}; }

Json serialize_api_error(const ApiError& e) {
  Json j = Json::object();
  j["code"] = std::string(wire_name(e.code));
  j["message"] = e.message;
  if (e.retryable) j["retryable"] = *e.retryable;
  return j;
}

std::string to_text(const ApiError& e) { return std::string(text_name(e.code)) + ": " + e.message; }

std::string to_diagnostic(const ApiError& e) {
  std::string r = "ApiError { code: " + std::string(text_name(e.code)) + ", message: " + Json(e.message).dump() +
                  ", retryable: ";
  r += e.retryable ? (*e.retryable ? "true" : "false") : "absent";
  return r + " }";
}

}  // namespace tovel
