#include "tovel/assets/hash.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <blake3.h>

#include "blake3_tree.h"
#include "io.h"

namespace tovel::assets {
namespace {

// Large sequential reads keep the system-call cost per byte negligible beside
// the SIMD hashing, while memory stays fixed whatever the file's size.
constexpr std::size_t kReadSize = 1 << 20;
// Files below this size are read through a buffer on the caller's stack.
constexpr std::size_t kSmallFile = 64 * 1024;

std::string hex_of(const std::uint8_t (&out)[BLAKE3_OUT_LEN]);

std::string digest_hex(blake3_hasher& hasher) {
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  return hex_of(out);
}

std::string hex_of(const std::uint8_t (&out)[BLAKE3_OUT_LEN]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * sizeof out, '0');
  for (std::size_t i = 0; i < sizeof out; ++i) {
    hex[2 * i] = kHex[out[i] >> 4];
    hex[2 * i + 1] = kHex[out[i] & 15];
  }
  return hex;
}

// Files at least this large are hashed on several threads; smaller ones on
// the caller's thread alone, since a scan gets its parallelism from hashing
// many files at once.
constexpr std::uint64_t kParallelFrom = std::uint64_t{16} << 20;
// Each worker reads and hashes runs of this many bytes (a power-of-two number
// of chunks, so each run is one subtree of the hash's tree).
constexpr std::size_t kRun = TOVEL_BLAKE3_MAX_RUN;

// Answers the digest, or nothing when the file did not keep the size it had
// when the hash began (the caller then hashes it as a stream), or an errno.
std::expected<std::optional<std::string>, int> hash_parallel(int fd, std::uint64_t size) {
  const std::uint64_t runs = (size + kRun - 1) / kRun;
  std::vector<std::uint8_t> cvs(runs * 32);
  std::atomic<std::uint64_t> next{0};
  std::atomic<int> failed{0};       // errno of a failed read
  std::atomic<bool> changed{false};  // a read came back short
  auto work = [&] {
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[kRun]);
    if (!buf) {
      failed = ENOMEM;
      return;
    }
    for (;;) {
      const std::uint64_t i = next.fetch_add(1);
      if (i >= runs || failed || changed) return;
      const std::uint64_t at = i * kRun;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, size - at));
      std::size_t got = 0;
      while (got < want) {
        ssize_t n = ::pread(fd, buf.get() + got, want - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failed = errno;
          return;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got < want) {
        changed = true;
        return;
      }
      tovel_blake3_subtree_cv(buf.get(), want, at / TOVEL_BLAKE3_CHUNK_LEN, cvs.data() + i * 32);
    }
  };
  const unsigned threads = static_cast<unsigned>(
      std::clamp<std::uint64_t>(std::min<std::uint64_t>(std::thread::hardware_concurrency(), runs / 2), 1, 16));
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than wished for still finish the work.
  }
  work();
  for (auto& t : pool) t.join();
  if (failed) return std::unexpected(failed.load());
  if (changed) return std::optional<std::string>{};
  // A file that grew is hashed again as a stream, as a sequential read sees it.
  std::uint8_t probe;
  ssize_t more = ::pread(fd, &probe, 1, static_cast<off_t>(size));
  if (more != 0) return std::optional<std::string>{};
  std::uint8_t out[BLAKE3_OUT_LEN];
  tovel_blake3_root_of(cvs.data(), runs, out);
  return std::optional<std::string>(hex_of(out));
}

}  // namespace

std::expected<std::string, std::string> hash_file_hex(const std::filesystem::path& path) {
  // The file is read, not mapped: a file in a shared folder that shrinks while
  // it is hashed must give a read result, not a SIGBUS.
  auto fd = detail::open_read(path);
  if (!fd) return std::unexpected(detail::errno_text(fd.error()));
  return hash_fd_hex(fd->get());
}

std::expected<std::string, std::string> hash_fd_hex(int fd) {
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const auto size = regular ? std::uint64_t(st.st_size) : std::uint64_t{0};
  if (regular && size >= kParallelFrom) {
    auto digest = hash_parallel(fd, size);
    if (!digest) return std::unexpected(detail::errno_text(digest.error()));
    if (*digest) return std::move(**digest);
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(detail::errno_text(errno));
  }
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  auto stream = [&](std::uint8_t* buf, std::size_t len) -> std::expected<std::string, std::string> {
    for (;;) {
      long n = detail::read_some(fd, buf, len);
      if (n < 0) return std::unexpected(detail::errno_text(errno));
      if (n == 0) break;
      blake3_hasher_update(&hasher, buf, static_cast<std::size_t>(n));
    }
    return digest_hex(hasher);
  };
  // Most asset files are small: they go through a buffer on the stack, with
  // no allocation and no read-ahead advice, which they would not profit from.
  if (regular && size < kSmallFile) {
    std::uint8_t small[kSmallFile];
    return stream(small, sizeof small);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[kReadSize]);
  if (!buf) return std::unexpected(detail::errno_text(ENOMEM));
  return stream(buf.get(), kReadSize);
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
