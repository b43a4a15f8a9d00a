#include "tovel/assets/hash.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>

#include <blake3.h>

#include "io.h"

namespace tovel::assets {
namespace {

// Large sequential reads keep the system-call cost per byte negligible beside
// the SIMD hashing, while memory stays fixed whatever the file's size.
constexpr std::size_t kReadSize = 1 << 20;

std::string digest_hex(blake3_hasher& hasher) {
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * sizeof out, '0');
  for (std::size_t i = 0; i < sizeof out; ++i) {
    hex[2 * i] = kHex[out[i] >> 4];
    hex[2 * i + 1] = kHex[out[i] & 15];
  }
  return hex;
}

}  // namespace

std::expected<std::string, std::string> hash_file_hex(const std::filesystem::path& path) {
  // The file is read, not mapped: a file in a shared folder that shrinks while
  // it is hashed must give a read result, not a SIGBUS.
  auto fd = detail::open_read(path);
  if (!fd) return std::unexpected(detail::errno_text(fd.error()));
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[kReadSize]);
  if (!buf) return std::unexpected(detail::errno_text(ENOMEM));
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (;;) {
    long n = detail::read_some(fd->get(), buf.get(), kReadSize);
    if (n < 0) return std::unexpected(detail::errno_text(errno));
    if (n == 0) break;
    blake3_hasher_update(&hasher, buf.get(), static_cast<std::size_t>(n));
  }
  return digest_hex(hasher);
}

std::string hash_bytes_hex(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  return digest_hex(hasher);
}

struct StreamHasher::State {
  blake3_hasher hasher;
};

StreamHasher::StreamHasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
StreamHasher::~StreamHasher() = default;

void StreamHasher::update(const void* data, std::size_t len) { blake3_hasher_update(&state_->hasher, data, len); }

std::string StreamHasher::finish_hex() { return digest_hex(state_->hasher); }

}  // namespace tovel::assets
