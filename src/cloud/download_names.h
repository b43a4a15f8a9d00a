#pragma once
// Names of downloaded files: the sanitised file name, and the free names in
// the Downloads folder that running downloads claim so that two of them
// never choose the same one.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"

namespace tovel {

// Control characters and / \ : * ? " < > | become "_"; white space is
// trimmed, leading dots and trailing dots and spaces removed, the rest cut to
// 120 characters; "download" when nothing is left.
std::string sanitize_download_name(std::string_view name);

// "{stem} ({n}){ext}": the extension from the last "." that is not the
// name's first character.
std::string numbered_download_name(std::string_view name, int n);

// The paths running downloads have chosen and not yet released.
struct DownloadNameClaims {
  std::mutex mu;
  std::set<std::filesystem::path> claimed;
};

// One claimed path, released when the guard goes (whatever ends the
// download, a dropped task included).
class NameClaim {
 public:
  NameClaim(std::shared_ptr<DownloadNameClaims> claims, std::filesystem::path path);
  NameClaim(NameClaim&& other) noexcept;
  NameClaim& operator=(NameClaim&& other) noexcept;
  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;
  ~NameClaim();
  const std::filesystem::path& path() const { return path_; }
  void release();

 private:
  std::shared_ptr<DownloadNameClaims> claims_;
  std::filesystem::path path_;
};

inline constexpr int kMaxNumberedDownloadNames = 999;

// The first of "{folder}/{name}", "{stem} (1){ext}" … "(999)" that names no
// directory entry (a dangling link counts as taken) and that no running
// download claimed. When all are taken: io "no free name for \"{name}\" in
// the Downloads folder: it and its copies (1) to (999) all exist".
std::expected<NameClaim, ApiError> claim_free_download_path(const std::shared_ptr<DownloadNameClaims>& claims,
                                                            const std::filesystem::path& folder,
                                                            std::string_view name);

}  // namespace tovel
