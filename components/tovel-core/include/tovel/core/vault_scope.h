#pragma once
// Vault scopes: each chip that uses the vault works in a separate library
// named after its plug-in id; "main" is the application's own and no chip
// reaches it.
#include <expected>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"

namespace tovel {

inline constexpr std::string_view kMainScope = "main";

// The scope name for a text: trimmed of white space; empty or "main" gives
// "main"; otherwise 1 to 64 bytes of a-z, 0-9, "_" and "-". Anything else
// fails with "invalid vault scope {trimmed} — want 1-64 chars of [a-z0-9_-]".
std::expected<std::string, std::string> validate_scope(std::string_view name);

// The scope a chip's command works on: validate_scope of its plug-in id,
// refusing "main" with "'{id as sent}' cannot address the reserved 'main'
// scope". Both refusals are invalidArgument, retryable false.
std::expected<std::string, ApiError> check_vault_scope(std::string_view plugin_id);

}  // namespace tovel
