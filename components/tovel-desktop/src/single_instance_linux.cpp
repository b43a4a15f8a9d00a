// Single instance per user: an advisory lock on "{id}.lock" decides who is
// first; the first listens on "{id}.sock" beside it. A later process connects,
// sends "activate" and waits for "ok". The lock belongs to an open file that
// is closed on exec and at exit, so a restart or a crash frees it at once.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tovel/desktop/application.h"

namespace tovel::desktop {

namespace {

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// $XDG_RUNTIME_DIR (private to the user by definition), else a folder of our
// own under /tmp that must belong to us and be closed to others.
std::expected<std::string, std::string> runtime_folder(const std::string& identifier) {
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  if (x != nullptr && x[0] == '/') {
    struct stat st{};
    if (::stat(x, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(x);
  }
  std::string dir = "/tmp/" + identifier + "-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(dir + ": " + errno_text(errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(dir + " is not a private folder of this user");
  }
  return dir;
}

struct Listener {
  int fd = -1;
  std::function<void()> on_second;
};

gboolean on_connection(gint fd, GIOCondition, gpointer data) {
  auto* l = static_cast<Listener*>(data);
  int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return G_SOURCE_CONTINUE;
  // Only the same user may hand over.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(c);
    return G_SOURCE_CONTINUE;
  }
  timeval tv{1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
  if (n > 0) {
    buf[n] = '\0';
    if (std::strncmp(buf, "activate", 8) == 0) {
      if (l->on_second) l->on_second();
      (void)!::send(c, "ok\n", 3, MSG_NOSIGNAL);
    }
  }
  ::close(c);
  return G_SOURCE_CONTINUE;
}

bool hand_over(const std::string& sock_path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::send(s, "activate\n", 9, MSG_NOSIGNAL) == 9) {
      char buf[8];
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      ok = n >= 2 && std::strncmp(buf, "ok", 2) == 0;
    }
  }
  ::close(s);
  return ok;
}

}  // namespace

std::expected<InstanceRole, std::string> claim_single_instance(const std::string& identifier,
                                                               std::function<void()> on_second) {
  auto dir = runtime_folder(identifier);
  if (!dir) return std::unexpected(dir.error());
  std::string lock_path = *dir + "/" + identifier + ".lock";
  std::string sock_path = *dir + "/" + identifier + ".sock";
  if (sock_path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::unexpected(sock_path + ": path too long");

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(lock_path + ": " + errno_text(errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lock_fd);
    if (e != EWOULDBLOCK) return std::unexpected(lock_path + ": " + errno_text(e));
    // The first instance may still be starting: its socket follows its lock
    // closely, so try for a few seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (hand_over(sock_path)) return InstanceRole::HandedOver;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::unexpected("another instance holds " + lock_path + " but does not answer on " + sock_path);
  }
  // The lock fd stays open (and locked) for the life of the process.

  ::unlink(sock_path.c_str());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return std::unexpected("socket: " + errno_text(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  mode_t old = ::umask(077);
  int rc = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(s, 8) != 0) {
    int e = errno;
    ::close(s);
    return std::unexpected(sock_path + ": " + errno_text(e));
  }
  auto* l = new Listener{s, std::move(on_second)};  // lives as long as the process
  g_unix_fd_add(s, G_IO_IN, on_connection, l);
  return InstanceRole::Primary;
}

}  // namespace tovel::desktop
