#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovel {

// Standard alphabet with padding.
std::string base64_encode(const std::uint8_t* data, std::size_t len);
inline std::string base64_encode(std::string_view s) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
// Accepts the standard alphabet, with or without padding; anything else is an
// error naming the offending position.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);
// RFC 4648 section 4 exactly: the standard alphabet, the length a multiple
// of four with canonical "=" padding, zero trailing bits; nothing else (no
// white space) is accepted.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text);
// The URL-safe alphabet ("-" and "_"), trailing "=" ignored, no padding
// required (the segments of a JSON Web Token).
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);

}  // namespace tovel
