#pragma once
// The allow-listed remote procedures of the cloud's REST service.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel {

class App;

// The 162 procedure names, in table order.
std::span<const std::string_view> rpc_allow_list();
// Exact comparison (same length, same bytes).
bool is_allowed_rpc(std::string_view name);

// permissionDenied "cloud: `{}` is not an allowed Tovel Cloud call".
ApiError rpc_not_allowed(std::string_view name);

// A failing reply as "pg:{code}: {message}{ retry suffix}", the code by the
// database error code, else by status; retryable for 429 and 5xx.
ApiError rpc_failure(long status, std::string_view body, const std::optional<std::string>& retry_after);

// Checks the name, POSTs the argument object to "{url}/rest/v1/rpc/{name}"
// with "apikey" and the bearer token, renews and resends once after a 401.
// Answers the procedure's JSON result (null for an empty body).
std::expected<Json, ApiError> call_cloud_rpc(App& app, std::string_view name, const Json& args);

}  // namespace tovel
