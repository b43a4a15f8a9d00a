#pragma once
// Test and benchmark material for the package reader: generated texts, raw
// LZMA/LZMA2 streams and decodes by liblzma (the reference), and a small
// byte-level 7z writer for archives 7-Zip would never write.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::sbsar::fixtures {

using ByteVec = std::vector<std::uint8_t>;

ByteVec to_bytes(std::string_view s);

// XML-like text that LZMA packs about 4:1 (identifiers, numbers, markup).
std::string xml_like_text(std::size_t bytes, std::uint64_t seed = 1);
// Highly repetitive XML (a few records over and over).
std::string repetitive_xml(std::size_t bytes);
std::string random_bytes(std::size_t bytes, std::uint64_t seed = 7);

// Raw LZMA (with an end marker) and raw LZMA2 from liblzma's encoder.
ByteVec lzma_encode(std::string_view data, std::uint32_t preset = 6, int lc = 3, int lp = 0, int pb = 2);
ByteVec lzma2_encode(std::string_view data, std::uint32_t preset = 6);
// The properties byte of lc/lp/pb.
std::uint8_t lzma_props_byte(int lc, int lp, int pb);
// liblzma's raw decoders (no size limit beyond `max_out`); nothing on error.
std::optional<ByteVec> liblzma_decode_lzma(std::uint8_t props, const ByteVec& in, std::size_t max_out);
std::optional<ByteVec> liblzma_decode_lzma2(const ByteVec& in, std::size_t max_out);

// 7z numbers and header bytes.
struct ByteWriter {
  ByteVec b;
  ByteWriter& byte(std::uint8_t v);
  ByteWriter& number(std::uint64_t v);
  ByteWriter& bytes(const ByteVec& v);
};

// A 7z file: the signature header, the packed area and the header bytes
// (placed right after the packed area).
ByteVec assemble_7z(const ByteVec& packed_area, const ByteVec& header);

enum class Method { copy, lzma, lzma2 };

struct Folder {
  ByteVec coder_id = {0x21};
  ByteVec props;
  std::uint8_t extra_flags = 0;  // ORed into the coder's flags byte
  ByteVec packed;
  std::uint64_t unpack_size = 0;
  std::vector<std::uint64_t> substreams;  // entry sizes in the output
};

struct Archive {
  std::vector<Folder> folders;
  std::vector<std::string> names;  // one per file (UTF-8)
  std::vector<bool> empty;         // per file: takes no stream
  std::uint8_t names_external = 0;
  int header_layers = 0;           // times the header is packed with LZMA
};

// Folders of files packed with one method: all non-empty files in one folder
// (solid) or one folder each. Files with `nullopt` data are empty streams
// (folders, empty files).
struct File {
  std::string name;
  std::optional<std::string> data;
};
Archive pack_files(const std::vector<File>& files, Method method, bool solid = true);
ByteVec archive_bytes(const Archive& a);

void write_file(const std::filesystem::path& p, const ByteVec& bytes);
void write_file(const std::filesystem::path& p, std::string_view bytes);

}  // namespace tovel::sbsar::fixtures
