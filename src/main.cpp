// The desktop program's process entry.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "desktop/run.h"

namespace {

// Standard descriptors that are not open are pointed at the null device, so
// that a later open never lands on 0, 1 or 2 by accident.
void reopen_std_descriptors() {
  int null_fd = -1;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    if (null_fd < 0) {
      null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd < 0) std::abort();
      if (null_fd != fd) {
        if (::dup2(null_fd, fd) < 0) std::abort();
      }
    } else if (::dup2(null_fd, fd) < 0) {
      std::abort();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  reopen_std_descriptors();
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::fputs("fatal: cannot ignore SIGPIPE\n", stderr);
    std::abort();
  }
  tovel::run(argc, argv);
}
