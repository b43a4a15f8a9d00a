/*
 * Changes the case of UTF-8 text, normalises it and classifies characters with ICU. The ICU string
 * functions used here work on UTF-16, so non-ASCII text goes through from_utf8, the mapping and
 * to_utf8, while ASCII takes a short cut. Invalid bytes come back as U+FFFD on that road; if the
 * ICU mapping reports a failure, the input is returned unchanged.
 */
#include "tovel/core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <vector>

namespace tovel {

namespace {

std::u16string from_utf8(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  // Called first with no buffer to learn the length. That call reports a buffer overflow in err,
  // which must be cleared, since ICU functions do nothing when handed a failed code.
  u_strFromUTF8WithSub(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  std::u16string out(static_cast<std::size_t>(len), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), len, nullptr, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return {};
  return out;
}

std::string to_utf8(const std::u16string& s) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8WithSub(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  std::string out(static_cast<std::size_t>(len), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), len, nullptr, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return {};
  return out;
}

template <typename Map>
std::string map_case(std::string_view s, Map map) {
  std::u16string in = from_utf8(s);
  UErrorCode err = U_ZERO_ERROR;
  // The mapped text can differ in length from the input, as ß upper-cases to SS, so the length is
  // measured first.
  int32_t len = map(nullptr, 0, in.data(), static_cast<int32_t>(in.size()), "", &err);
  std::u16string out(static_cast<std::size_t>(len), u'\0');
  err = U_ZERO_ERROR;
  map(out.data(), len, in.data(), static_cast<int32_t>(in.size()), "", &err);
  if (U_FAILURE(err)) return std::string(s);
  return to_utf8(out);
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// ASCII text (most file names and keys) maps within ASCII under every one of
// these, so it skips the round trip through UTF-16.
std::string to_lower_full(std::string_view s) {
  if (!is_ascii(s)) return map_case(s, u_strToLower);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string to_upper_full(std::string_view s) {
  if (!is_ascii(s)) return map_case(s, u_strToUpper);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

std::string to_nfc(std::string_view s) {
  if (is_ascii(s)) return std::string(s);
  UErrorCode err = U_ZERO_ERROR;
  // The instance belongs to ICU and must not be closed.
  const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
  if (U_FAILURE(err)) return std::string(s);
  std::u16string in = from_utf8(s);
  int32_t len = unorm2_normalize(nfc, in.data(), static_cast<int32_t>(in.size()), nullptr, 0, &err);
  std::u16string out(static_cast<std::size_t>(len), u'\0');
  err = U_ZERO_ERROR;
  unorm2_normalize(nfc, in.data(), static_cast<int32_t>(in.size()), out.data(), len, &err);
  if (U_FAILURE(err)) return std::string(s);
  return to_utf8(out);
}


bool is_unicode_alphanumeric(char32_t c) {
  // c | 0x20 folds A-Z onto a-z, so one range covers both cases.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(u);
  // Numbers such as ½ are not alphabetic, so their categories are tested separately.
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace tovel
