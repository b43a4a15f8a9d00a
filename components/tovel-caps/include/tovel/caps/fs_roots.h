#pragma once
// Folder roots: the folders a user bound to a chip's declared aliases. A chip
// names a file only by alias and a plain relative path; every access is
// resolved, checked to stay inside the root, and then opened beneath the
// root's own descriptor so that a link swapped in after the check cannot
// lead outside.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovel/caps/capability.h"
#include "tovel/core/unique_fd.h"

namespace tovel::caps {

// At least one character, each an ASCII letter, digit, "-" or "_".
bool is_valid_alias(std::string_view alias);

// Repeated "/", a trailing "/" and inner "." segments are tolerated; a
// leading "/", a leading "./", a lone "." and any ".." are not.
bool is_plain_rel(std::string_view rel);

// Opens rel (a relative path) beneath dirfd without following any link: the
// kernel refuses a path that leaves dirfd or meets a link, whatever changed
// since it was checked. Answers the descriptor, or -1 with errno set.
int open_beneath(int dirfd, const std::string& rel, int flags);

// A file opened beneath a root. Owns its descriptor.
class RootFile {
 public:
  RootFile() = default;
  RootFile(int fd, std::filesystem::path path, struct stat st) : fd_(fd), path_(std::move(path)), st_(st) {}

  int fd() const { return fd_.get(); }
  // The canonical path the file was resolved to (for messages and the
  // placeholder test), not for opening again.
  const std::filesystem::path& path() const { return path_; }
  const struct stat& status() const { return st_; }
  bool is_dir() const { return S_ISDIR(st_.st_mode); }
  // A path that reaches exactly this open file, for libraries that take a
  // path: it names the descriptor, not a place in the folder tree.
  std::filesystem::path fd_path() const;

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  struct stat st_ {};
};

class FsRoots {
 public:
  // Adds or replaces the alias's binding with the folder's canonical path.
  std::expected<void, FsError> bind(std::string_view alias, const std::filesystem::path& folder);
  // The canonical path of the existing file or folder (alias, rel) names.
  std::expected<std::filesystem::path, FsError> resolve(std::string_view alias, std::string_view rel) const;
  // resolve, then opens the result beneath the root: a regular file
  // read-only when for_read, anything else for its status only.
  std::expected<RootFile, FsError> open(std::string_view alias, std::string_view rel, bool for_read = true) const;
  // The root folder of the alias, or nullptr.
  const std::filesystem::path* root(std::string_view alias) const;
  const std::map<std::string, std::filesystem::path, std::less<>>& entries() const { return roots_; }
  bool empty() const { return roots_.empty(); }

 private:
  std::map<std::string, std::filesystem::path, std::less<>> roots_;
};

// Bit 30 of a file's flags marks a cloud placeholder on file systems that
// have such a flag; TOVEL_VAULT_FAKE_PLACEHOLDER (read on every call) marks
// every path that contains its text.
inline constexpr std::uint32_t kDatalessFlag = 1u << 30;
bool placeholder_state(const std::filesystem::path& path, std::uint32_t flags);
// io when the status cannot be read, placeholder when the file is one.
std::expected<void, FsError> ensure_hydrated(const std::filesystem::path& path);
// Whole milliseconds since the epoch, truncated; 0 before the epoch or for
// out-of-range nanoseconds.
std::int64_t mtime_ms(std::int64_t sec, std::int64_t nsec);

struct ScanEntry {
  std::string rel;
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_ms = 0;
  std::string ext;
  bool placeholder = false;
};

// Walks the whole root depth first in directory order, never following
// links and never entering or listing hidden or lock-file names; only
// regular files. exts (lower case) filters by extension when not empty;
// max_entries bounds the list. Unreadable entries are skipped.
std::expected<std::vector<ScanEntry>, FsError> scan_root(const FsRoots& roots, std::string_view alias,
                                                         const std::vector<std::string>& exts,
                                                         std::optional<std::uint64_t> max_entries);

}  // namespace tovel::caps
