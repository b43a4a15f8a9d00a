#pragma once
// Two-step sign-in with an authenticator app (TOTP factors of the cloud's
// authentication service). Nothing about the factors is stored locally; a
// successful verification replaces the stored session by the upgraded one.
#include <expected>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel {

class App;

// The six digits of a typed code, or invalidArgument
// "cloud:mfa_invalid_code: enter the 6-digit code from your app".
std::expected<std::string, ApiError> check_mfa_code(std::string_view code);

// Refuses when a verified factor exists, drops stale unverified ones
// (ignoring their outcome), creates a new factor and answers
// {account, issuer, otpauthUri, secret}.
std::expected<Json, ApiError> mfa_enroll(App& app);
// Picks the verified factor, else the newest unverified one, proves the
// code with it and answers the status afterwards.
std::expected<Json, ApiError> mfa_verify(App& app, const std::string& digits);
// Proves the code with the verified factor, removes it and answers the
// status afterwards.
std::expected<Json, ApiError> mfa_unenroll(App& app, const std::string& digits);

}  // namespace tovel
