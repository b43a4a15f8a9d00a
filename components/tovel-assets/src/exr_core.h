#pragma once
// The OpenEXR header through the C core library, which reads the header and
// nothing else: the size query of sniff, and the layout the thumbnail decoder
// checks its budget against.
#include <cstdint>
#include <expected>
#include <string>

#include "codecs.h"

namespace tovel::assets::detail {

// What decides the memory a decode claims: the data window, the bytes of one
// pixel across all channels, and the lines of one chunk (a tile's height).
struct ExrLayout {
  int64_t min_x = 0, min_y = 0, max_x = -1, max_y = -1;
  std::uint64_t pixel_bytes = 0;
  std::uint64_t chunk_lines = 1;
  bool operator==(const ExrLayout&) const = default;
};

// The layout as the C core library reads the header. The library reports some
// faults (an attribute whose size does not match its type) only to the error
// handler and reads on; any report refuses the file, since the RGBA reader
// may read those bytes differently.
std::expected<ExrLayout, std::string> exr_core_layout(int fd);

}  // namespace tovel::assets::detail
