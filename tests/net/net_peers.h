#pragma once
// Test pieces of the studio network: a runtime for the gateway, raw loopback
// clients, an echo server and child programs (curl) run to their end.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tovel/net/gateway.h"

namespace tovel::net {
inline void PrintTo(const NetError& e, std::ostream* os) { *os << describe_net_error(e); }
}  // namespace tovel::net

namespace tovel::net::testing {

// An io_context run by two threads for the life of the object.
struct TestRuntime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  TestRuntime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~TestRuntime() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

class AllowAll : public PeerCheck {
 public:
  PeerVerdict check(const tcp::endpoint&, const tcp::endpoint&) override { return {true, 0}; }
};

// A tunnel dialer that reaches every destination at one loopback port.
class LoopbackDialer : public TunnelDialer {
 public:
  explicit LoopbackDialer(std::uint16_t port) : port_(port) {}
  awaitable<std::expected<tcp::socket, NetError>> dial(std::string host, std::uint16_t port) override {
    (void)host;  // (g++ 12 needs coroutine parameters named)
    (void)port;
    std::vector<tcp::endpoint> to{tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_)};
    co_return co_await connect_direct(std::move(to));
  }

 private:
  std::uint16_t port_;
};

// A blocking loopback client with a receive time limit.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int timeout_ms = 8000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Ends this side's stream and keeps reading.
  void end_sending() { ::shutdown(fd_, SHUT_WR); }
  // Reads exactly n bytes, or what came before the end or the time limit.
  std::string read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  // Everything until the peer closes (or the time limit).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  // True when the peer closed (recv gives 0 or reset) within the limit.
  bool closed_by_peer() {
    char c;
    ssize_t r = ::recv(fd_, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Echoes every byte back on 127.0.0.1; one thread per connection.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          char buf[65536];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct ChildRun {
  pid_t pid = -1;
  int status = -1;
  std::string out;
};

// Runs a program with its stdout captured; `on_start` sees its pid.
inline ChildRun run_program(std::vector<std::string> argv, const std::function<void(pid_t)>& on_start = {}) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  ChildRun r;
  r.pid = ::fork();
  if (r.pid == 0) {
    ::dup2(p[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(p[1]);
  if (on_start) on_start(r.pid);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  ::waitpid(r.pid, &r.status, 0);
  return r;
}

inline std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace tovel::net::testing
