#pragma once
// A read position over a header buffer or one property's body.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tovel::sbsar::detail {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> err(const char* message) { return std::unexpected(std::string(message)); }

// Early returns for the header parsers: TRY binds the value of an expected
// or returns its message; TRY_VOID only returns the message.
#define TRY(var, expr)                                              \
  auto var##_r = (expr);                                            \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)
#define TRY_VOID(expr)                                      \
  do {                                                      \
    auto r_ = (expr);                                       \
    if (!r_) return std::unexpected(std::move(r_.error())); \
  } while (0)

class HeaderCursor {
 public:
  explicit HeaderCursor(std::span<const std::uint8_t> buf) : buf_(buf) {}

  bool at_end() const { return pos_ >= buf_.size(); }
  Result<std::uint8_t> read_byte();
  // 7z numbers: the leading one bits of the first byte count the bytes that
  // follow (little-endian); below 8 of them, the first byte's remaining low
  // bits are the value's top bits.
  Result<std::uint64_t> read_number();
  // A number that must not exceed cap ("7z: count out of range").
  Result<std::uint64_t> read_count(std::uint64_t cap);
  Result<std::span<const std::uint8_t>> read_bytes(std::uint64_t n);
  Result<void> skip(std::uint64_t n);

 private:
  std::span<const std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

}  // namespace tovel::sbsar::detail
