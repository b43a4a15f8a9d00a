/*
 * Converts bytes to standard padded base64 and back, with three decoders of different strictness.
 * The core decoder gathers six bits per symbol and emits a byte whenever eight are held. The
 * strict and URL forms check or rewrite their input first and then hand it to that decoder, which
 * reports a bad symbol with its offset.
 */
#include "tovel/core/base64.h"

namespace tovel {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t len) {
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < len; i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes remain, and the missing ones count as zero bits. The single byte 0x4D gives v
  // = 0x4D0000, the indices 19 and 16, and so "TQ==".
  if (i < len) {
    std::uint32_t v = data[i] << 16;
    if (i + 1 < len) v |= data[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  std::size_t end = text.size();
  std::size_t pad = 0;
  while (end > 0 && text[end - 1] == '=' && pad < 2) {
    --end;
    ++pad;
  }
  if (pad > 0 && text.size() % 4 != 0) return std::unexpected("Invalid padding");
  // A lone symbol in the last group carries six bits, too few for a byte. Text without padding,
  // such as "TQ", passes.
  if (end % 4 == 1) return std::unexpected("Invalid input length");
  std::vector<std::uint8_t> out;
  out.reserve(end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    int v = value_of(text[i]);
    if (v < 0) return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) +
                                      ", offset " + std::to_string(i) + ".");
    // Bits of bytes already emitted shift out at the top of acc; only the low, pending bits
    // matter.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("Invalid input length");
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view data = text.substr(0, text.size() - pad);
  if (!data.empty()) {
    // The bits after the last whole byte must be zero (one spelling per
    // byte string).
    int last = value_of(data.back());
    // "TR==" is refused, since R is 17 and 17 & 0xF is 1; base64_decode reads it as the same byte
    // as "TQ==".
    if (last >= 0 && ((pad == 1 && (last & 0x3) != 0) || (pad == 2 && (last & 0xF) != 0))) {
      return std::unexpected("Invalid last symbol");
    }
  }
  return base64_decode(text);
}

std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string standard(text);
  // Symbols are replaced one for one, so offsets in errors still fit the text as given.
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/') {
      return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                             std::to_string(&c - standard.data()) + ".");
    }
  }
  return base64_decode(standard);
}

}  // namespace tovel
