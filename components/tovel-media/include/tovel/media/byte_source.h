#pragma once
// Random access to the bytes of a file (or of a buffer, for tests and fuzz
// targets), for readers that look at a few headers of a large file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "tovel/core/unique_fd.h"

namespace tovel::media {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // nullopt when the size cannot be found.
  virtual std::optional<std::uint64_t> size() = 0;
  // Reads up to n bytes at the offset; fewer at the end or on an error.
  virtual std::size_t read_at(std::uint64_t offset, std::uint8_t* out, std::size_t n) = 0;

  // All n bytes or false.
  bool read_exact(std::uint64_t offset, std::uint8_t* out, std::size_t n) { return read_at(offset, out, n) == n; }
};

class FileSource final : public ByteSource {
 public:
  static std::optional<FileSource> open(const std::filesystem::path& path);
  FileSource(FileSource&&) noexcept = default;
  FileSource& operator=(FileSource&&) = delete;
  std::optional<std::uint64_t> size() override;
  std::size_t read_at(std::uint64_t offset, std::uint8_t* out, std::size_t n) override;

 private:
  explicit FileSource(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint64_t> size() override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, std::uint8_t* out, std::size_t n) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// From the start of the source up to the limit or its end; a read error ends
// the reading and what was read so far is the answer.
std::vector<std::uint8_t> read_head(ByteSource& source, std::size_t limit);

}  // namespace tovel::media
