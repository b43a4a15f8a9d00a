/*
 * Supplies the parsers with small helpers over a byte span. The number readers and at() rely on
 * fits() before touching memory, while sub() clamps instead of failing. Spans and views returned
 * here borrow the caller's buffer, which must outlive them.
 */
#pragma once
// Bounds-checked reads of fixed-width numbers from untrusted bytes: every
// offset is checked against the length without overflow, and a read that
// does not fit gives nothing.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tovel/core/text.h"

namespace tovel::media::detail {

using Bytes = std::span<const std::uint8_t>;

// The first test keeps the subtraction from wrapping, and off + n is never computed, so a huge n
// cannot overflow. With 10 bytes, offset 8 and n = 4, the 2 bytes left are fewer than 4 and the
// answer is false.
inline bool fits(Bytes b, std::uint64_t off, std::uint64_t n) { return off <= b.size() && b.size() - off >= n; }

inline Bytes sub(Bytes b, std::uint64_t off) { return off >= b.size() ? Bytes{} : b.subspan(off); }
// A length past the end is cut to what remains, so the result may be shorter than n.
inline Bytes sub(Bytes b, std::uint64_t off, std::uint64_t n) {
  if (off >= b.size()) return {};
  return b.subspan(off, std::min<std::uint64_t>(n, b.size() - off));
}

template <class T>
std::optional<T> be(Bytes b, std::uint64_t off) {
  if (!fits(b, off, sizeof(T))) return std::nullopt;
  T v = 0;
  // Most significant byte first: 12 34 gives 0x12, then 0x1234.
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | b[off + i]);
  return v;
}
template <class T>
std::optional<T> le(Bytes b, std::uint64_t off) {
  if (!fits(b, off, sizeof(T))) return std::nullopt;
  T v = 0;
  // Walks from the last byte down, so 34 12 also gives 0x1234. The test decrements i before the
  // body uses it, which lets an unsigned index stop at zero.
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | b[off + i]);
  return v;
}
inline std::optional<std::uint16_t> be16(Bytes b, std::uint64_t off) { return be<std::uint16_t>(b, off); }
inline std::optional<std::uint32_t> be32(Bytes b, std::uint64_t off) { return be<std::uint32_t>(b, off); }
inline std::optional<std::uint64_t> be64(Bytes b, std::uint64_t off) { return be<std::uint64_t>(b, off); }
inline std::optional<std::uint16_t> le16(Bytes b, std::uint64_t off) { return le<std::uint16_t>(b, off); }
inline std::optional<std::uint32_t> le32(Bytes b, std::uint64_t off) { return le<std::uint32_t>(b, off); }

inline std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// Returns an owned string, unlike as_text, which is only a view.
inline std::string lossy(Bytes b) { return replace_invalid_utf8(as_text(b)); }
inline bool starts_with(Bytes b, std::string_view s) { return as_text(b).starts_with(s); }
inline bool at(Bytes b, std::uint64_t off, std::string_view s) {
  return fits(b, off, s.size()) && std::memcmp(b.data() + off, s.data(), s.size()) == 0;
}

}  // namespace tovel::media::detail
