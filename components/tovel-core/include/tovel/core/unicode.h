#pragma once
#include <string>
#include <string_view>

namespace tovel {

// Full Unicode case mapping and normalisation (ICU, root locale), on UTF-8.
// Invalid sequences become U+FFFD first, so the result is always valid UTF-8.
// Full mapping may change the length ("ß" upper-cases to "SS", "İ" lower-cases
// to "i̇").
std::string to_lower_full(std::string_view s);
std::string to_upper_full(std::string_view s);
// Canonical composition (NFC).
std::string to_nfc(std::string_view s);
// Alphabetic (the Alphabetic property) or numeric (general category Nd, Nl
// or No).
bool is_unicode_alphanumeric(char32_t c);

}  // namespace tovel
