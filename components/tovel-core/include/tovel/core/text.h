#pragma once
#include <string>
#include <string_view>

namespace tovel {

// Trims Unicode white space (the White_Space property) from both ends of a
// UTF-8 text; invalid sequences are kept as they are.
std::string_view trim_unicode_ws(std::string_view s);
// True when nothing remains after trimming.
bool is_blank(std::string_view s);
bool is_valid_utf8(std::string_view s);
// The code points of a UTF-8 text; each byte of an invalid sequence reads as
// U+FFFD.
std::u32string utf8_code_points(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string replace_invalid_utf8(std::string_view s);
// Cuts a UTF-8 text to at most max_bytes without splitting a character.
std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes);

}  // namespace tovel
