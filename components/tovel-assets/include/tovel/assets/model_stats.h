#pragma once
// Triangle and mesh counts of 3D model files, taken from the file's own
// structure without loading geometry.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tovel/core/json.h>

namespace tovel::assets {

struct ModelStats {
  std::optional<std::uint64_t> triCount;
  std::optional<std::uint32_t> meshCount;
};

// glTF/GLB, OBJ and STL are counted; FBX answers both counts absent without
// opening the file. Failures are messages beginning "model_stats: ".
std::expected<ModelStats, std::string> model_stats(const std::filesystem::path& path,
                                                   std::string_view ext);

// The same for a model already open for reading (a regular file: it is read
// from its start, whatever the descriptor's position).
std::expected<ModelStats, std::string> model_stats_fd(int fd, std::string_view ext);

// The same for a model held whole in memory (as the hash read it), when its
// format is counted from the bytes alone (OBJ; FBX answers both counts
// absent); std::nullopt when the format's reader needs the file itself.
std::optional<std::expected<ModelStats, std::string>> model_stats_held(std::span<const std::uint8_t> file,
                                                                       std::string_view ext);

// {"triCount", "meshCount"}, absent counts as null.
Json to_json(const ModelStats& stats);

}  // namespace tovel::assets
