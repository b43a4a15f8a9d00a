#pragma once
// The codecs whose libraries are large (OpenEXR's C++ library; librsvg with
// cairo, pango and the font stack) are modules of their own, loaded with
// dlopen the first time a file needs them: a tool that sniffs a PNG or hashes
// a file starts without them. Each module answers one table of entry points;
// codec_modules.cpp finds the module beside the library's build output and
// forwards the calls of codecs.h to it.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "codecs.h"

#define TOVEL_MODULE_EXPORT __attribute__((visibility("default")))

namespace tovel::assets::detail {

struct ExrModule {
  std::expected<Image, std::string> (*thumb_decode)(int fd, std::uint32_t edge);
};

struct SvgModule {
  std::expected<SvgSize, std::string> (*size)(std::span<const std::uint8_t> data);
  std::expected<Image, std::string> (*render)(std::span<const std::uint8_t> data, std::uint32_t edge);
};

}  // namespace tovel::assets::detail

extern "C" {
// The one symbol each module exports.
const tovel::assets::detail::ExrModule* tovel_codec_exr();
const tovel::assets::detail::SvgModule* tovel_codec_svg();
}
