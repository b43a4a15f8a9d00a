#pragma once
// Thumbnails of raster, high-dynamic-range, SVG and Photoshop images, stored
// in a pool (see pool.h) under the source file's content hash.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <tovel/core/json.h>

namespace tovel::assets {

struct ThumbOut {
  std::string rel;  // "hh/hash.ext", relative to the pool folder
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Makes the thumbnail of `path` whose longer side is at most max_edge (SVG
// documents are drawn to exactly that edge), encoded as JPEG when opaque and
// as PNG otherwise. An existing entry for the hash is answered as it is,
// whatever the edge. Failures are messages beginning "make_thumb: "; a
// hostile or truncated file fails without harming the process.
std::expected<ThumbOut, std::string> make_thumb(const std::filesystem::path& path, std::string_view ext,
                                                std::string_view hash_hex, std::uint32_t max_edge,
                                                const std::filesystem::path& pool);

// {"rel", "width", "height"}.
Json to_json(const ThumbOut& thumb);

}  // namespace tovel::assets
