// The relay on Linux: a way that carries a bulk transfer moves its bytes with
// splice(2) through a pipe of its own, so they pass from one socket to the
// other inside the kernel without being copied through this process; short
// exchanges, and any way that cannot have a pipe (out of descriptors), copy
// through a buffer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "relay.h"
#include "tovel/core/unique_fd.h"

namespace tovel::net {

using boost::system::error_code;

namespace {

using Socket = std::shared_ptr<tcp::socket>;

// A way starts by copying through a small buffer, which is all a short
// exchange needs; one that fills the buffer in one read carries a bulk
// transfer and moves on to a pipe, whose large pieces cost fewer system
// calls and fewer waits.
constexpr std::size_t kStartBuffer = std::size_t{16} << 10;
constexpr std::size_t kFallbackBuffer = std::size_t{64} << 10;
constexpr std::size_t kPiece = std::size_t{1} << 20;
constexpr int kPipeSize = 1 << 18;

// One way's store of bytes in flight between the two sockets.
class Conduit {
 public:
  std::size_t held() const { return held_; }

  // Takes what `from` has: bytes taken, 0 at the end of its stream, -1 with
  // errno set (EAGAIN: nothing there, or no room while bytes are held).
  ssize_t fill(int from) {
    ssize_t n;
    if (pipe_in_.valid()) {
      n = ::splice(from, nullptr, pipe_in_.get(), nullptr, kPiece, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } else {
      if (held_ > 0) {
        errno = EAGAIN;
        return -1;
      }
      if (!buffer_) {
        capacity_ = kStartBuffer;
        buffer_.reset(new char[capacity_]);
      }
      start_ = 0;
      n = ::recv(from, buffer_.get(), capacity_, 0);
      if (n == static_cast<ssize_t>(capacity_) && !tried_pipe_) bulk_ = true;
    }
    if (n > 0) held_ += static_cast<std::size_t>(n);
    return n;
  }

  // Gives what is held to `to`: bytes given, or -1 with errno set.
  ssize_t drain(int to) {
    ssize_t n;
    if (pipe_out_.valid()) {
      n = ::splice(pipe_out_.get(), nullptr, to, nullptr, held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } else {
      n = ::send(to, buffer_.get() + start_, held_, MSG_NOSIGNAL);
      if (n > 0) start_ += static_cast<std::size_t>(n);
    }
    if (n > 0) held_ -= static_cast<std::size_t>(n);
    if (held_ == 0 && bulk_) move_to_pipe();
    return n;
  }

 private:
  // Out of descriptors, the way goes on copying, through a larger buffer.
  void move_to_pipe() {
    bulk_ = false;
    tried_pipe_ = true;
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
      pipe_out_.reset(p[0]);
      pipe_in_.reset(p[1]);
      // A larger pipe where the system grants it; the default works too.
      (void)::fcntl(pipe_in_.get(), F_SETPIPE_SZ, kPipeSize);
      buffer_.reset();
    } else {
      capacity_ = kFallbackBuffer;
      buffer_.reset(new char[capacity_]);
    }
  }

  UniqueFd pipe_out_, pipe_in_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t held_ = 0;
  bool bulk_ = false;
  bool tried_pipe_ = false;
};

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// One way of a relay: bytes from `from` to `to`.
struct Way {
  Socket from, to;
  Conduit conduit;
  int without_wait = 0;
  bool ended = false;  // `from` has ended its stream
  char peeked = 0;
};

// Both ways of one relay, driven by completion handlers on the connection's
// strand rather than by a task per way: starting a way and each of its waits
// then cost no trip through the runtime's queue. The last way to end closes
// both sockets.
struct Relay : std::enable_shared_from_this<Relay> {
  asio::any_io_executor ex;
  Way up, down;
  std::shared_ptr<GatewayShared> shared;
  std::uint64_t watch_id = 0;
  int running = 2;
  ~Relay() {
    if (watch_id != 0) shared->unwatch_generation(watch_id);
  }
  void close_both() {
    error_code ignored;
    up.from->close(ignored);
    up.to->close(ignored);
  }

  // Moves what the kernel has and has room for at once, and waits only when
  // it has nothing to give or no room; a busy way yields now and then to let
  // the other one run.
  void step(Way& w) {
    for (;;) {
      if (!w.ended) {
        ssize_t n = w.conduit.fill(w.from->native_handle());
        if (n == 0) {
          w.ended = true;
        } else if (n < 0 && errno != EINTR) {
          if (!would_block(errno)) return finish(w, true);
          if (w.conduit.held() == 0) return wait_readable(w);
        }
      }
      while (w.conduit.held() > 0) {
        ssize_t m = w.conduit.drain(w.to->native_handle());
        if (m >= 0 || errno == EINTR) continue;
        if (!would_block(errno)) return finish(w, true);
        return wait_writable(w);
      }
      if (w.ended) {
        // The last way to end closes both sockets next, which ends the
        // stream as well.
        if (running > 1) {
          error_code ignored;
          w.to->shutdown(tcp::socket::shutdown_send, ignored);
        }
        return finish(w, false);
      }
      if (++w.without_wait == 16) {
        w.without_wait = 0;
        asio::post(ex, [self = shared_from_this(), &w] { self->step(w); });
        return;
      }
    }
  }

  // A one-byte peek is a read the reactor tries as soon as it is asked,
  // without re-arming the descriptor's registration as a bare wait does.
  void wait_readable(Way& w) {
    w.without_wait = 0;
    w.from->async_receive(asio::buffer(&w.peeked, 1), tcp::socket::message_peek,
                          asio::bind_executor(ex, [self = shared_from_this(), &w](error_code ec, std::size_t) {
                            if (ec && ec != asio::error::eof) return self->finish(w, true);
                            self->step(w);
                          }));
  }

  void wait_writable(Way& w) {
    w.without_wait = 0;
    w.to->async_wait(tcp::socket::wait_write, asio::bind_executor(ex, [self = shared_from_this(), &w](error_code ec) {
                       if (ec) return self->finish(w, true);
                       self->step(w);
                     }));
  }

  void finish(Way&, bool failed) {
    if (failed) close_both();
    if (--running == 0) close_both();
  }
};

}  // namespace

void relay_both_ways(const asio::any_io_executor& ex, std::shared_ptr<GatewayShared> shared, Socket client,
                     Socket upstream, bool watched, std::uint64_t generation) {
  auto relay = std::make_shared<Relay>();
  relay->ex = ex;
  relay->up.from = client;
  relay->up.to = upstream;
  relay->down.from = upstream;
  relay->down.to = client;
  relay->shared = shared;
  error_code ignored;
  if (!client->non_blocking()) client->non_blocking(true, ignored);
  if (!upstream->non_blocking()) upstream->non_blocking(true, ignored);
  if (watched) {
    std::weak_ptr<Relay> weak = relay;
    relay->watch_id = shared->watch_generation([weak, ex] {
      asio::post(ex, [weak] {
        if (auto r = weak.lock()) r->close_both();
      });
    });
    // A move between the routing and the registration still ends the relay.
    if (shared->generation() != generation) {
      relay->close_both();
      return;
    }
  }
  // Called on the strand: both ways start here and now.
  relay->step(relay->up);
  relay->step(relay->down);
}

}  // namespace tovel::net
