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

// Both ways of one relay; the last one to end closes both sockets.
struct Relay {
  Socket a, b;
  Conduit up, down;
  std::shared_ptr<GatewayShared> shared;
  std::uint64_t watch_id = 0;
  int running = 2;
  ~Relay() {
    if (watch_id != 0) shared->unwatch_generation(watch_id);
  }
  void close_both() {
    error_code ignored;
    a->close(ignored);
    b->close(ignored);
  }
};

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// One way of a relay. Moves are tried at once on the non-blocking sockets
// and only wait when the kernel has nothing to give or no room; both ways
// run on the connection's strand, so a busy way yields now and then to let
// the other one run.
awaitable<void> pump(std::shared_ptr<Relay> relay, Socket from, Socket to, Conduit& conduit) {
  auto ex = co_await asio::this_coro::executor;
  int without_wait = 0;
  bool ended = false;
  bool failed = false;
  while (!failed) {
    ssize_t n = conduit.fill(from->native_handle());
    if (n == 0) {
      ended = true;
    } else if (n < 0 && errno != EINTR) {
      if (!would_block(errno)) {
        failed = true;
        break;
      }
      if (conduit.held() == 0) {
        without_wait = 0;
        error_code ec;
        co_await from->async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
        failed = static_cast<bool>(ec);
        continue;
      }
    }
    while (conduit.held() > 0) {
      ssize_t w = conduit.drain(to->native_handle());
      if (w >= 0 || errno == EINTR) continue;
      if (!would_block(errno)) {
        failed = true;
        break;
      }
      without_wait = 0;
      error_code ec;
      co_await to->async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        failed = true;
        break;
      }
    }
    if (failed) break;
    if (ended) {
      // The last way to end closes both sockets next, which ends the stream
      // as well.
      if (relay->running > 1) {
        error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);
      }
      break;
    }
    if (++without_wait == 16) {
      without_wait = 0;
      co_await asio::post(ex, use_awaitable);
    }
  }
  if (failed) relay->close_both();
  if (--relay->running == 0) relay->close_both();
}

}  // namespace

void relay_both_ways(const asio::any_io_executor& ex, std::shared_ptr<GatewayShared> shared, Socket client,
                     Socket upstream, bool watched, std::uint64_t generation) {
  auto relay = std::make_shared<Relay>();
  relay->a = client;
  relay->b = upstream;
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
  asio::co_spawn(ex, pump(relay, client, upstream, relay->up), asio::detached);
  asio::co_spawn(ex, pump(relay, upstream, client, relay->down), asio::detached);
}

}  // namespace tovel::net
