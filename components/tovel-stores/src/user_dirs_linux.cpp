// The freedesktop user-dirs convention: "user-dirs.dirs" holds shell-style
// lines such as XDG_DOWNLOAD_DIR="$HOME/Downloads".
#include <cstdlib>
#include <fstream>
#include <string>

#include "tovel/stores/store_io.h"
#include "tovel/stores/user_dirs.h"

namespace tovel {

namespace {

std::optional<fs::path> user_dirs_file() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') return fs::path(x) / "user-dirs.dirs";
  if (auto home = home_dir()) return *home / ".config" / "user-dirs.dirs";
  return std::nullopt;
}

// The value of one entry: a double-quoted text that is either absolute or
// starts with "$HOME"; other forms are not honoured by the convention.
std::optional<fs::path> read_entry(const fs::path& file, std::string_view key, const fs::path& home) {
  std::ifstream in(file);
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
    l.remove_prefix(key.size() + 1);
    if (l.size() < 2 || l.front() != '"') continue;
    auto close = l.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = l.substr(1, close - 1);
    if (value.starts_with("$HOME")) {
      std::string_view rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      while (rest.starts_with('/')) rest.remove_prefix(1);
      // "$HOME/" alone means the home folder itself, which the convention
      // uses to switch a folder off.
      if (rest.empty()) continue;
      found = home / std::string(rest);
    } else if (value.starts_with('/')) {
      found = fs::path(std::string(value));
    }
  }
  return found;
}

}  // namespace

std::optional<fs::path> xdg_download_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  auto file = user_dirs_file();
  if (!file) return std::nullopt;
  return read_entry(*file, "XDG_DOWNLOAD_DIR", *home);
}

std::optional<fs::path> user_downloads_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto dir = xdg_download_dir()) return dir;
  return *home / "Downloads";
}

}  // namespace tovel
