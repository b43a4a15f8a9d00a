// The folder watcher on inotify: one watch per folder, added as folders
// appear, dropped as they go.
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "tovel/core/log.h"
#include "tovel/watch/folder_watcher.h"

namespace tovel::watch {

namespace {

namespace fs = std::filesystem;

// IN_ONLYDIR and IN_DONT_FOLLOW make the add fail for anything but a real folder, so symbolic
// links below a root are not followed and cannot lead the walk in circles.
constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

std::string watch_limit_text() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::string v;
  if (!(in >> v)) v = "unknown";
  return v;
}

// Keeps two tables that mirror each other: dirs_ gives each watch descriptor its path and the
// roots that claim it, roots_ gives each root its use count and descriptors. Callers and the
// watcher thread both change them, always under mu_, and a change to one has to be matched in the
// other.
class InotifyWatcher final : public FolderWatcher {
 public:
  InotifyWatcher(int ifd, int stop_fd, WatchCallback cb) : ifd_(ifd), stop_fd_(stop_fd), cb_(std::move(cb)) {
    thread_ = std::thread([this] { run(); });
  }
  // The eventfd write wakes the poll in run(), and the descriptors are closed only after the join
  // because the thread still uses them. Must not run inside the callback, as the thread would then
  // join itself.
  ~InotifyWatcher() override {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(ifd_);
    ::close(stop_fd_);
  }

  std::expected<void, std::string> watch(const fs::path& root) override {
    std::error_code ec;
    fs::path canon = fs::canonical(root, ec);
    if (ec) return std::unexpected(root.string() + ": " + errno_text(ec.value()));
    if (!fs::is_directory(canon, ec)) return std::unexpected(root.string() + ": not a folder");
    std::lock_guard lock(mu_);
    std::string key = canon.string();
    Root& r = roots_[key];
    // Only the first watch of a root walks the tree; later ones just raise the count.
    if (r.count++ > 0) return {};
    // Passes no list, so files already present when a root is first watched are not reported.
    if (!add_tree(key, key, nullptr)) {
      roots_.erase(key);
      return std::unexpected(root.string() + ": " + last_add_error_);
    }
    return {};
  }

  std::expected<void, std::string> unwatch(const fs::path& root) override {
    std::error_code ec;
    fs::path canon = fs::canonical(root, ec);
    // A folder that is gone has no canonical path any more, so its normalized absolute path serves
    // as the key instead.
    std::string key = ec ? fs::absolute(root, ec).lexically_normal().string() : canon.string();
    std::lock_guard lock(mu_);
    auto it = roots_.find(key);
    if (it == roots_.end()) return std::unexpected(root.string() + ": not watched");
    if (--it->second.count > 0) return {};
    // release() changes dirs_ but not this set, so the iteration stays valid.
    for (int wd : it->second.wds) release(wd, key);
    roots_.erase(it);
    return {};
  }

 private:
  struct Dir {
    std::string path;
    std::set<std::string> roots;
  };
  struct Root {
    int count = 0;
    std::set<int> wds;
  };

  // Watches `dir` and every folder below it for `root`; the files (and
  // folders) found are added to `found` when given. False when `dir` itself
  // could not be watched.
  bool add_tree(const std::string& root, const std::string& dir, std::vector<std::string>* found) {
    // The watch is set before the folder is listed, so an entry created in between shows up as an
    // event, in the listing, or both. For a folder already watched inotify returns the same
    // descriptor: with roots /a and /a/b, the folder b has one watch claimed by both.
    int wd = ::inotify_add_watch(ifd_, dir.c_str(), kDirMask);
    if (wd < 0) {
      int e = errno;
      last_add_error_ = errno_text(e);
      if (e == ENOSPC && !limit_logged_) {
        limit_logged_ = true;
        log_warn("watch", "inotify watch limit reached (fs.inotify.max_user_watches = " + watch_limit_text() +
                              "); folders beyond it are not watched");
      }
      return false;
    }
    Dir& d = dirs_[wd];
    d.path = dir;
    d.roots.insert(root);
    roots_[root].wds.insert(wd);
    DIR* h = ::opendir(dir.c_str());
    if (h == nullptr) return true;
    // Collected first so that the folder handle is closed before the recursion; a deep tree then
    // holds only one open at a time.
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(h)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      std::string full = dir + "/" + std::string(name);
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not fill in the type. lstat rather than stat keeps a link to a folder
      // from counting as one.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (found) found->push_back(full);
      if (is_dir) subdirs.push_back(std::move(full));
    }
    ::closedir(h);
    for (const auto& s : subdirs) {
      // A subfolder that cannot be watched is normally passed over, but once the watch limit has
      // been hit a failure ends the loop.
      if (!add_tree(root, s, found) && limit_logged_) break;
    }
    return true;
  }

  // Drops the root's claim on a watch; the last claim removes it.
  void release(int wd, const std::string& root) {
    auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;
    it->second.roots.erase(root);
    if (it->second.roots.empty()) {
      ::inotify_rm_watch(ifd_, wd);
      dirs_.erase(it);
    }
  }

  // A folder moved away: its watches and those below it go.
  void drop_subtree(const std::string& path) {
    // A moved folder keeps its watches, which would go on reporting the old path. The '/' test
    // makes /a/b match /a/b/c but not /a/bc. Descriptors are gathered first because erasing during
    // the loop would invalidate its iterator.
    std::vector<int> gone;
    for (auto& [wd, d] : dirs_) {
      if (d.path == path || (d.path.size() > path.size() && d.path.starts_with(path) && d.path[path.size()] == '/')) {
        gone.push_back(wd);
      }
    }
    for (int wd : gone) {
      for (const auto& root : dirs_[wd].roots) {
        if (auto r = roots_.find(root); r != roots_.end()) r->second.wds.erase(wd);
      }
      ::inotify_rm_watch(ifd_, wd);
      dirs_.erase(wd);
    }
  }

  // For watches the kernel has already removed, for example after the folder was deleted, so there
  // is no inotify_rm_watch here.
  void forget(int wd) {
    auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;
    for (const auto& root : it->second.roots) {
      if (auto r = roots_.find(root); r != roots_.end()) r->second.wds.erase(wd);
    }
    dirs_.erase(it);
  }

  void handle(const inotify_event& ev, std::vector<std::string>& paths) {
    // Comes before the lookup because an overflow event belongs to no watch. Events were lost, so
    // every root is reported.
    if (ev.mask & IN_Q_OVERFLOW) {
      for (const auto& [root, r] : roots_) paths.push_back(root);
      return;
    }
    auto it = dirs_.find(ev.wd);
    // Events still queued for a watch dropped earlier, including the IN_IGNORED its removal
    // causes, end here.
    if (it == dirs_.end()) return;
    if (ev.mask & IN_IGNORED) {
      forget(ev.wd);
      return;
    }
    std::string path = it->second.path;
    // len counts padding zeros too; building the string from the pointer stops at the first one.
    if (ev.len > 0) path += "/" + std::string(ev.name);
    paths.push_back(path);
    if (!(ev.mask & IN_ISDIR)) return;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      // Copied because add_tree inserts into dirs_, which may rehash and invalidate the iterator.
      std::set<std::string> roots = it->second.roots;
      for (const auto& root : roots) add_tree(root, path, &paths);
    } else if (ev.mask & IN_MOVED_FROM) {
      drop_subtree(path);
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "tovel-watch");
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{ifd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        cb_(std::unexpected("poll: " + errno_text(errno)));
        return;
      }
      // Looked at before the inotify descriptor, so events still unread at shutdown are dropped.
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(ifd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        cb_(std::unexpected("inotify read: " + errno_text(errno)));
        continue;
      }
      std::vector<std::string> paths;
      {
        // The lock ends before the callback runs, which lets the callback call watch or unwatch
        // without a deadlock.
        std::lock_guard lock(mu_);
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          handle(*ev, paths);
          // Events vary in length, so the step includes the name that follows the fixed part.
          p += sizeof(inotify_event) + ev->len;
        }
      }
      if (!paths.empty()) cb_(WatchResult(std::move(paths)));
    }
  }

  int ifd_;
  int stop_fd_;
  WatchCallback cb_;
  std::mutex mu_;
  std::unordered_map<int, Dir> dirs_;
  std::map<std::string, Root> roots_;
  std::string last_add_error_;
  bool limit_logged_ = false;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<FolderWatcher>, std::string> make_folder_watcher(WatchCallback callback) {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return std::unexpected("inotify_init1: " + errno_text(errno));
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(ifd);
    return std::unexpected("eventfd: " + errno_text(e));
  }
  return std::make_unique<InotifyWatcher>(ifd, stop, std::move(callback));
}

}  // namespace tovel::watch
