#pragma once
// The program's own icon: the default of every window given none of its
// own, and a file the tray can name (a tray icon is given by path).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::desktop {

struct IconPixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, rows packed
};

// Decodes a PNG into 8-bit RGBA pixels.
std::expected<IconPixels, std::string> decode_icon(std::string_view png);
// Makes `png` the default icon of every window, also of those already
// open that have none of their own. Needs the Application to exist.
std::expected<void, std::string> set_default_window_icon(std::string_view png);
// The folder for the tray's icon file: the user's own runtime folder
// (mode 0700), "tovel" inside it.
std::filesystem::path icon_folder();
// Writes `png` as "{dir}/{name}.png" (the folder made 0700 when missing,
// the file replaced whole) and answers its path.
std::expected<std::filesystem::path, std::string> write_icon_file(std::string_view png, const std::filesystem::path& dir,
                                                                  const std::string& name);

}  // namespace tovel::desktop
