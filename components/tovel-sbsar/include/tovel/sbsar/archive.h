#pragma once
// The subset of the 7z container that Substance packages use, read only to
// pull out the XML members: copy, LZMA and LZMA2 single-coder folders and
// headers packed up to four times. Nothing is ever written, other members are
// never expanded and checksums are never compared. Every refusal is one
// message beginning "7z: " (or the decoders' "lzma: " / "lzma2: "), or
// "not a 7z archive".
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tovel::sbsar {

struct ArchiveMember {
  std::string name;  // from the archive's UTF-16LE name
  std::vector<std::uint8_t> data;
};

// Exact-length read at an absolute position of an open file (pread). A size
// above cap is refused before anything is read or allocated.
std::expected<std::vector<std::uint8_t>, std::string> read_span(int fd, std::uint64_t offset, std::uint64_t size,
                                                                std::uint64_t cap);

// The archive's members whose name ends in ".xml" (any letter case), in
// archive order. `fd` must be a seekable file open for reading; it is read
// with absolute positions only.
std::expected<std::vector<ArchiveMember>, std::string> read_xml_members(int fd);

}  // namespace tovel::sbsar
