#pragma once
// The scanner's walk of one root folder: depth first, entries in the order
// the file system gives them, hidden ("." names) and lock-file ("~$" names)
// entries dropped with their whole subtree, no link followed below the root,
// and only regular files with an asset extension kept. Descriptors are the
// only way in: every folder is opened beneath the root's own descriptor, so a
// link swapped in during the walk cannot lead outside, and nothing but
// folders is opened.
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/unique_fd.h"

namespace tovel::vault {

// At most this many folders are open at a time, the root's own pin included.
inline constexpr std::size_t kMaxOpenDirs = 10;

struct WalkFile {
  std::string raw_rel;  // the path below the root as the file system spells it, "/" between segments
  struct stat st {};
  // False when the listing said "regular file" and the walk was told it need
  // not read the status: whoever opens the file reads it from its pin.
  bool status_read = true;
};

// The name a root folder is known by: its last path component as text
// (invalid UTF-8 replaced), or the whole path when it has none ("/").
std::string root_label(std::string_view root_path);

// A file (or folder) the walk left out and would otherwise have kept.
struct WalkSkip {
  std::string rel;     // as text, invalid UTF-8 replaced
  std::string reason;  // "another name in its folder is stored the same way"
};

// Walks the folder pinned by root_fd (an O_PATH descriptor of the root),
// handing each candidate to found as the walk meets it. False when the root
// itself cannot be listed; no files when the root's own name is hidden.
// A name that is not its own stored form (decomposed, or not UTF-8) is
// left out (a folder with its whole subtree) and listed in skipped when
// the folder also holds its stored form, or an earlier name stored the
// same way. With status_needed, a candidate that the
// listing shows as a regular file has its status read only when
// status_needed(raw_rel) says so.
bool walk_root(int root_fd, std::string_view root_path, const std::function<void(WalkFile&&)>& found,
               std::vector<WalkSkip>* skipped = nullptr,
               const std::function<bool(std::string_view)>* status_needed = nullptr);

// A walked file open for reading, with its status.
struct ReadFile {
  UniqueFd fd;
  struct stat st {};
};

// A walked file pinned (O_PATH), with its status: a regular file.
struct PinnedFile {
  UniqueFd pin;
  struct stat st {};
};

// Opens a walked file (raw_rel, beneath the root pinned by root_fd) for
// reading without ever opening anything else: it is pinned first (O_PATH),
// so a FIFO or device put in its place is never opened and a link swapped in
// since the walk is refused; the pinned file, once its status shows a
// regular file, is then opened through its entry in the process's descriptor
// folder (proc_fd, an O_PATH descriptor of /proc/self/fd; the whole path
// when it is negative), which cannot lead anywhere else. Fails with the
// system's error text, or "not a regular file".
std::expected<ReadFile, std::string> open_walked_file(int root_fd, int proc_fd, const std::string& raw_rel);

// The two steps of open_walked_file: the pin and its status (a regular file
// or an error), then the open through the pin.
std::expected<PinnedFile, std::string> pin_walked_file(int root_fd, const std::string& raw_rel);
std::expected<ReadFile, std::string> open_pinned_file(PinnedFile pinned, int proc_fd);

}  // namespace tovel::vault
