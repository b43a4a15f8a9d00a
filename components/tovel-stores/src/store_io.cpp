/*
 * Holds the file work beneath the stores: where data lives, how files are replaced and how damaged
 * ones are set aside. Writes go to a temporary file in the target's folder, are synced, and are
 * then renamed over the target, so a reader sees the old content or the new and not a mixture.
 * AtomicWriter offers this in steps (open, any number of appends, commit), while
 * write_atomic_beneath does it relative to an opened folder. Text reads quarantine what they
 * cannot use, and byte reads just return nothing.
 */
#include "tovel/stores/store_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "tovel/core/temp_file.h"
#include "tovel/core/text.h"

namespace tovel {

// Provided by the platform file: the per-user application-data folder.
std::optional<fs::path> platform_app_data_home();

// Adds the number to system errors, so ENOENT reads "No such file or directory (os error 2)".
// Codes of other categories have no errno value to show and give their own message.
std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

std::string to_text(const StoreError& e) {
  if (e.kind == StoreError::Kind::Serialize) return "serialize error: " + e.detail;
  return "io error at " + e.path.string() + ": " + (e.error ? os_error_text(e.error) : e.detail);
}

fs::path data_dir() {
  // A value that is blank or not valid UTF-8 is treated as if the variable were not set. The
  // environment is read again on every call, so a change moves the paths built afterwards.
  if (const char* v = std::getenv("TOVEL_DATA_DIR"); v != nullptr) {
    std::string_view s(v);
    if (is_valid_utf8(s) && !is_blank(s)) return fs::path(std::string(s));
  }
  if (auto base = platform_app_data_home()) return *base / "Tovel";
  // With no application-data folder known, the store lands under the current directory and so
  // depends on where the process was started.
  return fs::path(".") / "Tovel";
}

std::expected<void, std::error_code> ensure_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<fs::path, std::error_code> ensure_data_dir() {
  fs::path d = data_dir();
  if (auto r = ensure_dir(d); !r) return std::unexpected(r.error());
  return d;
}

// These functions only build paths. Nothing is created here; the writers make the parent folder
// when they need it.
fs::path plugins_dir() { return data_dir() / "plugins"; }
fs::path modules_file_path() { return data_dir() / "modules.json"; }
fs::path knowledge_dir() { return data_dir() / "knowledge"; }
fs::path settings_file_path() { return data_dir() / "settings.json"; }
fs::path open_files_dir() { return data_dir() / "open-files"; }
fs::path plugins_dev_dir() { return data_dir() / "plugins-dev"; }
fs::path artistvault_dir() { return data_dir() / "artistvault"; }
fs::path plugins_data_dir() { return data_dir() / "plugins-data"; }
fs::path agent_mcp_prefs_path() { return data_dir() / "agent-mcp.json"; }
fs::path agent_mcp_discovery_path() { return data_dir() / "agent-mcp-discovery.json"; }
fs::path plugins_sideload_dir() { return data_dir() / "plugins-sideload"; }
fs::path device_profile_path() { return data_dir() / "device-profile.json"; }

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Makes a rename in this folder durable, as far as possible. Failures are dropped because by then
// the new file is already in place and there is nothing to undo.
void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

// The first write into a folder in this process clears what writers that
// ended mid-write left there.
void sweep_once(const fs::path& dir) {
  static std::mutex mu;
  static std::set<std::string> swept;
  {
    std::lock_guard lock(mu);
    // The folder is marked before it is swept, and the lock ends with this block, so a slow sweep
    // does not hold up writers in other folders. The key is the path as spelled: two spellings of
    // one folder are swept once each.
    if (!swept.insert(dir.string()).second) return;
  }
  sweep_temp_files(dir.empty() ? fs::path(".") : dir);
}

}  // namespace

std::expected<void, StoreError> write_atomic(const fs::path& target, std::string_view data, FileAccess access) {
  return write_atomic_pieces(target, std::span<const std::string_view>(&data, 1), access);
}

std::expected<void, StoreError> write_atomic_pieces(const fs::path& target, std::span<const std::string_view> pieces,
                                                    FileAccess access) {
  auto writer = AtomicWriter::open(target, access);
  if (!writer) return std::unexpected(writer.error());
  if (auto w = writer->append(pieces); !w) return w;
  return writer->commit();
}

std::expected<AtomicWriter, StoreError> AtomicWriter::open(const fs::path& target, FileAccess access) {
  fs::path parent = target.parent_path();
  if (!parent.empty()) {
    // The error names the target rather than its parent, since the target is the path the caller
    // knows.
    if (auto r = ensure_dir(parent); !r) return std::unexpected(StoreError::io(target, r.error()));
  }
  sweep_once(parent);
  // A fresh, unguessable name created exclusively and never through a link:
  // the folder may be shared, and whatever stands at a name we could guess
  // is not ours to write through.
  auto made = create_temp_file(parent.empty() ? fs::path(".") : parent, target.filename().string());
  if (!made) return std::unexpected(StoreError::io(target, std::error_code(made.error(), std::system_category())));
  AtomicWriter writer;
  writer.target_ = target;
  writer.tmp_ = made->path;
  writer.fd_ = std::move(made->fd);
  // Private until renamed; a shared store then gets the usual mode.
  if (access == FileAccess::Shared && ::fchmod(writer.fd_.get(), shared_file_mode(0666)) != 0) {
    return std::unexpected(StoreError::io(target, last_error()));
  }
  return writer;
}

// Writes all pieces in order, going on after short writes. Say the pieces hold 3 and 5 bytes and
// writev takes 4: the first is done, next becomes 1 and offset 1, and the following call sends the
// last 4 bytes.
std::expected<void, StoreError> write_pieces(int fd, std::span<const std::string_view> pieces, const fs::path& shown) {
  // Up to the system's 1024 pieces per call.
  constexpr std::size_t kMaxPieces = 1024;
  std::size_t next = 0;    // first piece not yet written whole
  std::size_t offset = 0;  // bytes of pieces[next] already written
  while (next < pieces.size()) {
    iovec iov[kMaxPieces];
    int count = 0;
    for (std::size_t k = next; k < pieces.size() && count < static_cast<int>(kMaxPieces); ++k) {
      std::string_view p = pieces[k];
      if (k == next) p.remove_prefix(offset);
      // Empty pieces take no slot, so a count of zero below means that nothing but empty pieces is
      // left.
      if (p.empty()) continue;
      iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    if (count == 0) break;
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(StoreError::io(shown, last_error()));
    }
    if (n == 0) return std::unexpected(StoreError::io(shown, std::string("failed to write whole buffer")));
    auto left = static_cast<std::size_t>(n);
    // Steps over every piece now written whole, empty ones included, since 0 >= 0 holds. The
    // remainder is smaller than the piece it stops in and is added to that piece's offset.
    while (next < pieces.size() && left >= pieces[next].size() - offset) {
      left -= pieces[next].size() - offset;
      offset = 0;
      ++next;
    }
    offset += left;
  }
  return {};
}

// An open descriptor means the write was neither committed nor failed, so the temporary file is
// still ours to remove. commit and fail both reset it first.
AtomicWriter::~AtomicWriter() {
  if (!fd_.valid()) return;
  fd_.reset();
  ::unlink(tmp_.c_str());
}

// A failed append ends the whole write: the temporary file is removed, and later calls to append
// or commit return "write already ended". The target is not touched.
std::expected<void, StoreError> AtomicWriter::append(std::span<const std::string_view> pieces, bool start_writeback) {
  if (!fd_.valid()) return std::unexpected(StoreError::io(target_, std::string("write already ended")));
  // The range to send starts where the last append stopped: with 10 bytes written before and 4
  // now, it is offset 10, length 4.
  const off_t from = written_;
  if (auto w = write_pieces(fd_.get(), pieces, target_); !w) {
    fail();
    return w;
  }
  for (auto p : pieces) written_ += static_cast<off_t>(p.size());
  // Sends what was just written on its way without waiting, so that the
  // final sync finds little left to do.
  if (start_writeback && written_ > from) {
    (void)::sync_file_range(fd_.get(), from, written_ - from, SYNC_FILE_RANGE_WRITE);
  }
  return {};
}

void AtomicWriter::fail() {
  fd_.reset();
  ::unlink(tmp_.c_str());
}

std::expected<void, StoreError> AtomicWriter::commit() {
  if (!fd_.valid()) return std::unexpected(StoreError::io(target_, std::string("write already ended")));
  int rc;
  // The data must reach the disk before the rename. Otherwise a power cut could leave the target's
  // name on a file whose content was never stored.
  while ((rc = ::fsync(fd_.get())) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // Taken before fail(), whose close and unlink may change errno.
    auto ec = last_error();
    fail();
    return std::unexpected(StoreError::io(target_, ec));
  }
  // From here the destructor does nothing, so a failed rename has to remove the temporary file
  // itself.
  fd_.reset();
  // rename(2) replaces the target atomically. When it fails the target is
  // left as it was: deleting it first to retry could lose the only copy.
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    auto ec = last_error();
    ::unlink(tmp_.c_str());
    return std::unexpected(StoreError::io(target_, ec));
  }
  sync_folder(target_.parent_path());
  return {};
}

namespace {

// The folder rel names beneath base, opened segment by segment with no link
// followed (each made first when asked).
std::expected<UniqueFd, std::error_code> open_dirs_beneath(const fs::path& base, std::string_view rel, bool create) {
  UniqueFd cur(::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The base may itself be reached through a link; the no-link rule starts with the first segment
  // below it.
  if (!cur.valid()) return std::unexpected(last_error());
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string seg(rel.substr(start, slash - start));
    start = slash + 1;
    // Doubled slashes and "." add nothing, so "a//b/./c" opens a, b and c. A ".." is refused
    // because it could climb out of base.
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return std::unexpected(std::error_code(EXDEV, std::system_category()));
    // An existing entry is fine here whatever its type; the openat below rejects it unless it is a
    // real folder.
    if (create && ::mkdirat(cur.get(), seg.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(last_error());
    }
    UniqueFd next(::openat(cur.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // A link where a folder should be reads "not a directory"; say what it is.
      struct stat st {};
      if (errno == ENOTDIR && ::fstatat(cur.get(), seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
      }
      return std::unexpected(last_error());
    }
    cur = std::move(next);
  }
  return cur;
}

}  // namespace

std::expected<void, std::error_code> ensure_dirs_beneath(const fs::path& base, std::string_view rel) {
  auto dir = open_dirs_beneath(base, rel, true);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

// Like write_atomic, but for a path that must stay beneath base. For "a/b.txt" the folder "a" is
// opened without following links and "b.txt" is renamed into place through that descriptor, so
// swapping the folder for a link in the meantime does not redirect the rename.
std::expected<void, StoreError> write_atomic_beneath(const fs::path& base, std::string_view rel, std::string_view data,
                                                     bool create_dirs) {
  const fs::path target = base / std::string(rel);
  const std::size_t slash = rel.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  auto dir = open_dirs_beneath(base, folder, create_dirs);
  if (!dir) return std::unexpected(StoreError::io(target, dir.error()));
  const int dfd = dir->get();
  sweep_once(target.parent_path());
  auto made = create_temp_file_at(dfd, target.parent_path(), name);
  if (!made) return std::unexpected(StoreError::io(target, std::error_code(made.error(), std::system_category())));
  const std::string tmp = made->path.filename().string();
  // The error code is an argument, so errno is read before the unlink can change it.
  auto fail = [&](std::error_code ec) -> std::expected<void, StoreError> {
    ::unlinkat(dfd, tmp.c_str(), 0);
    return std::unexpected(StoreError::io(target, ec));
  };
  if (::fchmod(made->fd.get(), shared_file_mode(0666)) != 0) return fail(last_error());
  const std::string_view piece[] = {data};
  if (auto w = write_pieces(made->fd.get(), piece, target); !w) {
    ::unlinkat(dfd, tmp.c_str(), 0);
    return w;
  }
  int rc;
  while ((rc = ::fsync(made->fd.get())) != 0 && errno == EINTR) {
  }
  // The close is checked too, because some file systems report a failed write only then; the old
  // target is still in place at this point.
  if (rc != 0 || made->fd.close_checked() != 0) return fail(last_error());
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) return fail(last_error());
  while (::fsync(dfd) != 0 && errno == EINTR) {
  }
  return {};
}

std::expected<void, StoreError> write_json_store(const fs::path& target, const Json& value, FileAccess access) {
  // Serialized in full before any file is touched, so a value that cannot be written as JSON
  // leaves the store as it was.
  auto text = to_pretty(value);
  if (!text) return std::unexpected(StoreError::serialize(text.error()));
  return write_atomic(target, *text, access);
}

void quarantine_corrupt(const fs::path& path) {
  std::string aside = path.string() + ".corrupt";
  struct stat st;
  // An earlier ".corrupt" file is kept: the next one gets the process id added, as in
  // "settings.json.corrupt.4711".
  if (::stat(aside.c_str(), &st) == 0) aside += "." + std::to_string(::getpid());
  (void)::rename(path.c_str(), aside.c_str());
}

void report_corrupt(const fs::path& path, std::string_view why) {
  std::string line = "[tovel-stores] " + path.string() + " is corrupt (" + std::string(why) + "); quarantining\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  quarantine_corrupt(path);
}

// Nullopt stands both for a store that does not exist and for one that was just moved aside; only
// the second prints a line. Callers can treat both as an empty start.
std::optional<std::string> read_store_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto unreadable = [&path](const std::string& why) -> std::optional<std::string> {
    std::string line = "[tovel-stores] " + path.string() + " is unreadable (" + why + "); quarantining\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    quarantine_corrupt(path);
    return std::nullopt;
  };
  if (fd < 0) {
    // Having no file, or no folder on the way to it, is the normal first run and is not reported.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return unreadable(os_error_text(last_error()));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return unreadable(os_error_text(ec));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a multi-byte character may be split between two reads.
  if (!is_valid_utf8(text)) return unreadable("stream did not contain valid UTF-8");
  return text;
}

// Returns raw bytes with no UTF-8 check. Each failure gives nullopt without a message, and the
// file is left alone.
std::optional<std::string> read_file_bytes(const fs::path& path) {
  // Non-blocking, and only regular files: a FIFO under a store name must not
  // hang the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<Json> parse_store_text(const fs::path& path, const std::string& text) {
  auto json = parse_json_strict(text);
  if (!json) {
    // Moves the file aside, so the next load finds no store instead of failing on the same text
    // again.
    report_corrupt(path, json.error());
    return std::nullopt;
  }
  return std::move(*json);
}

namespace {

void record(std::optional<std::string>& first, const fs::path& p, const std::error_code& ec) {
  // Keeps the first failure, which is nearest the cause: a child that cannot be removed also makes
  // rmdir fail on each folder above it.
  if (!first) first = p.string() + ": " + os_error_text(ec);
}

void remove_tree_into(const fs::path& dir, std::optional<std::string>& first) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    record(first, dir, last_error());
  } else {
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      fs::path child = dir / std::string(name);
      struct stat st;
      // lstat, not stat: a link to a folder is unlinked as a link, and the tree it points to is
      // not entered.
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        remove_tree_into(child, first);
      } else if (::unlink(child.c_str()) != 0) {
        record(first, child, last_error());
      }
    }
    ::closedir(d);
  }
  // Tried even when the folder could not be listed, as an empty one can still be removed. ENOENT
  // means it has already gone.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) record(first, dir, last_error());
}

}  // namespace

// Goes on past failures and removes what it can; nullopt means that nothing failed.
std::optional<std::string> remove_tree(const fs::path& dir) {
  std::optional<std::string> first;
  remove_tree_into(dir, first);
  return first;
}

std::expected<void, std::string> chmod_600(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) {
    return std::unexpected("chmod 600 " + path.string() + ": " + os_error_text(std::error_code(errno, std::system_category())));
  }
  return {};
}

}  // namespace tovel
