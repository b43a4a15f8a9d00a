#pragma once
// Sign-in by a one-time code sent by e-mail.
#include <expected>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"
#include "tovel/core/engine_event.h"

namespace tovel {

class App;

// Unicode white space trimmed from both ends, then full Unicode lower-casing.
std::string normalize_email(std::string_view email);
// One "@", not first; a domain after it with a "." and not starting with
// one; no final "."; at most 254 bytes; no white space anywhere.
bool is_valid_email(std::string_view normalized);
// The ASCII digits of a text, in order.
std::string digits_only(std::string_view text);

// POST "otp" with {create_user: true, email}; no bearer token.
std::expected<void, ApiError> send_sign_in_code(App& app, std::string_view email);
// POST "verify" with {email, token, type: "email"}; the reply becomes the
// stored, announced session. Answers the slot's CloudSessionInfo afterwards.
std::expected<CloudSessionInfo, ApiError> verify_sign_in_code(App& app, std::string_view email,
                                                              std::string_view code);

}  // namespace tovel
