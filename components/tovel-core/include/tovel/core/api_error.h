#pragma once
// The one error record every failing command hands the interface.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovel/core/json.h"

namespace tovel {

// The order is part of the type.
enum class ApiErrorCode : std::uint8_t {
  InvalidState,
  NotFound,
  InvalidArgument,
  Io,
  PermissionDenied,
  Busy,
  Internal,
  ModuleDisabled,
  PluginFailed,
};

std::string_view wire_name(ApiErrorCode code);  // "invalidState"
std::string_view text_name(ApiErrorCode code);  // "InvalidState"
std::optional<ApiErrorCode> code_from_wire(std::string_view wire);

struct ApiError {
  ApiErrorCode code = ApiErrorCode::Internal;
  std::string message;
  std::optional<bool> retryable;  // absent: the body makes no claim

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

ApiError command_error(ApiErrorCode code, std::string_view message);
ApiError internal_error(std::string message);

// {"code":..., "message":..., "retryable":...}; "retryable" left out when absent.
Json serialize_api_error(const ApiError& e);
// "InvalidState: not signed in to a team server"
std::string to_text(const ApiError& e);
// ApiError { code: Internal, message: "x", retryable: false }
std::string to_diagnostic(const ApiError& e);

}  // namespace tovel
