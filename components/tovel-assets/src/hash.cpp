#include "tovel/assets/hash.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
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

// A file that cannot be mapped is read in large runs, which keep the
// system-call cost per byte negligible beside the SIMD hashing.
constexpr std::size_t kReadSize = 1 << 20;
// Files below this size are read through a buffer on the caller's stack.
constexpr std::size_t kSmallFile = kHeldFileBytes;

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

// A file is hashed from a read-only mapping of it: no copy into a buffer,
// and the kernel maps the cached pages in one go. A file in a shared folder
// may shrink while it is hashed, and touching a page past its new end raises
// SIGBUS; the handler below turns that into a jump back to the hashing
// thread's guard (only for the mapping that thread is reading; any other
// SIGBUS goes where it went before), and the file is then hashed as a stream.
struct MapGuard {
  sigjmp_buf jump;
  const std::uint8_t* lo;
  const std::uint8_t* hi;
};
thread_local MapGuard* t_guard = nullptr;
struct sigaction g_previous {};

void on_sigbus(int sig, siginfo_t* info, void* context) {
  MapGuard* g = t_guard;
  const auto* addr = static_cast<const std::uint8_t*>(info->si_addr);
  if (g && addr >= g->lo && addr < g->hi) siglongjmp(g->jump, 1);
  if (g_previous.sa_flags & SA_SIGINFO) {
    g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
  } else {
    // The fault recurs on return and ends the process as it would have.
    ::signal(sig, SIG_DFL);
  }
}

void install_sigbus_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous);
  });
}

// Runs `work` over [lo, lo + len) of a mapping; false when the file shrank
// under it.
template <typename F>
bool guarded(const std::uint8_t* lo, std::size_t len, F&& work) {
  MapGuard g;
  g.lo = lo;
  g.hi = lo + len;
  if (sigsetjmp(g.jump, 1) != 0) {
    t_guard = nullptr;
    return false;
  }
  t_guard = &g;
  work();
  t_guard = nullptr;
  return true;
}

// Files at least this large are hashed on several threads, one more for
// every further kPerThread bytes; smaller ones on the caller's thread alone,
// since a scan gets its parallelism from hashing many files at once.
constexpr std::uint64_t kParallelFrom = std::uint64_t{16} << 20;
constexpr std::uint64_t kPerThread = std::uint64_t{4} << 20;
// Each worker hashes runs of this many bytes (a power-of-two number of
// chunks, so each run is one subtree of the hash's tree).
constexpr std::size_t kRun = TOVEL_BLAKE3_MAX_RUN;

unsigned threads_for(std::uint64_t size) {
  const std::uint64_t wanted = std::max<std::uint64_t>(1, size / kPerThread);
  const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::uint64_t>({wanted, cores, 16}));
}

// The digest of the mapped bytes, or nothing when the file shrank under the
// mapping.
std::optional<std::string> hash_mapped(const std::uint8_t* data, std::uint64_t size) {
  if (size < kParallelFrom) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    if (!guarded(data, size, [&] { blake3_hasher_update(&hasher, data, size); })) return std::nullopt;
    return digest_hex(hasher);
  }
  const std::uint64_t runs = (size + kRun - 1) / kRun;
  std::vector<std::uint8_t> cvs(runs * 32);
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> changed{false};
  auto work = [&] {
    const bool whole = guarded(data, size, [&] {
      for (;;) {
        const std::uint64_t i = next.fetch_add(1);
        if (i >= runs || changed.load(std::memory_order_relaxed)) return;
        const std::uint64_t at = i * kRun;
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, size - at));
        tovel_blake3_subtree_cv(data + at, len, at / TOVEL_BLAKE3_CHUNK_LEN, cvs.data() + i * 32);
      }
    });
    if (!whole) changed = true;
  };
  const unsigned threads = threads_for(size);
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than wished for still finish the work.
  }
  work();
  for (auto& t : pool) t.join();
  if (changed) return std::nullopt;
  std::uint8_t out[BLAKE3_OUT_LEN];
  tovel_blake3_root_of(cvs.data(), runs, out);
  return hex_of(out);
}

struct Mapping {
  void* data = MAP_FAILED;
  std::size_t size = 0;
  ~Mapping() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
};

}  // namespace

std::expected<std::string, std::string> hash_file_hex(const std::filesystem::path& path) {
  auto fd = detail::open_read(path);
  if (!fd) return std::unexpected(detail::errno_text(fd.error()));
  return hash_fd_hex(fd->get());
}

namespace {

std::expected<std::string, std::string> hash_open_fd(int fd, bool regular, std::uint64_t size,
                                                     std::span<std::uint8_t> held, std::optional<std::size_t>* held_len) {
  if (held_len != nullptr) held_len->reset();
  if (regular && size >= kSmallFile && size <= SIZE_MAX) {
    install_sigbus_handler();
    Mapping map;
    map.size = static_cast<std::size_t>(size);
    // A file hashed on one thread is mapped whole up front (fewer faults);
    // one hashed on several is faulted in by the threads, each its own part.
    const int populate = size < kParallelFrom ? MAP_POPULATE : 0;
    map.data = ::mmap(nullptr, map.size, PROT_READ, MAP_PRIVATE | populate, fd, 0);
    if (map.data != MAP_FAILED) {
      auto digest = hash_mapped(static_cast<const std::uint8_t*>(map.data), size);
      // The digest stands when the file kept its size: one that shrank or
      // grew meanwhile is hashed again as a stream, as a sequential read
      // sees it.
      struct stat after {};
      if (digest && ::fstat(fd, &after) == 0 && std::uint64_t(after.st_size) == size) return std::move(*digest);
    }
    // Not mappable (some file systems) or changed: read it.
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
      // A regular file's read comes back short only at its end: that spares
      // the read that would answer 0 (one system call of a few per file of
      // a scan). Pipes and sockets read on until they answer 0.
      if (regular && static_cast<std::size_t>(n) < len) break;
    }
    return digest_hex(hasher);
  };
  // Most asset files are small: they go through a buffer on the stack, with
  // no allocation and no mapping, which they would not profit from.
  if (regular && size < kSmallFile) {
    if (held_len != nullptr && size < held.size()) {
      // One read answers the whole file (a short read is its end): what the
      // buffer holds afterwards is all of it.
      long n = detail::read_some(fd, held.data(), held.size());
      if (n < 0) return std::unexpected(detail::errno_text(errno));
      blake3_hasher_update(&hasher, held.data(), static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < held.size()) {
        *held_len = static_cast<std::size_t>(n);  // all of the file
        return digest_hex(hasher);
      }
      return stream(held.data(), held.size());  // it grew: read on, keep nothing
    }
    std::uint8_t small[kSmallFile];
    return stream(small, sizeof small);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[kReadSize]);
  if (!buf) return std::unexpected(detail::errno_text(ENOMEM));
  return stream(buf.get(), kReadSize);
}

}  // namespace

std::expected<std::string, std::string> hash_fd_hex(int fd) {
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return hash_open_fd(fd, regular, regular ? std::uint64_t(st.st_size) : std::uint64_t{0}, {}, nullptr);
}

std::expected<std::string, std::string> hash_fd_hex(int fd, const struct ::stat& st, std::span<std::uint8_t> held,
                                                    std::optional<std::size_t>* held_len) {
  const bool regular = S_ISREG(st.st_mode);
  return hash_open_fd(fd, regular, regular ? std::uint64_t(st.st_size) : std::uint64_t{0}, held, held_len);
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
