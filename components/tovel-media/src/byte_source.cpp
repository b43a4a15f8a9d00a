/*
 * Implements positioned reads over a descriptor or a memory span, and a bounded read of a source's
 * beginning built on them. Reads never report an error as such: they return a shorter count, which
 * read_exact turns into false.
 */
#include "tovel/media/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace tovel::media {

std::optional<FileSource> FileSource::open(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs this process starts.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return FileSource(fd);
}

std::optional<std::uint64_t> FileSource::size() {
  // This moves the descriptor's file position, which read_at does not depend on because pread
  // takes its own offset.
  off_t end = ::lseek(fd_.get(), 0, SEEK_END);
  if (end < 0) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

std::size_t FileSource::read_at(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // Written as a subtraction so that offset + got cannot wrap before it is narrowed to off_t.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - got) break;
    ssize_t r = ::pread(fd_.get(), out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

std::size_t MemorySource::read_at(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
  if (n == 0 || offset >= bytes_.size()) return 0;
  std::size_t take = std::min<std::uint64_t>(n, bytes_.size() - offset);
  std::memcpy(out, bytes_.data() + offset, take);
  return take;
}

std::vector<std::uint8_t> read_head(ByteSource& source, std::size_t limit) {
  std::vector<std::uint8_t> out;
  // Growing in 64 KiB steps keeps a large limit from allocating much for a small file: 100,000
  // bytes take one full step and a second that yields 34,464 and ends the loop.
  constexpr std::size_t kStep = 1 << 16;
  while (out.size() < limit) {
    std::size_t want = std::min(kStep, limit - out.size());
    std::size_t at = out.size();
    out.resize(at + want);
    std::size_t got = source.read_at(at, out.data() + at, want);
    out.resize(at + got);
    if (got < want) break;
  }
  return out;
}

}  // namespace tovel::media
