#include "tovel/assets/pool.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io.h"
#include "tovel/assets/hash.h"
#include "tovel/core/temp_file.h"

namespace tovel::assets {
namespace {

using detail::errno_text;

bool entry_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool entry_exists_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Moves tmp to target only when target does not exist, so that an entry is
// never replaced, even by a writer racing with another. Falls back to a
// hard link where the file system has no exclusive rename, and to a plain
// rename where it has neither (then two racing writers of identical content
// may both land, one after the other, never torn). Names are taken in the
// folders dirfd stands for (AT_FDCWD: as given).
int install_exclusive(int dirfd, const char* tmp, const char* target) {
  if (::renameat2(dirfd, tmp, dirfd, target, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(dirfd, tmp, dirfd, target, 0) == 0) {
    ::unlinkat(dirfd, tmp, 0);
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  if (::renameat(dirfd, tmp, dirfd, target) == 0) return 0;
  return errno;
}

// A pool folder must be a real folder: the library folder is shared, and a
// folder swapped for a link would have us write elsewhere. Whoever made it
// (another user of the machine or of the share), this user writes in it
// when allowed to.
std::expected<UniqueFd, std::string> open_owned_dir(int at, const std::string& name, const std::string& shown,
                                                    std::string_view label) {
  int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(std::string(label) + ": thumbnail folder " + shown + " is not a real folder of this user");
    }
    return std::unexpected(std::string(label) + ": pool folder: " + errno_text(errno));
  }
  UniqueFd dir(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(label) + ": pool folder: " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string(label) + ": thumbnail folder " + shown + " is not a real folder of this user");
  }
  const std::string via = "/proc/self/fd/" + std::to_string(fd);
  if (::faccessat(AT_FDCWD, via.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(std::string(label) + ": thumbnail folder " + shown + " cannot be written by this user (" +
                           errno_text(errno) + ")");
  }
  return dir;
}

}  // namespace

std::expected<UniqueFd, std::string> open_pool_shard(const std::filesystem::path& shard_dir, std::string_view label) {
  const std::filesystem::path pool = shard_dir.parent_path();
  const std::string shard = shard_dir.filename().string();
  auto pool_fd = open_owned_dir(AT_FDCWD, pool.empty() ? "." : pool.string(), pool.string(), label);
  if (!pool_fd) return std::unexpected(pool_fd.error());
  if (::mkdirat(pool_fd->get(), shard.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(std::string(label) + ": pool folder: " + errno_text(errno));
  }
  auto fd = open_owned_dir(pool_fd->get(), shard, shard_dir.string(), label);
  if (fd) {
    static std::mutex mu;
    static std::set<std::string> swept;
    bool first;
    {
      std::lock_guard lock(mu);
      first = swept.insert(shard_dir.string()).second;
    }
    if (first) sweep_temp_files(shard_dir);
  }
  return fd;
}

std::expected<TempFile, std::string> pool_temp_file(const std::filesystem::path& dir, std::string_view name,
                                                    std::string_view label) {
  auto made = create_temp_file(dir, "." + std::string(name));
  if (!made) return std::unexpected(std::string(label) + ": tmp create: " + errno_text(made.error()));
  return std::move(*made);
}

std::expected<void, std::string> pool_rename(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                             std::string_view label) {
  if (entry_exists(target)) {
    ::unlink(tmp.c_str());
    return {};
  }
  int err = install_exclusive(AT_FDCWD, tmp.c_str(), target.c_str());
  if (err == 0) return {};
  ::unlink(tmp.c_str());
  if (entry_exists(target)) return {};  // another writer finished first
  return std::unexpected(std::string(label) + ": pool rename: " + errno_text(err));
}

std::expected<void, std::string> pool_write_atomic(const std::filesystem::path& shard_dir, std::string_view name,
                                                   std::span<const std::uint8_t> bytes, std::string_view label) {
  // Every step below goes through the shard's own descriptor, so the checked
  // folder is the one written, whatever is renamed in the meantime.
  auto shard = open_pool_shard(shard_dir, label);
  if (!shard) return std::unexpected(shard.error());
  const int dfd = shard->get();
  const std::string target(name);
  if (entry_exists_at(dfd, target)) return {};
  auto made = create_temp_file_at(dfd, shard_dir, "." + target);
  auto tmp_fail = [&](int err) {
    return std::unexpected(std::string(label) + ": tmp write: " + errno_text(err));
  };
  if (!made) return tmp_fail(made.error());
  const std::string tmp = made->path.filename().string();
  auto fail_removing = [&](int err) {
    ::unlinkat(dfd, tmp.c_str(), 0);
    return tmp_fail(err);
  };
  const int fd = made->fd.get();
  if (::fchmod(fd, shared_file_mode(0666)) != 0) return fail_removing(errno);
  if (auto w = detail::write_full(fd, bytes.data(), bytes.size()); !w) return fail_removing(w.error());
  // An entry is never rewritten, so it must be on disk before it gets its
  // final name: a crash must not leave an empty entry behind for good.
  if (::fsync(fd) != 0) return fail_removing(errno);
  if (made->fd.close_checked() != 0) return fail_removing(errno);
  if (entry_exists_at(dfd, target)) {
    ::unlinkat(dfd, tmp.c_str(), 0);
    return {};
  }
  int err = install_exclusive(dfd, tmp.c_str(), target.c_str());
  if (err == 0) return {};
  ::unlinkat(dfd, tmp.c_str(), 0);
  if (entry_exists_at(dfd, target)) return {};  // another writer finished first
  return std::unexpected(std::string(label) + ": pool rename: " + errno_text(err));
}

std::expected<std::string, std::string> pool_write_bytes(const std::filesystem::path& pool,
                                                         std::span<const std::uint8_t> bytes, std::string_view ext) {
  std::string digest = hash_bytes_hex(bytes);
  std::error_code ec;
  std::filesystem::create_directories(pool, ec);
  if (ec) return std::unexpected("pool_write_bytes: mkdir: " + ec.message());
  std::string name = digest + "." + std::string(ext);
  if (auto w = pool_write_atomic(pool / digest.substr(0, 2), name, bytes, "pool_write_bytes"); !w) {
    return std::unexpected(w.error());
  }
  return digest;
}

}  // namespace tovel::assets
