#pragma once
// In-memory LZMA and LZMA2 decoders for single-coder 7z folders. The output
// buffer is the dictionary: every byte produced stays in it and matches copy
// from it, so no separate window exists and the dictionary size the streams
// announce is never read. Messages begin "lzma: " or "lzma2: ".
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <tovel/sbsar/bytes.h>

namespace tovel::sbsar {

// Literal context, literal position and position bits from one properties
// byte (at most 224).
struct LzmaProps {
  unsigned lc = 3;
  unsigned lp = 0;
  unsigned pb = 2;
};
std::expected<LzmaProps, std::string> lzma_props_from_byte(std::uint8_t b);

// Raw LZMA: only the first property byte is used. Decodes at most bound
// bytes; fewer when the stream carries an end marker earlier.
std::expected<Bytes, std::string> lzma_decode(std::span<const std::uint8_t> props,
                                              std::span<const std::uint8_t> input, std::uint64_t bound);

// Raw LZMA2 chunks; stops at the end control byte or when bound bytes exist.
std::expected<Bytes, std::string> lzma2_decode(std::span<const std::uint8_t> input, std::uint64_t bound);

}  // namespace tovel::sbsar
