#pragma once
#include <string>
#include <string_view>
#include <cstddef>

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

// Decodes the character starting at s[i]: its length in bytes, 0 when the
// bytes there are not a valid sequence.
std::size_t decode_utf8_at(std::string_view s, std::size_t i, char32_t& out);
// The characters of a UTF-8 text; invalid sequences become U+FFFD.
std::u32string utf8_to_u32(std::string_view s);
void append_utf8(std::string& out, char32_t c);
std::string u32_to_utf8(std::u32string_view s);
// The Unicode White_Space property of one code point.
bool is_unicode_white_space(char32_t c);
// The first `n` characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n);
// True when every byte is a tab or printable ASCII (32 to 126): the header
// values a peer's answer or an agent's request may carry.
bool usable_header_value(std::string_view v);

}  // namespace tovel
