/*
 * Keeps the folders whose files may be served and checks requested paths against them. Folders are
 * stored in resolved form and place_of resolves the request too, so both can be compared by
 * component. allowed_file returns just the resolved path, while open_file goes on to open it
 * relative to the folder that matched. A mutex guards the list.
 */
#include "allowed_folders.h"

#include <algorithm>

#include "tovel/desktop/assets.h"

namespace tovel::vault {

namespace fs = std::filesystem;

namespace {

// Whether `p` is `folder` or lies below it, component by component.
bool within(const fs::path& p, const fs::path& folder) {
  auto pi = p.begin();
  for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    // Whole components are compared: /data/ab is not within /data/a, though a plain text prefix
    // test would say so.
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

}  // namespace

void AllowedFolders::allow_recursive(const fs::path& folder) {
  std::error_code ec;
  // weakly_canonical also accepts a folder that does not exist yet and resolves the part that
  // does.
  fs::path p = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec || p.empty()) return;
  std::lock_guard lock(mu_);
  if (std::find(folders_.begin(), folders_.end(), p) == folders_.end()) folders_.push_back(p);
}

std::optional<std::pair<fs::path, fs::path>> AllowedFolders::place_of(std::string_view url_path) const {
  std::string decoded = desktop::percent_decode_lossy(url_path);
  // System calls end a path at the first NUL, so they would see a shorter name than the one asked
  // for.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  fs::path asked(decoded);
  if (!asked.is_absolute()) return std::nullopt;
  std::error_code ec;
  // Links and ".." resolved first, so the check is on where the file is.
  fs::path real = fs::canonical(asked, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& f : folders_)
    if (within(real, f)) return std::pair{real, f};
  return std::nullopt;
}

std::optional<fs::path> AllowedFolders::allowed_file(std::string_view url_path) const {
  auto place = place_of(url_path);
  if (!place) return std::nullopt;
  return place->first;
}

std::optional<caps::RootFile> AllowedFolders::open_file(std::string_view url_path) const {
  auto place = place_of(url_path);
  if (!place) return std::nullopt;
  caps::FsRoots roots;
  if (!roots.bind("asset", place->second)) return std::nullopt;
  const fs::path rel = place->first.lexically_relative(*roots.root("asset"));
  auto opened = roots.open("asset", rel.string());
  // Tested again on the opened file, since the name may have come to mean something else after
  // place_of looked.
  if (!opened || !S_ISREG(opened->status().st_mode)) return std::nullopt;
  return std::move(*opened);
}

}  // namespace tovel::vault
