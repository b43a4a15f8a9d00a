#pragma once
// Authenticated calls to the authentication service (the user record, the
// second-factor requests) and the two-step status shown to the user.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"
#include "tovel/http/http_client.h"

namespace tovel {

class App;

// One request to "{url}/auth/v1/{path}" with "apikey" and the bearer token
// from ensure_fresh_session; after a 401 one forced renewal and one resend.
// Answers the last reply without judging its status; a transport failure is
// network_error with the path as label.
std::expected<HttpResponse, ApiError> cloud_auth_request(App& app, const std::string& method, const std::string& path,
                                                         const std::optional<Json>& body = std::nullopt);
// cloud_auth_request, then: not 2xx is cloud_auth_error; an empty body is
// null; otherwise the parsed body (internal "cloud: {path} json: {}").
std::expected<Json, ApiError> cloud_auth_json(App& app, const std::string& method, const std::string& path,
                                              const std::optional<Json>& body = std::nullopt);

// The entries of the user record's "factors" whose "factor_type" is "totp".
std::vector<Json> totp_factors(const Json& user);
bool is_verified_factor(const Json& factor);
// The "id" of the first verified TOTP factor, when it is a text.
std::optional<std::string> verified_totp_factor_id(const Json& user);
// The text "id" of each unverified TOTP factor, in order.
std::vector<std::string> unverified_totp_factor_ids(const Json& user);
// Stable, ascending by "created_at" compared byte by byte; missing or not a
// text counts as "".
void sort_factors_by_created_at(std::vector<Json>& factors);

// The claims of a JSON Web Token: its second segment, URL-safe Base64, as a
// JSON object. Read without any check of the signature.
std::optional<Json> token_claims(std::string_view token);

// The two-step status {enrolled, enrolledAt, graceEndsAt, recoveryCodesLeft,
// required, validUntil, verifiedAt, verifiedRecently}.
//
// For display only: the claims are read, never verified, so nothing may
// ever gate access on this status ("required" is always false).
Json mfa_status_from(const Json& user, std::string_view access_token, std::uint64_t now);

// GET "user", the current access token and the time: mfa_status_from.
std::expected<Json, ApiError> read_mfa_status(App& app);

// Challenge, verify, and the verify reply becomes the stored, announced
// session (its user kept from the previous session when the reply has none).
std::expected<void, ApiError> mfa_challenge_and_verify(App& app, const std::string& factor_id,
                                                       const std::string& code);

}  // namespace tovel
