#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"

namespace tovel {

// A name that becomes one segment of a server URL or a file name: 1 to 200
// bytes, not "." or "..", no "/" or "\", no control characters. Fails with
// invalidArgument "invalid {kind} '{value}'".
std::expected<void, ApiError> validate_identifier(std::string_view value, std::string_view kind);

// At most `max_chars` characters of `text`, each printable ASCII character
// kept and every other character replaced by "_": safe for an HTTP header.
std::string printable_ascii(std::string_view text, std::size_t max_chars);

}  // namespace tovel
