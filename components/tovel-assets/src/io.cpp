/*
 * Wraps the POSIX file calls so that interrupted calls are retried and partial transfers
 * continued. Sequential reading goes through read_some, on which read_full, read_rest and
 * BufferedReader build; read_file only adds the opening. Most functions answer an errno value as
 * their error, while read_some leaves it in errno and BufferedReader records failures in its
 * members.
 */
#include "io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovel::assets::detail {

std::string errno_text(int err) {
  char buf[256];
  // The GNU strerror_r answers a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : std::string("error ") + std::to_string(err);
}

std::expected<UniqueFd, int> open_read(const std::filesystem::path& path) {
  for (;;) {
    // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// May return fewer bytes than asked. 0 is the end, and after a negative result errno must be read
// before another call changes it.
long read_some(int fd, void* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

// A count below len means the input ended early and is not an error, so callers needing all bytes
// must compare it.
std::expected<std::size_t, int> read_full(int fd, void* buf, std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < len) {
    long n = read_some(fd, p + got, len - got);
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<std::vector<std::uint8_t>, int> read_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
  auto fd = open_read(path);
  if (!fd) return std::unexpected(fd.error());
  return read_rest(fd->get(), max_bytes);
}

// Reads from the current position, but the early size check uses the size of the whole file.
std::expected<std::vector<std::uint8_t>, int> read_rest(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  std::vector<std::uint8_t> out;
  // Both reserve and insert can run out of memory; the failure becomes ENOMEM instead of an
  // exception.
  try {
    if (st.st_size > 0) {
      if (static_cast<unsigned long long>(st.st_size) > max_bytes) return std::unexpected(EFBIG);
      out.reserve(static_cast<std::size_t>(st.st_size));
    }
    // The size is only a hint: the file may grow or shrink while it is read.
    std::uint8_t chunk[64 * 1024];
    for (;;) {
      long n = read_some(fd, chunk, sizeof chunk);
      if (n < 0) return std::unexpected(errno);
      if (n == 0) break;
      // Checked again for each chunk, because a pipe may report no size and a file can grow past
      // the limit after fstat.
      if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(EFBIG);
      out.insert(out.end(), chunk, chunk + n);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
  return out;
}

bool rewind_fd(int fd) { return ::lseek(fd, 0, SEEK_SET) == 0; }

// Leaves the descriptor's position alone, except for a pipe, where the bytes are consumed and the
// offset is ignored.
std::expected<std::size_t, int> pread_full(int fd, void* buf, std::size_t len, std::uint64_t offset) {
  auto* p = static_cast<std::uint8_t*>(buf);
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // A pipe has no offsets: it is read from where it stands.
      if (errno == ESPIPE && done == 0) return read_full(fd, buf, len);
      return std::unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// remaining 6.
std::expected<void, int> write_full(int fd, const void* buf, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// The buffer size must not be 0, since a read of no bytes would be taken for the end of the file.
BufferedReader::BufferedReader(int fd, std::size_t buffer_size) : fd_(fd), buf_(buffer_size) {}

// Call this only when the buffer is used up, as it discards what is left. The end is remembered,
// and a read error counts as an end too; error_ tells them apart.
bool BufferedReader::fill() {
  if (at_end_) return false;
  pos_ = 0;
  end_ = 0;
  long n = read_some(fd_, buf_.data(), buf_.size());
  if (n <= 0) {
    if (n < 0) error_ = errno;
    at_end_ = true;
    return false;
  }
  end_ = static_cast<std::size_t>(n);
  return true;
}

// With 3 bytes left, a read of 8 returns 3 and sets no flag; the next read returns 0 and sets
// read_past_end_.
std::size_t BufferedReader::read(void* out, std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(out);
  std::size_t done = 0;
  while (done < len) {
    if (pos_ == end_ && !fill()) {
      // A short read near the end is normal; nothing at all means the
      // caller wanted bytes the file does not have.
      if (done == 0) read_past_end_ = true;
      break;
    }
    std::size_t take = std::min(len - done, end_ - pos_);
    std::memcpy(p + done, buf_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

// Stricter than read: with 3 bytes left, skipping 5 sets the flag although part was skipped. It
// consumes data by reading, so it needs no seekable input.
void BufferedReader::skip(std::size_t len) {
  while (len > 0) {
    if (pos_ == end_ && !fill()) {
      read_past_end_ = true;
      return;
    }
    std::size_t take = std::min(len, end_ - pos_);
    pos_ += take;
    len -= take;
  }
}

// May read from the descriptor to find out. The bytes it fetches stay buffered for the next read.
bool BufferedReader::eof() {
  if (pos_ < end_) return false;
  return !fill();
}

}  // namespace tovel::assets::detail
