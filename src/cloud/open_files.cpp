/*
 * Describes a file by its name, size and modification time, and clears old entries out of the
 * open-files folder. The purge works depth first on open folder descriptors and looks names up
 * relative to them, so renaming a parent folder midway does not redirect it. One time value is
 * used for the whole run.
 */
#include "cloud/open_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "tovel/stores/store_io.h"

namespace tovel {

namespace fs = std::filesystem;

// A file "a.pdf" of 1200 bytes gives "a.pdf", "1200" and "1700000000.000000005" when its
// nanosecond part is 5. Times before 1970 give nullopt.
std::optional<std::string> file_fingerprint(const fs::path& path) {
  struct stat st{};
  if (!path.has_filename() || ::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  char nanos[16];
  std::snprintf(nanos, sizeof nanos, "%09ld", static_cast<long>(st.st_mtim.tv_nsec));
  return path.filename().string() + "\n" + std::to_string(static_cast<unsigned long long>(st.st_size)) + "\n" +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." + nanos;
}

namespace {

using Clock = std::chrono::system_clock;

// An entry exactly 86400 seconds old is kept, and so is one dated in the future.
bool older_than_max_age(const struct stat& st, Clock::time_point now) {
  auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return mtime < now && now - mtime > kOpenFilesMaxAge;
}

// Purges the folder open at `fd` (which it takes over and closes).
void purge_folder(int fd, Clock::time_point now) {
  // On success the stream owns fd and closedir closes it; on failure it must be closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW matters again here, as the folder may have been replaced by a link since
      // fstatat.
      int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      purge_folder(child, now);
      (void)::unlinkat(fd, name.c_str(), AT_REMOVEDIR);  // fails while anything remains
    } else if (older_than_max_age(st, now)) {
      (void)::unlinkat(fd, name.c_str(), 0);
    }
  }
  ::closedir(dir);
}

}  // namespace

void purge_open_files(const fs::path& dir, Clock::time_point now) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  purge_folder(fd, now);
}

void start_open_files_purge() {
  fs::path dir = open_files_dir();
  auto now = Clock::now();
  // Captured by value, because the detached thread outlives this function.
  std::thread([dir, now] {
    pthread_setname_np(pthread_self(), "tovel-purge");
    purge_open_files(dir, now);
  }).detach();
}

}  // namespace tovel
