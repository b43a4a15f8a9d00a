#pragma once
// Image facts read from a file's header, without decoding its pixels.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tovel/core/json.h>

namespace tovel::assets {

struct SniffInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint8_t> channels;
  std::optional<std::uint8_t> bitDepth;
  bool hdr = false;
};

// Answers std::nullopt for model files (which are not even opened), the image
// facts for PNG, TGA, JPEG, Radiance HDR, OpenEXR, SVG and Photoshop files, or
// a message beginning "sniff" ("sniff: unsupported extension 'x'", ...).
// The extension decides the format; the content is never used to guess it.
std::expected<std::optional<SniffInfo>, std::string> sniff(const std::filesystem::path& path,
                                                           std::string_view ext);

// The same for a file already open for reading (a regular file: it is read
// from its start, whatever the descriptor's position).
std::expected<std::optional<SniffInfo>, std::string> sniff_fd(int fd, std::string_view ext);

// The same for a file held whole in memory (as the hash read it), when the
// format's header reader can answer from its bytes (PNG, TGA, Photoshop);
// std::nullopt when the format's reader needs the file itself.
std::optional<std::expected<std::optional<SniffInfo>, std::string>> sniff_held(std::span<const std::uint8_t> file,
                                                                               std::string_view ext);

// The facts of a PNG from its first 33 bytes (signature and IHDR chunk),
// for bytes that are not in a file yet.
std::expected<SniffInfo, std::string> sniff_png_bytes(std::span<const std::uint8_t> header);

// {"width", "height", "channels", "bitDepth", "hdr"} with absent fields as
// null; no information at all is null.
Json to_json(const std::optional<SniffInfo>& info);

}  // namespace tovel::assets
