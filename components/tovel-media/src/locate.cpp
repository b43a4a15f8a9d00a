/*
 * Finds helper programs, first in the application's own tools folder and then along PATH, and
 * builds the file arguments passed to them.
 */
#include "tovel/media/locate.h"

#include <cstdlib>
#include <string>

#include "tovel/core/text.h"
#include "tovel/stores/store_io.h"

namespace tovel::media {

namespace fs = std::filesystem;

fs::path media_tools_dir() { return data_dir() / "media-tools"; }

std::optional<fs::path> locate_tool(std::string_view name) {
  std::error_code ec;
  auto absolute = [](const fs::path& p) {
    std::error_code e;
    auto a = fs::absolute(p, e);
    return e ? p : a;
  };
  fs::path local = media_tools_dir() / std::string(name);
  if (fs::is_regular_file(local, ec)) return absolute(local);
  const char* path = std::getenv("PATH");
  if (path == nullptr || !is_valid_utf8(path)) return std::nullopt;
  std::string_view rest = path;
  for (;;) {
    auto colon = rest.find(':');
    // An empty PATH entry leaves the bare name, which is looked up in the working directory.
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / std::string(name);
    if (fs::is_regular_file(candidate, ec)) return absolute(candidate);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string tool_file_arg(const fs::path& file) {
  std::error_code ec;
  fs::path a = fs::absolute(file, ec);
  // The prefix keeps ffmpeg from reading a colon in the name as a protocol or a leading dash as an
  // option.
  return "file:" + (ec ? file : a).string();
}

}  // namespace tovel::media
