/*
 * Checks identifiers and reduces text to printable ASCII, both by stepping through the bytes with
 * one lenient UTF-8 decoder that moves on at least one byte each time.
 */
#include "tovel/core/identifiers.h"

namespace tovel {

namespace {

// Decodes one UTF-8 character; an invalid byte counts as one character of its own.
std::size_t next_char(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  // A sequence cut short by the end of the text counts as a single byte, so the loop below stays
  // inside `s`.
  if (i + len > s.size()) len = 1;
  // The mask keeps the lead byte's payload bits: for two bytes it is 0xFF >> 3 = 0x1F.
  cp = len == 1 ? b : b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

}  // namespace

std::expected<void, ApiError> validate_identifier(std::string_view value, std::string_view kind) {
  auto bad = [&] {
    return std::unexpected(ApiError{ApiErrorCode::InvalidArgument,
                                    "invalid " + std::string(kind) + " '" + std::string(value) + "'", false});
  };
  // The limit counts bytes, not characters.
  if (value.empty() || value.size() > 200) return bad();
  if (value == "." || value == "..") return bad();
  if (value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos) return bad();
  for (std::size_t i = 0; i < value.size();) {
    char32_t cp;
    i += next_char(value, i, cp);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return bad();
  }
  return {};
}

std::string printable_ascii(std::string_view text, std::size_t max_chars) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && out.size() < max_chars;) {
    char32_t cp;
    i += next_char(text, i, cp);
    // One output character per decoded character, so a two-byte letter becomes a single '_'.
    out.push_back(cp >= 0x20 && cp <= 0x7E ? static_cast<char>(cp) : '_');
  }
  return out;
}

}  // namespace tovel
