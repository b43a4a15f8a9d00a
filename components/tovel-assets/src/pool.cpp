#include "tovel/assets/pool.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovel/assets/hash.h"
#include "io.h"

namespace tovel::assets {
namespace {

using detail::errno_text;

bool entry_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Moves tmp to target only when target does not exist, so that an entry is
// never replaced, even by a writer racing with another. Falls back to a
// hard link where the file system has no exclusive rename, and to a plain
// rename where it has neither (then two racing writers of identical content
// may both land, one after the other, never torn).
int install_exclusive(const std::filesystem::path& tmp, const std::filesystem::path& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(tmp.c_str(), target.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  if (::rename(tmp.c_str(), target.c_str()) == 0) return 0;
  return errno;
}

}  // namespace

std::filesystem::path pool_temp_path(const std::filesystem::path& dir, std::string_view name) {
  static std::atomic<std::uint64_t> counter{0};
  std::string tmp = ".";
  tmp += name;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1) + 1);
  return dir / tmp;
}

std::expected<void, std::string> pool_rename(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                             std::string_view label) {
  if (entry_exists(target)) {
    ::unlink(tmp.c_str());
    return {};
  }
  int err = install_exclusive(tmp, target);
  if (err == 0) return {};
  ::unlink(tmp.c_str());
  if (entry_exists(target)) return {};  // another writer finished first
  return std::unexpected(std::string(label) + ": pool rename: " + errno_text(err));
}

std::expected<void, std::string> pool_write_atomic(const std::filesystem::path& shard_dir, std::string_view name,
                                                   std::span<const std::uint8_t> bytes, std::string_view label) {
  const std::filesystem::path target = shard_dir / std::string(name);
  if (entry_exists(target)) return {};
  const std::filesystem::path tmp = pool_temp_path(shard_dir, name);
  auto tmp_fail = [&](int err) {
    return std::unexpected(std::string(label) + ": tmp write: " + errno_text(err));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return tmp_fail(errno);
  UniqueFd guard(fd);
  if (auto w = detail::write_full(fd, bytes.data(), bytes.size()); !w) return tmp_fail(w.error());
  // An entry is never rewritten, so it must be on disk before it gets its
  // final name: a crash must not leave an empty entry behind for good.
  if (::fsync(fd) != 0) return tmp_fail(errno);
  if (::close(guard.release()) != 0) return tmp_fail(errno);
  return pool_rename(tmp, target, label);
}

std::expected<std::string, std::string> pool_write_bytes(const std::filesystem::path& pool,
                                                         std::span<const std::uint8_t> bytes, std::string_view ext) {
  std::string digest = hash_bytes_hex(bytes);
  const std::filesystem::path shard = pool / digest.substr(0, 2);
  std::error_code ec;
  std::filesystem::create_directories(shard, ec);
  if (ec) return std::unexpected("pool_write_bytes: mkdir: " + ec.message());
  std::string name = digest + "." + std::string(ext);
  if (auto w = pool_write_atomic(shard, name, bytes, "pool_write_bytes"); !w) return std::unexpected(w.error());
  return digest;
}

}  // namespace tovel::assets
