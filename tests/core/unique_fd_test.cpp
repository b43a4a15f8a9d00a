// The owned descriptor: exactly one close per descriptor, whichever way it
// leaves (scope, move, reset, release).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tovel/core/unique_fd.h"

using tovel::UniqueFd;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

TEST(UniqueFd, ClosesOnceWhicheverWayItGoes) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    UniqueFd a(p[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), p[0]);
    UniqueFd c(p[1]);
    c = std::move(b);  // the write end closes, the read end moves over
    EXPECT_FALSE(is_open(p[1]));
    EXPECT_EQ(c.get(), p[0]);
    UniqueFd& same = c;
    c = std::move(same);  // a move onto itself keeps the descriptor
    EXPECT_TRUE(is_open(p[0]));
  }
  EXPECT_FALSE(is_open(p[0]));

  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    UniqueFd r(p[0]);
    EXPECT_EQ(r.release(), p[0]);
    UniqueFd w(p[1]);
    EXPECT_EQ(w.close_checked(), 0);
    EXPECT_FALSE(w.valid());
    EXPECT_FALSE(is_open(p[1]));
    EXPECT_EQ(w.close_checked(), 0);  // nothing held, nothing closed
  }
  EXPECT_TRUE(is_open(p[0]));  // released, so still ours to close
  UniqueFd failed(-1);
  EXPECT_FALSE(failed.valid());
  failed.reset(p[0]);
  failed.reset();
  EXPECT_FALSE(is_open(p[0]));
}
