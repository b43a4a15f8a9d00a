/*
 * Maps names in their stored form, valid UTF-8 in NFC, back to the names actually on disk, which
 * may hold other bytes. find_stored_path first tries the path as given, then walks it segment by
 * segment and searches a folder's entries only where the exact name is missing. Errors are plain
 * errno values.
 */
#include "tovel/stores/stored_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tovel/core/text.h"
#include "tovel/core/unicode.h"
#include "tovel/core/unique_fd.h"

namespace tovel {

// Pure ASCII is valid UTF-8 and already in NFC, so only a byte of 0x80 or more calls for
// conversion. The cast matters where char is signed.
bool needs_stored_form(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Invalid bytes are replaced first, so that normalization gets valid text. An "e" followed by
// U+0301 becomes the single U+00E9. Different raw names can share one stored form, so the way back
// needs a search.
std::string stored_name_form(std::string_view raw) {
  if (!needs_stored_form(raw)) return std::string(raw);
  return to_nfc(replace_invalid_utf8(raw));
}

namespace {

// The first entry of the folder whose stored form is `stored`; ENOENT when
// none.
std::expected<std::string, int> entry_with_stored_form(int dirfd, std::string_view stored) {
  // Opens the folder anew: the listing gets its own read position, closedir leaves the caller's
  // descriptor open, and a dirfd opened with O_PATH, which cannot be listed, works too.
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  std::expected<std::string, int> out = std::unexpected(ENOENT);
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) out = std::unexpected(errno);
      break;
    }
    const std::string_view name(e->d_name);
    // Only a name that is not its own stored form can stand for another.
    if (name == "." || name == ".." || !needs_stored_form(name)) continue;
    if (stored_name_form(name) == stored) {
      out = std::string(name);
      break;
    }
  }
  ::closedir(dir);
  return out;
}

bool exists_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::expected<std::string, int> find_stored_path(int dirfd, std::string_view stored_rel, NameLinks links) {
  // Most paths name their file as they are stored: one status read.
  {
    struct stat st {};
    if (::fstatat(dirfd, std::string(stored_rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::string(stored_rel);
    }
  }
  UniqueFd held;  // the folder being looked in, past the first
  int cur = dirfd;
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = stored_rel.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view seg = stored_rel.substr(start, last ? std::string_view::npos : slash - start);
    std::string name(seg);
    if (!exists_at(cur, name)) {
      auto found = entry_with_stored_form(cur, seg);
      if (!found) return std::unexpected(found.error());
      name = std::move(*found);
    }
    if (!out.empty()) out += '/';
    out += name;
    if (last) return out;
    // O_PATH is enough to look up names inside and needs no read permission on the folder.
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (links == NameLinks::NoFollow ? O_NOFOLLOW : 0);
    UniqueFd next(::openat(cur, name.c_str(), flags));
    if (!next.valid()) {
      // Saved before fstatat, which may overwrite errno. A link refused as a folder is reported as
      // ELOOP instead of ENOTDIR.
      const int err = errno;
      struct stat st {};
      const bool link = ::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      return std::unexpected(err == ENOTDIR && link ? ELOOP : err);
    }
    // held owns the folder cur refers to. The caller's dirfd is not put in it and so stays open.
    held = std::move(next);
    cur = held.get();
    start = slash + 1;
  }
}

}  // namespace tovel
