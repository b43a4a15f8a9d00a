/*
 * Binds aliases to canonical folders, then resolves, opens and lists files beneath them. resolve
 * follows links with canonical and accepts the result if it still lies under the root; open takes
 * that link-free path and walks it again from a root descriptor with links refused, so a path
 * changed between the two steps gives an error instead of another file. scan_root does its own
 * walk by descriptor, skipping links. The alias table is the shared state: an alias must be bound
 * before the other calls can use it.
 */
#include "tovel/caps/fs_roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

#include "tovel/assets/file_rules.h"
#include "tovel/core/text.h"
#include "tovel/core/unique_fd.h"
#include "tovel/stores/store_io.h"

namespace tovel::caps {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }


// Changes A to Z alone, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// through intact.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when every segment of root begins p.
bool lies_inside(const fs::path& p, const fs::path& root) {
  // Compares whole segments, not characters: /data/ab is not inside /data/a, though the text
  // matches. A path equal to root counts as inside.
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

// Opens rel beneath dirfd without following any link: the kernel refuses a
// path that leaves dirfd or meets a link, whatever changed since the check.
int open_beneath(int dirfd, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  // Just ENOSYS and EPERM lead to the slower walk below. Any other failure goes back with errno
  // intact, because open tells ELOOP and EXDEV apart from plain I/O errors.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  // Kernels without openat2 (or filtered by a seccomp policy): one segment
  // at a time, none of them a link.
  int cur = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  // The walk closes cur at each step, so it works on a duplicate and the caller keeps ownership of
  // dirfd.
  if (cur < 0) return -1;
  fs::path parts(rel);
  std::vector<std::string> segs;
  for (const auto& s : parts) {
    // A trailing slash yields an empty segment, which is dropped along with ".". A ".." gets
    // EXDEV, the same error RESOLVE_BENEATH gives for leaving dirfd.
    if (s == "." || s.empty()) continue;
    if (s == "..") {
      ::close(cur);
      errno = EXDEV;
      return -1;
    }
    segs.push_back(s.string());
  }
  // A rel of "." leaves no segments and means the starting directory itself.
  if (segs.empty()) {
    int out = ::openat(cur, ".", flags | O_CLOEXEC);
    ::close(cur);
    return out;
  }
  for (std::size_t i = 0; i < segs.size(); ++i) {
    bool last = i + 1 == segs.size();
    // For "a/b/c", a and b are opened as O_PATH directories, which needs search permission but not
    // read permission; c gets the caller's flags.
    int next = ::openat(cur, segs[i].c_str(), (last ? flags : (O_PATH | O_DIRECTORY)) | O_NOFOLLOW | O_CLOEXEC);
    // close may overwrite errno, so the result of openat is kept first.
    int saved = errno;
    ::close(cur);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    cur = next;
  }
  // O_PATH | O_NOFOLLOW opens a final link itself instead of refusing it.
  struct stat st {};
  if ((flags & O_PATH) && ::fstat(cur, &st) == 0 && S_ISLNK(st.st_mode)) {
    ::close(cur);
    errno = ELOOP;
    return -1;
  }
  return cur;
}


bool is_valid_alias(std::string_view alias) {
  if (alias.empty()) return false;
  for (char c : alias) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A check on the text alone, with no file access. "a/../b", "/a" and "./a" are refused, while
// "a/./b", "a//b" and "a/" pass and are left for canonical to tidy.
bool is_plain_rel(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  bool first = true;
  std::size_t start = 0;
  // With <=, the empty segment after a trailing slash is also visited. For "a/b", start goes 0, 2,
  // 4 and the loop ends, since 4 is past the size of 3.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view seg = rel.substr(start, end - start);
    if (seg == "..") return false;
    if (first && seg == ".") return false;
    first = false;
    start = end + 1;
  }
  return true;
}

// The path names the open descriptor, not a place in the tree, so it works within this process and
// while fd_ stays open.
fs::path RootFile::fd_path() const { return fs::path("/proc/self/fd") / std::to_string(fd_.get()); }

std::expected<void, FsError> FsRoots::bind(std::string_view alias, const fs::path& folder) {
  if (!is_valid_alias(alias)) return std::unexpected(FsError::denied("invalid alias '" + std::string(alias) + "'"));
  std::error_code ec;
  // Roots are stored canonical because resolve compares them segment by segment with another
  // canonical path; a root kept with a link in it would fail that test for its own files.
  fs::path canon = fs::canonical(folder, ec);
  if (ec) {
    return std::unexpected(
        FsError::denied("root '" + folder.string() + "' does not canonicalize: " + os_error_text(ec)));
  }
  if (!fs::is_directory(canon, ec)) {
    return std::unexpected(FsError::denied("root '" + canon.string() + "' is not a directory"));
  }
  // Binding an alias again replaces its earlier folder.
  roots_.insert_or_assign(std::string(alias), std::move(canon));
  return {};
}

// Returns a pointer borrowed from roots_, or null for an unbound alias.
const fs::path* FsRoots::root(std::string_view alias) const {
  auto it = roots_.find(alias);
  return it == roots_.end() ? nullptr : &it->second;
}

std::expected<fs::path, FsError> FsRoots::resolve(std::string_view alias, std::string_view rel) const {
  const fs::path* root = this->root(alias);
  if (root == nullptr) return std::unexpected(FsError::not_bound(std::string(alias)));
  // The system calls take C strings and would stop at a NUL, so the name checked would differ from
  // the name opened.
  if (rel.empty() || rel.find('\0') != std::string_view::npos) {
    return std::unexpected(FsError::denied("invalid rel " + caps::quoted(rel)));
  }
  if (!is_plain_rel(rel)) return std::unexpected(FsError::denied("rel " + caps::quoted(rel) + " is not a plain relative path"));
  std::error_code ec;
  // The target must already exist. Links are followed here, so one that leads elsewhere inside the
  // root is accepted and one that leads out fails the test below.
  fs::path canon = fs::canonical(*root / fs::path(std::string(rel)), ec);
  if (ec) return std::unexpected(FsError::denied(caps::quoted(rel) + " does not canonicalize: " + os_error_text(ec)));
  if (!lies_inside(canon, *root)) {
    return std::unexpected(FsError::denied(caps::quoted(rel) + " escapes root '" + std::string(alias) + "'"));
  }
  return canon;
}

std::expected<RootFile, FsError> FsRoots::open(std::string_view alias, std::string_view rel, bool for_read) const {
  auto canon = resolve(alias, rel);
  if (!canon) return std::unexpected(canon.error());
  const fs::path& root = *this->root(alias);
  UniqueFd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (rootfd.get() < 0) return std::unexpected(FsError::io(errno_text(errno)));
  // With root /srv/a and canon /srv/a/b/c, inner is "b/c".
  std::string inner = canon->lexically_relative(root).string();
  if (inner.empty()) inner = ".";
  // Pinned first without opening it for reading, so a FIFO or device cannot
  // hang the call; only a regular file is then opened read-only.
  struct stat st {};
  int fd = open_beneath(rootfd.get(), inner, O_PATH);
  if (fd < 0) {
    int err = errno;
    // resolve returned a link-free path inside the root, so meeting a link or leaving the root now
    // means the tree has changed since. It is reported like an escape found by resolve.
    if (err == ELOOP || err == EXDEV) {
      return std::unexpected(FsError::denied(caps::quoted(rel) + " escapes root '" + std::string(alias) + "'"));
    }
    return std::unexpected(FsError::io(errno_text(err)));
  }
  UniqueFd path_fd(fd);
  if (::fstat(path_fd.get(), &st) != 0) return std::unexpected(FsError::io(errno_text(errno)));
  // O_PATH | O_NOFOLLOW hands back a final link itself rather than refusing it.
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(FsError::denied(caps::quoted(rel) + " escapes root '" + std::string(alias) + "'"));
  }
  // Without for_read, or for a directory, FIFO or device, the caller gets the O_PATH descriptor,
  // which can be inspected but not read. release hands over ownership, so path_fd does not close
  // it.
  if (!for_read || !S_ISREG(st.st_mode)) return RootFile(path_fd.release(), std::move(*canon), st);
  // Reopening the pinned file through its descriptor cannot land elsewhere.
  std::string via = "/proc/self/fd/" + std::to_string(path_fd.get());
  // O_NOFOLLOW must stay out here, because the /proc/self/fd entry is itself a link. The earlier
  // st still describes the file, as both descriptors refer to the same one.
  int rd = ::open(via.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (rd < 0) return std::unexpected(FsError::io(errno_text(errno)));
  return RootFile(rd, std::move(*canon), st);
}

bool placeholder_state(const fs::path& path, std::uint32_t flags) {
  // When the variable holds non-empty valid UTF-8, a path containing that text anywhere counts as
  // a placeholder, whatever its flags.
  const char* fake = std::getenv("TOVEL_VAULT_FAKE_PLACEHOLDER");
  if (fake != nullptr && *fake != '\0' && is_valid_utf8(fake) &&
      path.string().find(fake) != std::string::npos) {
    return true;
  }
  return (flags & kDatalessFlag) != 0;
}

std::expected<void, FsError> ensure_hydrated(const fs::path& path) {
  struct stat st {};
  // Runs first so that a missing file is reported as an I/O error, even if its path matches the
  // marker.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(FsError::io(errno_text(errno)));
  // Linux file systems carry no dataless flag; only the test marker counts.
  if (placeholder_state(path, 0)) return std::unexpected(FsError::placeholder(path.string()));
  return {};
}

std::int64_t mtime_ms(std::int64_t sec, std::int64_t nsec) {
  // Times before 1970 and impossible nanoseconds become 0. Otherwise 5 s and 250,000,000 ns give 5
  // * 1000 + 250 = 5250.
  if (sec < 0 || nsec < 0 || nsec >= 1'000'000'000) return 0;
  // The bound leaves room for the largest millisecond part, 999, so the sum below cannot overflow;
  // later times are pinned to INT64_MAX.
  if (sec > (INT64_MAX - 999) / 1000) return INT64_MAX;
  return sec * 1000 + nsec / 1'000'000;
}

std::expected<std::vector<ScanEntry>, FsError> scan_root(const FsRoots& roots, std::string_view alias,
                                                         const std::vector<std::string>& exts,
                                                         std::optional<std::uint64_t> max_entries) {
  // Entries come out in readdir order, each directory walked where it is met, so callers that need
  // a sorted list must sort it. Extensions are lowered before the comparison, so exts must hold
  // lower-case text without the dot.
  const fs::path* root = roots.root(alias);
  if (root == nullptr) return std::unexpected(FsError::not_bound(std::string(alias)));
  std::vector<ScanEntry> out;
  int top = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return out;  // an unreadable root lists nothing
  bool stop = false;
  std::function<void(int, const std::string&)> walk = [&](int dirfd, const std::string& prefix) {
    // walk owns the descriptor it is given: after fdopendir succeeds closedir closes it, and on
    // failure it is closed by hand.
    DIR* dir = ::fdopendir(dirfd);
    if (dir == nullptr) {
      ::close(dirfd);
      return;
    }
    while (!stop) {
      errno = 0;
      dirent* e = ::readdir(dir);
      if (e == nullptr) break;
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (assets::is_hidden_or_lock_name(name)) continue;
      struct stat st {};
      // Links are reported as links, neither directory nor regular file, so they are skipped and a
      // link cycle cannot trap the walk.
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW covers a directory swapped for a link after the fstatat above. A directory
        // that cannot be opened is left out and the walk goes on.
        int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) walk(sub, rel);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      // Tested before the extension filter: once the list is full, the next regular file of any
      // extension ends the walk. stop is shared by all levels, so the outer loops end too.
      if (max_entries && out.size() >= *max_entries) {
        stop = true;
        break;
      }
      std::string ext;
      // "photo.JPG" gives "jpg" and "a.tar.gz" gives "gz". A name without a dot keeps an empty
      // ext, which passes if exts is empty or lists an empty string.
      if (auto dot = name.rfind('.'); dot != std::string::npos) {
        ext = name.substr(dot + 1);
        for (char& c : ext) c = lower_ascii(c);
        if (!is_valid_utf8(ext)) ext.clear();
      }
      if (!exts.empty() && std::find(exts.begin(), exts.end(), ext) == exts.end()) continue;
      ScanEntry entry;
      entry.placeholder = placeholder_state(*root / rel, 0);
      for (char& c : rel) {
        if (c == '\\') c = '/';
      }
      entry.size_bytes = static_cast<std::uint64_t>(st.st_size);
      entry.mtime_ms = mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      entry.ext = std::move(ext);
      // A name that is not UTF-8 is listed under its lossy text: one odd
      // name never keeps the other files out of the answer.
      entry.rel = replace_invalid_utf8(rel);
      out.push_back(std::move(entry));
    }
    ::closedir(dir);
  };
  walk(top, "");
  return out;
}

}  // namespace tovel::caps
