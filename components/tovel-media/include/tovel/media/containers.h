#pragma once
// Video files described from their container headers alone: the MP4 and
// QuickTime box tree, and the AVI main header.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/media/byte_source.h"
#include "tovel/media/probe_record.h"

namespace tovel::media {

inline constexpr std::uint64_t kMaxMoovBytes = 64ull << 20;
inline constexpr std::size_t kAviHeadBytes = 64 << 10;

struct BoxView {
  std::string type;  // the four bytes as they are
  std::span<const std::uint8_t> payload;
};

struct MetaItem {
  std::string key;
  std::string value;
};

std::vector<BoxView> list_boxes(std::span<const std::uint8_t> bytes);
std::optional<std::span<const std::uint8_t>> find_box(std::span<const std::uint8_t> bytes, std::string_view type);
std::vector<MetaItem> read_meta_items(std::span<const std::uint8_t> meta_payload);
std::optional<std::uint64_t> stts_frame_count(std::optional<std::span<const std::uint8_t>> stts_payload);
std::optional<std::uint64_t> first_chunk_offset(std::span<const std::uint8_t> stbl_payload);

// The extension in lower case ("mp4", "mov", "m4v") decides the format
// together with the file's major brand.
std::optional<MediaProbe> probe_mp4(ByteSource& file, std::string_view ext);
std::optional<MediaProbe> probe_avi(ByteSource& file);

}  // namespace tovel::media
