#pragma once
// The folders the page may load files from (thumbnails, asset files, large
// cooked maps), and the check of one request against them. The desktop
// program registers one as the FolderAllowList and serves it on
// "tovel-plugin://asset/{percent-encoded absolute path}".
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "artist_vault/vault_library.h"
#include "tovel/caps/fs_roots.h"

namespace tovel::vault {

class AllowedFolders final : public FolderAllowList {
 public:
  void allow_recursive(const std::filesystem::path& folder) override;
  // The file a request path names ("/{percent-encoded absolute path}"),
  // resolved with links followed, when it is a regular file below an
  // allowed folder; none otherwise.
  std::optional<std::filesystem::path> allowed_file(std::string_view url_path) const;
  // The same file opened beneath its allowed folder without following any
  // link, so a link swapped in after the check cannot lead out of it.
  std::optional<caps::RootFile> open_file(std::string_view url_path) const;

 private:
  // The resolved file and the allowed folder it lies in.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> place_of(std::string_view url_path) const;

  mutable std::mutex mu_;
  std::vector<std::filesystem::path> folders_;  // absolute, links resolved where they exist
};

}  // namespace tovel::vault
