/*
 * Picks one to four bytes by the size of the code point: a lead byte with the top bits, then six
 * bits per byte, so U+20AC becomes E2 82 AC.
 */
#pragma once
#include <string>

namespace tovel::sbsar::detail {

// Appends one Unicode scalar value as UTF-8.
inline void append_utf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
}

}  // namespace tovel::sbsar::detail
