// tovel-net-bench: the local gateway's cost. Throughput (1 GiB each way) and
// connection rate (connect + 1-byte echo, 64 in parallel) through the SOCKS5
// front and the CONNECT front to a loopback echo server, beside direct
// loopback TCP to the same server; prints each as a ratio of direct.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tovel/net/gateway.h"

using namespace tovel::net;
using Clock = std::chrono::steady_clock;

namespace {

// An echo server on its own runtime.
struct Echo {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::vector<std::thread> threads;
  static awaitable<void> session(tcp::socket s) {
    std::vector<char> buf(65536);
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
  }
  awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) continue;
      s.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(acceptor.get_executor(), session(std::move(s)), asio::detached);
    }
  }
  Echo() {
    asio::co_spawn(io, accept(), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  std::uint16_t port() { return acceptor.local_endpoint().port(); }
};

enum class Path { Direct, Socks, Connect };

int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

struct Setup {
  std::uint16_t echo_port = 0, gateway_port = 0;
  std::string token;
};

// A connection to the echo server along the given path, past any handshake.
int open_path(const Setup& s, Path path) {
  if (path == Path::Direct) return dial(s.echo_port);
  int fd = dial(s.gateway_port);
  if (fd < 0) return -1;
  if (path == Path::Socks) {
    unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(s.echo_port >> 8),
                           static_cast<unsigned char>(s.echo_port & 0xFF)};
    char reply[12];
    if (!write_all(fd, reinterpret_cast<char*>(req), sizeof req) || !read_exact(fd, reply, 12) || reply[3] != 0) {
      ::close(fd);
      return -1;
    }
  } else {
    std::string head = "CONNECT 127.0.0.1:" + std::to_string(s.echo_port) + " HTTP/1.1\r\nx-tovel-relay: " + s.token +
                       "\r\n\r\n";
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    std::string got(ok.size(), '\0');
    if (!write_all(fd, head.data(), head.size()) || !read_exact(fd, got.data(), got.size()) || got != ok) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Seconds to send `total` bytes and read them all back.
double throughput_secs(const Setup& s, Path path, std::size_t total) {
  int fd = open_path(s, path);
  if (fd < 0) return -1;
  auto t0 = Clock::now();
  std::thread writer([fd, total] {
    std::vector<char> buf(1 << 16, 'x');
    std::size_t sent = 0;
    while (sent < total) {
      std::size_t n = std::min(buf.size(), total - sent);
      if (!write_all(fd, buf.data(), n)) return;
      sent += n;
    }
  });
  std::vector<char> buf(1 << 16);
  std::size_t got = 0;
  while (got < total) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  writer.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return got == total ? secs : -1;
}

// Connections per second: each connects, echoes one byte and closes.
double connection_rate(const Setup& s, Path path, int per_thread, int threads) {
  std::atomic<int> failures{0};
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        int fd = open_path(s, path);
        char c = 'x';
        if (fd < 0 || !write_all(fd, &c, 1) || !read_exact(fd, &c, 1)) ++failures;
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failures > 0) std::fprintf(stderr, "  %d connections failed\n", failures.load());
  return (per_thread * threads - failures) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  int per_thread = 40;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--per-thread") == 0 && i + 1 < argc) {
      per_thread = std::atoi(argv[++i]);
    } else {
      std::puts("usage: tovel-net-bench [--mib N (default 1024)] [--per-thread N (default 40)]");
      return argv[i][2] == 'h' ? 0 : 2;
    }
  }
  Echo echo;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> rt;
  unsigned n = std::max(2u, std::thread::hardware_concurrency() / 2);
  for (unsigned i = 0; i < n; ++i) rt.emplace_back([&] { io.run(); });
  auto acceptor = loopback_any_port(io);
  if (!acceptor) {
    std::fprintf(stderr, "tovel-net-bench: %s\n", acceptor.error().c_str());
    return 1;
  }
  // The real peer check: this process counts as the application.
  auto [shared, port] = gateway_serve(std::move(*acceptor), {}, make_own_process_peer_check(""));
  Setup s{echo.port(), port, std::string(64, 'b')};
  shared->set_relay_target(RelayTarget{s.token, "127.0.0.1", s.echo_port});

  const std::size_t total = mib << 20;
  std::printf("throughput, %zu MiB each way:\n", mib);
  double direct = throughput_secs(s, Path::Direct, total);
  double socks = throughput_secs(s, Path::Socks, total);
  double connect = throughput_secs(s, Path::Connect, total);
  auto mbps = [&](double secs) { return secs > 0 ? (2.0 * total / (1 << 20)) / secs : 0.0; };
  std::printf("  direct   %9.1f MiB/s\n  socks5   %9.1f MiB/s  ratio %.2f\n  connect  %9.1f MiB/s  ratio %.2f\n",
              mbps(direct), mbps(socks), socks > 0 ? direct / socks : 0.0, mbps(connect),
              connect > 0 ? direct / connect : 0.0);

  std::printf("connection rate, 64 in parallel, %d each:\n", per_thread);
  double rd = connection_rate(s, Path::Direct, per_thread, 64);
  double rs = connection_rate(s, Path::Socks, per_thread, 64);
  double rc = connection_rate(s, Path::Connect, per_thread, 64);
  std::printf("  direct   %9.0f conn/s\n  socks5   %9.0f conn/s  ratio %.2f\n  connect  %9.0f conn/s  ratio %.2f\n", rd,
              rs, rs / rd, rc, rc / rd);
  std::printf("goal: every ratio >= 0.80 of direct\n");
  std::fflush(stdout);
  ::_exit(0);
}
