#include "tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <set>

#include "tovel/assets/file_rules.h"
#include "tovel/caps/fs_roots.h"
#include "tovel/core/text.h"
#include "tovel/core/unicode.h"
#include "tovel/stores/stored_names.h"

namespace tovel::vault {

namespace fs = std::filesystem;

namespace {

struct Item {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // from the folder listing
  bool stat_ok = false;
  bool status_read = true;
  bool shadowed = false;  // another name of the folder has the same stored form
  struct stat st {};
};

struct Frame {
  DIR* dir = nullptr;          // the open stream; null once its rest was read ahead
  std::deque<Item> read_ahead;  // what was left when the stream had to close, already looked at
  std::string prefix;          // this folder's path below the root; empty for the root
  // Stored forms of the names kept so far that are not their own stored form.
  std::set<std::string> respelled;
};

bool read_one(DIR* dir, Item& out) {
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) return false;
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    out.name.assign(n);
    out.type = e->d_type;
    out.stat_ok = false;
    out.status_read = true;
    out.shadowed = false;
    return true;
  }
}

bool has_asset_ext(std::string_view name_text) {
  auto ext = assets::file_extension(name_text);
  return ext && assets::is_supported_asset_ext(to_lower_full(*ext));
}

// Whether the walk keeps looking at an entry of the open folder dir_fd, with
// its status read when it is kept. The listing's type spares a status read
// of every hidden entry, link and file without an asset extension, and of
// every folder; only candidates (and entries of a file system that gives no
// type) are read.
bool look_at(Item& item, int dir_fd, Frame& frame, const std::function<bool(std::string_view)>* status_needed) {
  const std::string name_text = replace_invalid_utf8(item.name);
  if (assets::is_hidden_or_lock_name(name_text)) return false;
  bool keep = false;
  if (item.type == DT_DIR) {
    item.st = {};
    item.st.st_mode = S_IFDIR;
    item.stat_ok = true;
    keep = true;
  } else if (item.type != DT_UNKNOWN && (item.type != DT_REG || !has_asset_ext(name_text))) {
    return false;
  } else if (item.type == DT_REG && status_needed != nullptr &&
             !(*status_needed)(frame.prefix.empty() ? item.name : frame.prefix + "/" + item.name)) {
    item.st = {};
    item.st.st_mode = S_IFREG;
    item.stat_ok = true;
    item.status_read = false;
    keep = true;
  } else {
    item.stat_ok = ::fstatat(dir_fd, item.name.c_str(), &item.st, AT_SYMLINK_NOFOLLOW) == 0;
    keep = item.stat_ok;
  }
  // A name stored in another form (decomposed, or not UTF-8) is found again
  // by that form. When the folder also holds the stored form itself, or an
  // earlier name with the same stored form, the index could keep only one
  // of them under that path, and every lookup finds the exact name (else
  // the first): the others stay out.
  if (keep && needs_stored_form(item.name)) {
    std::string stored = stored_name_form(item.name);
    if (stored != item.name) {
      struct stat other {};
      item.shadowed = ::fstatat(dir_fd, stored.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 ||
                      !frame.respelled.insert(std::move(stored)).second;
    }
  }
  return keep;
}

// Closes the oldest open stream after reading (and looking at) the rest of
// its entries, so that another folder can be opened without passing the
// limit.
void park_oldest(std::vector<Frame>& stack, const std::function<bool(std::string_view)>* status_needed) {
  for (auto& f : stack) {
    if (f.dir == nullptr) continue;
    Item it;
    while (read_one(f.dir, it)) {
      if (look_at(it, ::dirfd(f.dir), f, status_needed)) f.read_ahead.push_back(it);
    }
    ::closedir(f.dir);
    f.dir = nullptr;
    return;
  }
}

std::size_t open_streams(const std::vector<Frame>& stack) {
  std::size_t n = 0;
  for (const auto& f : stack) n += f.dir != nullptr ? 1 : 0;
  return n;
}

// The last component as Rust-like path logic sees it: trailing "/" and "."
// segments do not count; ".." and "/" have no name.
std::optional<std::string> last_component(std::string_view root_path) {
  fs::path p{std::string(root_path)};
  for (int guard = 0; guard < 4096 && !p.empty(); ++guard) {
    fs::path name = p.filename();
    if (name.empty() || name == ".") {
      fs::path parent = p.parent_path();
      if (parent == p) break;
      p = parent;
      continue;
    }
    if (name == "..") return std::nullopt;
    return name.string();
  }
  return std::nullopt;
}

}  // namespace

std::string root_label(std::string_view root_path) {
  auto name = last_component(root_path);
  return replace_invalid_utf8(name ? *name : std::string(root_path));
}

bool walk_root(int root_fd, std::string_view root_path, const std::function<void(WalkFile&&)>& found,
               std::vector<WalkSkip>* skipped, const std::function<bool(std::string_view)>* status_needed) {
  int top = ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return false;
  DIR* top_dir = ::fdopendir(top);
  if (top_dir == nullptr) {
    ::close(top);
    return false;
  }
  if (assets::is_hidden_or_lock_name(root_label(root_path))) {
    ::closedir(top_dir);
    return true;
  }
  std::vector<Frame> stack;
  stack.push_back(Frame{top_dir, {}, {}, {}});
  // The root's pin is one open folder; the streams are the others.
  const std::size_t max_streams = kMaxOpenDirs - 1;
  while (!stack.empty()) {
    Frame& f = stack.back();
    Item item;
    bool got = false;
    if (f.dir != nullptr) {
      while ((got = read_one(f.dir, item)) && !look_at(item, ::dirfd(f.dir), f, status_needed)) {
      }
    } else if (!f.read_ahead.empty()) {
      item = std::move(f.read_ahead.front());
      f.read_ahead.pop_front();
      got = true;
    }
    if (!got) {
      if (f.dir != nullptr) ::closedir(f.dir);
      stack.pop_back();
      continue;
    }
    const struct stat& st = item.st;
    std::string rel = f.prefix.empty() ? item.name : f.prefix + "/" + item.name;
    const std::string name_text = replace_invalid_utf8(item.name);
    if (item.shadowed && (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && has_asset_ext(name_text)))) {
      if (skipped != nullptr) {
        skipped->push_back(WalkSkip{replace_invalid_utf8(rel), "another name in its folder is stored the same way"});
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (open_streams(stack) >= max_streams) park_oldest(stack, status_needed);
      int sub = caps::open_beneath(root_fd, rel, O_RDONLY | O_DIRECTORY);
      if (sub < 0) continue;
      DIR* d = ::fdopendir(sub);
      if (d == nullptr) {
        ::close(sub);
        continue;
      }
      stack.push_back(Frame{d, {}, std::move(rel), {}});  // invalidates f
      continue;
    }
    if (!S_ISREG(st.st_mode) || !has_asset_ext(name_text)) continue;
    found(WalkFile{std::move(rel), st, item.status_read});
  }
  return true;
}

std::expected<PinnedFile, std::string> pin_walked_file(int root_fd, const std::string& raw_rel) {
  PinnedFile p;
  p.pin = UniqueFd(caps::open_beneath(root_fd, raw_rel, O_PATH));
  if (!p.pin.valid()) return std::unexpected(std::string(std::strerror(errno)));
  if (::fstat(p.pin.get(), &p.st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(p.st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return p;
}

std::expected<ReadFile, std::string> open_pinned_file(PinnedFile pinned, int proc_fd) {
  ReadFile f;
  f.st = pinned.st;
  char via[40];
  if (proc_fd >= 0) {
    std::snprintf(via, sizeof via, "%d", pinned.pin.get());
    f.fd = UniqueFd(::openat(proc_fd, via, O_RDONLY | O_CLOEXEC));
  } else {
    std::snprintf(via, sizeof via, "/proc/self/fd/%d", pinned.pin.get());
    f.fd = UniqueFd(::open(via, O_RDONLY | O_CLOEXEC));
  }
  if (!f.fd.valid()) return std::unexpected(std::string(std::strerror(errno)));
  return f;
}

std::expected<ReadFile, std::string> open_walked_file(int root_fd, int proc_fd, const std::string& raw_rel) {
  auto pinned = pin_walked_file(root_fd, raw_rel);
  if (!pinned) return std::unexpected(pinned.error());
  return open_pinned_file(std::move(*pinned), proc_fd);
}

}  // namespace tovel::vault
