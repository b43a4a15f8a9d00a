/*
 * Bounds-checked reads that advance one position through a buffer. Numbers, counts and skips all
 * go through read_byte and read_bytes, whose checks therefore cover them.
 */
#include "header_cursor.h"

namespace tovel::sbsar::detail {

Result<std::uint8_t> HeaderCursor::read_byte() {
  if (pos_ >= buf_.size()) return err("7z: header truncated");
  return buf_[pos_++];
}

Result<std::uint64_t> HeaderCursor::read_number() {
  auto first = read_byte();
  if (!first) return std::unexpected(first.error());
  unsigned n = 0;
  while (n < 8 && (*first & (0x80u >> n))) ++n;
  auto bytes = read_bytes(n);
  if (!bytes) return std::unexpected(bytes.error());
  std::uint64_t value = 0;
  for (unsigned i = 0; i < n; ++i) value |= std::uint64_t((*bytes)[i]) << (8 * i);
  // The bytes 0x81 0x2C give n = 1, low byte 0x2C and top bits 1, so 0x12C = 300. With n = 8 the
  // shift would be 64 and undefined.
  if (n < 8) value |= std::uint64_t(*first & (0x7Fu >> n)) << (8 * n);
  return value;
}

Result<std::uint64_t> HeaderCursor::read_count(std::uint64_t cap) {
  auto v = read_number();
  if (!v) return v;
  if (*v > cap) return err("7z: count out of range");
  return v;
}

Result<std::span<const std::uint8_t>> HeaderCursor::read_bytes(std::uint64_t n) {
  // Keeps pos_ + n from wrapping in the next check.
  if (n > SIZE_MAX - pos_) return err("7z: overflow");
  if (pos_ + n > buf_.size()) return err("7z: header truncated");
  auto s = buf_.subspan(pos_, std::size_t(n));
  pos_ += std::size_t(n);
  return s;
}

Result<void> HeaderCursor::skip(std::uint64_t n) {
  auto b = read_bytes(n);
  if (!b) return std::unexpected(b.error());
  return {};
}

}  // namespace tovel::sbsar::detail
