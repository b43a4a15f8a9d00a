#include "isolated.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovel::assets::detail {

std::expected<SharedBlock, std::string> SharedBlock::make(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(std::string("shared memory: ") + std::strerror(errno));
  return SharedBlock(p, bytes);
}

SharedBlock::SharedBlock(SharedBlock&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SharedBlock::~SharedBlock() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

namespace {

// Waits for the child for at most `limit`; false when the time ran out.
bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + limit;
    int r = 0;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (r >= 0 || errno != EINTR) break;
    }
    ::close(pidfd);
    return r != 0;
  }
  // Kernels without pidfd: look in now and then.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace

std::expected<int, std::string> run_isolated(const std::function<int()>& work, std::chrono::milliseconds limit) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A child outliving a killed parent would hold its memory for nothing.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
    // The parent's crash handlers would report this child's end as the
    // program's own; here a fault simply ends the child.
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) ::signal(sig, SIG_DFL);
    // The work needs no descriptor of the parent's; holding them would keep
    // its connections open and its file locks held while the child lives.
    ::close_range(3, ~0U, 0);
    int code = 124;
    try {
      code = work();
    } catch (...) {
    }
    ::_exit(code);
  }
  bool finished = wait_exit(pid, limit);
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) {
    return std::unexpected("stopped after " + std::to_string(limit.count() / 1000) + " s");
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return std::unexpected("stopped by " + (name ? std::string("SIG") + name : "signal " + std::to_string(WTERMSIG(status))));
  }
  return WEXITSTATUS(status);
}

}  // namespace tovel::assets::detail
