/*
 * Creates or renames files under names made of a stem, the mark, the process id and random hex,
 * and later removes those whose process has ended. parse_temp_name must accept what the creating
 * functions build, or sweep_temp_files would leave the files behind. The kernel claims a name
 * atomically, and a collision leads to a fresh suffix. shared_file_mode stands apart and applies
 * the process's umask to a requested mode.
 */
#include "tovel/core/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tovel {

namespace {

constexpr std::string_view kMark = ".tmp-";
constexpr std::size_t kRandomDigits = 16;

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues until all eight are in. Each byte gives two digits, high half first: 0xA7 becomes
// "a7".
std::expected<std::string, int> random_hex() {
  unsigned char bytes[kRandomDigits / 2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kRandomDigits);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

mode_t read_umask() {
  // /proc/self/status carries the mask without changing it; umask(2) would
  // have to set it for a moment, racing with other threads creating files.
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned mask = 0;
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        std::fclose(f);
        return static_cast<mode_t>(mask & 0777);
      }
    }
    std::fclose(f);
  }
  return 022;
}

// Signal 0 delivers nothing and merely tests whether the process exists. EPERM means it does but
// may not be signalled; without that case its files would be swept as left over.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::expected<TempFile, int> create_temp_file_at(int dirfd, const std::filesystem::path& dir_label,
                                                 std::string_view stem) {
  const std::string prefix = std::string(stem) + std::string(kMark) + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = random_hex();
    if (!suffix) return std::unexpected(suffix.error());
    const std::string name = prefix + *suffix;
    // O_EXCL with O_CREAT never follows a link at the name; O_NOFOLLOW says
    // so once more for readers of this line.
    std::filesystem::path path = dir_label / name;
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // With a real dirfd the file is made by its bare name inside that folder, and dir_label merely
    // shapes the path returned. Mode 0600 keeps other users out.
    int fd = dirfd == AT_FDCWD ? ::open(path.c_str(), kFlags, 0600) : ::openat(dirfd, name.c_str(), kFlags, 0600);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(path)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

std::expected<TempFile, int> create_temp_file(const std::filesystem::path& dir, std::string_view stem) {
  return create_temp_file_at(AT_FDCWD, dir, stem);
}

std::expected<std::filesystem::path, int> rename_to_temp_name(const std::filesystem::path& from,
                                                              std::string_view stem) {
  const std::string prefix = std::string(stem) + std::string(kMark) + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = random_hex();
    if (!suffix) return std::unexpected(suffix.error());
    std::filesystem::path to = from.parent_path() / (prefix + *suffix);
    // RENAME_NOREPLACE turns an existing target into EEXIST, where a plain rename would overwrite
    // it.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

mode_t shared_file_mode(mode_t requested) {
  // The mask is read on the first call and kept, so a later umask change has no effect here. A
  // request of 0666 under 022 gives 0644.
  static const mode_t mask = read_umask();
  return requested & ~mask;
}

bool parse_temp_name(std::string_view name, pid_t* pid) {
  const std::size_t at = name.rfind(kMark);
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = name.substr(at + kMark.size());
  // Earlier versions wrote "{stem}.tmp-{pid}" without the random part.
  const std::size_t dash = rest.find('-') == std::string_view::npos ? rest.size() : rest.find('-');
  if (dash == 0) return false;
  long long value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, value);
  // Zero must not pass: kill with pid 0 addresses the caller's own process group, so the file
  // would look alive.
  if (ec != std::errc() || end != rest.data() + dash || value <= 0) return false;
  if (dash == rest.size()) {
    if (pid != nullptr) *pid = static_cast<pid_t>(value);
    return true;
  }
  std::string_view tail = rest.substr(dash + 1);
  if (tail.empty()) return false;
  for (char c : tail) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  if (pid != nullptr) *pid = static_cast<pid_t>(value);
  return true;
}

void sweep_temp_files(const std::filesystem::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  // On success the stream owns dfd and closedir closes it; until then dfd stays usable for the
  // calls below.
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    if (!parse_temp_name(e->d_name, &pid)) continue;
    if (pid == ::getpid() || process_alive(pid)) continue;
    struct stat st {};
    // Looks at a link itself, not its target, and unlinkat likewise removes just the link;
    // directories are left.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    (void)::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace tovel
