#pragma once
// BLAKE3 content hashes as 64 lower-case hexadecimal digits.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct stat;

namespace tovel::assets {

// The BLAKE3 digest of the whole file. Streams the file front to back through
// one fixed buffer, so memory use does not grow with the file. Fails with the
// system's error text of the open or of a read; never answers a partial hash.
std::expected<std::string, std::string> hash_file_hex(const std::filesystem::path& path);

// The same for a file already open for reading, given a descriptor that
// stands at the file's start (as a fresh one does). It stays open; where it
// stands afterwards is not said.
std::expected<std::string, std::string> hash_fd_hex(int fd);

// A file smaller than this is read whole by one read, so a caller's buffer
// of this size can keep it for what else reads the file.
inline constexpr std::size_t kHeldFileBytes = 64 * 1024;

// The same for a regular file whose status the caller has just read from
// this descriptor (st), which spares reading it again. When `held` is not
// empty and the file is smaller, the file is read into it whole and
// *held_len says how many bytes it holds (the whole file); otherwise
// *held_len is left empty.
std::expected<std::string, std::string> hash_fd_hex(int fd, const struct ::stat& st, std::span<std::uint8_t> held,
                                                    std::optional<std::size_t>* held_len);

// The BLAKE3 digest of bytes in memory.
std::string hash_bytes_hex(std::span<const std::uint8_t> bytes);

// A digest computed piece by piece, for content that streams past once.
class StreamHasher {
 public:
  StreamHasher();
  ~StreamHasher();
  StreamHasher(const StreamHasher&) = delete;
  StreamHasher& operator=(const StreamHasher&) = delete;
  void update(const void* data, std::size_t len);
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovel::assets
