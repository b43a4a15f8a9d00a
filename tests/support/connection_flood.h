#pragma once
// A connection flood past the descriptor limit, for listeners that must go on
// serving: this process's soft descriptor limit is held a few descriptors
// above what it has open, while a child process (its own limit raised again)
// opens many connections to the listener, holds them, and closes them all.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

namespace tovel::testing_support {

inline int open_descriptor_count() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Lowers this process's soft descriptor limit to `headroom` above what is
// open now, for the life of the object.
class LoweredDescriptorLimit {
 public:
  explicit LoweredDescriptorLimit(int headroom) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = static_cast<rlim_t>(open_descriptor_count() + headroom);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
  LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;

 private:
  rlimit old_{};
};

// Opens `count` connections to 127.0.0.1:`port` from a child process, holds
// them for `hold`, then closes them all; answers how many were established.
inline int flood_connections(std::uint16_t port, int count, std::chrono::milliseconds hold) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    std::vector<int> fds;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(hold);
    int established = 0;
    for (int fd : fds) {
      pollfd w{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (::poll(&w, 1, 0) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ++established;
      ::close(fd);
    }
    (void)!::write(p[1], &established, sizeof established);
    ::_exit(0);
  }
  ::close(p[1]);
  int established = -1;
  if (::read(p[0], &established, sizeof established) != sizeof established) established = -1;
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return established;
}

}  // namespace tovel::testing_support
