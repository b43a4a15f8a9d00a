#pragma once
// Small POSIX file helpers shared by the readers. Every read retries on EINTR:
// an interrupted system call is not a failure of the file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tovel/core/unique_fd.h"

namespace tovel::assets::detail {

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

// Opens for reading; the error is the errno value.
std::expected<UniqueFd, int> open_read(const std::filesystem::path& path);

// One read(2), repeated while it is interrupted. Returns the count or -1 with
// errno set.
long read_some(int fd, void* buf, std::size_t len);

// Reads until len bytes arrived or the file ended; answers the count read.
std::expected<std::size_t, int> read_full(int fd, void* buf, std::size_t len);

// The whole file; refuses files larger than max_bytes with EFBIG.
std::expected<std::vector<std::uint8_t>, int> read_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes = SIZE_MAX);
// What is left of an open file from the descriptor's position, with the
// same limit.
std::expected<std::vector<std::uint8_t>, int> read_rest(int fd, std::size_t max_bytes = SIZE_MAX);

// Puts a descriptor back at the file's start; false with errno set.
bool rewind_fd(int fd);
// Like read_full, at `offset`, leaving the descriptor's position alone (a
// pipe, which has no offsets, is read from where it stands).
std::expected<std::size_t, int> pread_full(int fd, void* buf, std::size_t len, std::uint64_t offset);

// Writes all bytes, retrying short and interrupted writes.
std::expected<void, int> write_full(int fd, const void* buf, std::size_t len);

// A forward reader over a file descriptor with its own buffer. Remembers when
// a read found nothing left (a caller wanted bytes past the end), which is how decoders that read
// through it tell a truncated file from a complete one.
class BufferedReader {
 public:
  explicit BufferedReader(int fd, std::size_t buffer_size = 64 * 1024);
  // Copies up to len bytes; fewer only at the end of the file or on error.
  std::size_t read(void* out, std::size_t len);
  void skip(std::size_t len);
  bool eof();
  bool read_past_end() const { return read_past_end_; }
  int error() const { return error_; }

 private:
  bool fill();
  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  bool read_past_end_ = false;
  int error_ = 0;
};

}  // namespace tovel::assets::detail
