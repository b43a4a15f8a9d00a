#pragma once
// One indexed asset file of a vault root, as stored in the root's index file
// and kept in memory by the store.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/assets/file_rules.h"

namespace tovel {

using assets::AssetKind;

// Whether a file's data is on this machine (the folder services use the same
// three states).
enum class Hydration { hydrated, placeholder, pinned };
enum class ThumbState { ready, pending, failed, cloudOnly, shellCache };

std::string_view to_string(Hydration h);
std::string_view to_string(ThumbState t);

struct IndexEntry {
  std::string id;       // "blake3:{64 hex}" or "pv1:{16 hex}"
  std::string relPath;  // relative to the root, "/" between segments
  std::uint64_t sizeBytes = 0;
  std::int64_t mtimeMs = 0;
  Hydration hydration = Hydration::hydrated;
  AssetKind kind = AssetKind::image;
  std::string ext;  // lower case, without the dot
  ThumbState thumbState = ThumbState::pending;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint8_t> channels;
  std::optional<std::uint8_t> bitDepth;
  std::optional<bool> hdr;
  std::optional<std::uint64_t> triCount;
  std::optional<std::uint32_t> meshCount;
  std::optional<std::string> channelRole;
  std::optional<std::string> materialKey;
  std::optional<std::string> thumbRel;
  std::optional<std::string> fileIdHint;  // "ino:{dev}/{inode}", placeholders only
  std::optional<std::int64_t> hashedAtMs;
  std::optional<std::int64_t> indexedAtMs;
  std::optional<std::string> error;

  bool operator==(const IndexEntry&) const = default;
};

// The whole index file: a JSON array of entries in the given order, two
// spaces per level, "[]" when empty, no final line break.
std::string serialize_vault_index(const std::vector<IndexEntry>& entries);
// One entry as it appears inside the index file (at depth one), so that a
// writer of many saves can keep each entry's text instead of rendering the
// whole list again.
std::string render_index_entry(const IndexEntry& e);
// The file from entry texts made by render_index_entry.
std::string join_index_texts(const std::vector<std::string_view>& texts);

// Reads an index file: unknown keys ignored, null as absent for optional
// keys; a missing required key, a repeated key, a number out of range or an
// unknown enumeration text fails the whole file.
std::expected<std::vector<IndexEntry>, std::string> parse_vault_index(std::string_view text);

}  // namespace tovel
