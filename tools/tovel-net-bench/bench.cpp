// tovel-net-bench: the local gateway's cost against direct loopback TCP, in
// one run: throughput (one connection, N MiB each way through an echo server)
// and connection rate (connect, one byte echoed, close; 64 clients at once),
// each through the SOCKS5 front and the CONNECT front beside the same work
// done directly; then the same two figures with curl as the client (a
// download from a loopback HTTP server, and many short requests). The paths
// are measured in interleaved rounds and each ratio is the median of the
// rounds' ratios, so a machine busy with other work skews both sides alike.
//
// The gateway runs with the real peer check. In-process clients count as the
// application itself; curl is started from a copy named as a WebKit helper
// in a folder given to the check as WebKit's, so its SOCKS5 connections are
// allowed the way the webview's are (found among this process's children).
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "tovel/net/gateway.h"

using namespace tovel::net;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// An echo server on its own runtime.
struct Echo {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::vector<std::thread> threads;
  static awaitable<void> session(tcp::socket s) {
    std::unique_ptr<char[]> buf(new char[65536]);
    for (;;) {
      boost::system::error_code ec;
      std::size_t n =
          co_await s.async_read_some(asio::buffer(buf.get(), 65536), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(s, asio::buffer(buf.get(), n), asio::redirect_error(use_awaitable, ec));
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
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([this] {
        pthread_setname_np(pthread_self(), "echo");
        io.run();
      });
    }
  }
  std::uint16_t port() { return acceptor.local_endpoint().port(); }
};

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

// A loopback HTTP server for curl: "/big" answers `big` bytes, anything else
// two; every answer closes its connection. One thread per connection.
class HttpServer {
 public:
  explicit HttpServer(std::size_t big) : big_(big) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1024);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([this, c] {
          pthread_setname_np(pthread_self(), "http");
          serve(c);
        }).detach();
      }
    }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const bool big = head.starts_with("GET /big ");
    const std::size_t size = big ? big_ : 2;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    if (!big) answer += "ok";
    bool ok = write_all(c, answer.data(), answer.size());
    if (big) {
      std::vector<char> piece(1 << 20, 'x');
      for (std::size_t sent = 0; ok && sent < size; sent += piece.size()) {
        ok = write_all(c, piece.data(), std::min(piece.size(), size - sent));
      }
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::size_t big_;
};

enum class Path { Direct, Socks, Connect };
constexpr Path kPaths[] = {Path::Direct, Path::Socks, Path::Connect};
constexpr const char* kNames[] = {"direct", "socks5", "connect"};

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

struct Setup {
  std::uint16_t echo_port = 0, gateway_port = 0, http_port = 0;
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

// Seconds to send `total` bytes and read them all back; < 0 on a failure.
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

// Connections per second: each connects, echoes one byte and closes; < 0
// when any failed.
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
  if (failures > 0) {
    std::fprintf(stderr, "  %s: %d connections failed\n", kNames[static_cast<int>(path)], failures.load());
    return -1;
  }
  return per_thread * threads / secs;
}

// Runs a program to its end with stdout captured; the exit status or -1.
int run(const std::vector<std::string>& argv, std::string* out, const std::string& stdin_text = {}) {
  int o[2], i[2];
  if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(i, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(i[0], 0);
    ::dup2(o[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(o[1]);
  ::close(i[0]);
  std::thread feeder([fd = i[1], &stdin_text] {
    std::string_view rest = stdin_text;
    for (ssize_t n; !rest.empty() && (n = ::write(fd, rest.data(), rest.size())) > 0;) rest.remove_prefix(n);
    ::close(fd);
  });
  char buf[4096];
  for (ssize_t n; (n = ::read(o[0], buf, sizeof buf)) > 0;) {
    if (out) out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(o[0]);
  feeder.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> curl_proxy_args(const Setup& s, Path path) {
  const std::string gw = "127.0.0.1:" + std::to_string(s.gateway_port);
  if (path == Path::Socks) return {"--socks5", gw};
  if (path == Path::Connect) return {"-p", "-x", "http://" + gw, "--proxy-header", "x-tovel-relay: " + s.token};
  return {};
}

// curl's own figure for one download of "/big", in bytes per second; < 0 on
// a failure.
double curl_download(const std::string& curl, const Setup& s, Path path) {
  std::vector<std::string> argv{curl, "-s", "-o", "/dev/null", "-w", "%{speed_download} %{http_code}"};
  for (auto& a : curl_proxy_args(s, path)) argv.push_back(a);
  argv.push_back("http://127.0.0.1:" + std::to_string(s.http_port) + "/big");
  std::string out;
  if (run(argv, &out) != 0 || out.find(" 200") == std::string::npos) return -1;
  return std::strtod(out.c_str(), nullptr);
}

// Requests per second of one curl fetching "/small" `count` times, 16 at a
// time, a new connection each (the server closes every one); < 0 on a failure.
// Without --parallel-immediate curl holds a new transfer back while a
// connection to the same host is still being set up, in case the two could
// share it; through a proxy the setup takes a handshake longer, so the run
// would measure that wait rather than 16 connections at a time.
double curl_rate(const std::string& curl, const Setup& s, Path path, int count) {
  std::vector<std::string> argv{curl, "-s", "-Z", "--parallel-max", "16", "--parallel-immediate",
                                "-w", "%{http_code}\n", "--config", "-"};
  for (auto& a : curl_proxy_args(s, path)) argv.push_back(a);
  std::string config;
  const std::string url = "url = \"http://127.0.0.1:" + std::to_string(s.http_port) + "/small\"\noutput = \"/dev/null\"\n";
  for (int i = 0; i < count; ++i) config += url;
  std::string out;
  auto t0 = Clock::now();
  int status = run(argv, &out, config);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::size_t ok = 0;
  for (std::size_t at = out.find("200\n"); at != std::string::npos; at = out.find("200\n", at + 4)) ++ok;
  if (status != 0 || ok != static_cast<std::size_t>(count)) {
    std::fprintf(stderr, "  curl %s: status %d, %zu of %d requests answered\n", kNames[static_cast<int>(path)], status,
                 ok, count);
    return -1;
  }
  return count / secs;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Measures each path `rounds` times, interleaved; returns per path the
// median figure and the median of the rounds' ratios to direct (a figure
// where more is better). A failed round counts as 0.
struct Figures {
  double value[3] = {0, 0, 0};
  double ratio[3] = {0, 0, 0};
};
Figures measure(int rounds, const std::function<double(Path)>& one) {
  std::vector<double> values[3], ratios[3];
  for (int r = 0; r < rounds; ++r) {
    double got[3];
    for (Path p : kPaths) got[static_cast<int>(p)] = std::max(0.0, one(p));
    for (int p = 0; p < 3; ++p) {
      values[p].push_back(got[p]);
      ratios[p].push_back(got[0] > 0 ? got[p] / got[0] : 0);
    }
  }
  Figures f;
  for (int p = 0; p < 3; ++p) {
    f.value[p] = median(values[p]);
    f.ratio[p] = median(ratios[p]);
  }
  return f;
}

bool report(const char* title, const char* unit, const Figures& f, double goal) {
  std::printf("%s:\n", title);
  bool met = true;
  for (int p = 0; p < 3; ++p) {
    if (p == 0) {
      std::printf("  %-8s %10.1f %s\n", kNames[p], f.value[p], unit);
    } else {
      std::printf("  %-8s %10.1f %s  %.2f of direct%s\n", kNames[p], f.value[p], unit, f.ratio[p],
                  f.ratio[p] >= goal ? "" : "  (below the goal)");
      met = met && f.ratio[p] >= goal;
    }
  }
  return met;
}

// A copy of curl that the peer check takes for one of WebKit's helpers.
std::string curl_as_webkit_helper(const fs::path& dir) {
  for (const char* c : {"/usr/bin/curl", "/usr/local/bin/curl"}) {
    std::error_code ec;
    if (!fs::exists(c, ec)) continue;
    fs::path copy = dir / "WebKitCurl";
    fs::copy_file(c, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return {};
    fs::permissions(copy, fs::perms::owner_all, ec);
    return copy;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  int per_thread = 40;
  int rounds = 5;
  int requests = 1000;
  bool with_curl = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--per-thread") == 0 && i + 1 < argc) {
      per_thread = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) {
      requests = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--no-curl") == 0) {
      with_curl = false;
    } else {
      std::puts(
          "usage: tovel-net-bench [--mib N (256)] [--per-thread N (40)] [--rounds N (5)] [--requests N (1000)] "
          "[--no-curl]");
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  // Standard descriptors that were closed would be taken by the pipes to curl.
  for (;;) {
    int fd = ::open("/dev/null", O_RDWR);
    if (fd > 2) ::close(fd);
    if (fd < 0 || fd > 2) break;
  }
  // Room for 64 clients' connections, their relays and the echo server's.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < 8192) {
    nofile.rlim_cur = std::min<rlim_t>(8192, nofile.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  char tmpl[] = "/tmp/tovel-net-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("tovel-net-bench: a working folder in /tmp");
    return 1;
  }
  const fs::path dir = tmpl;
  const std::string curl = with_curl ? curl_as_webkit_helper(dir) : std::string();

  const std::size_t total = mib << 20;
  Echo echo;
  HttpServer http(total);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> rt;
  unsigned n = std::max(2u, std::thread::hardware_concurrency() / 2);
  for (unsigned i = 0; i < n; ++i) {
    rt.emplace_back([&] {
      pthread_setname_np(pthread_self(), "gateway");
      io.run();
    });
  }
  auto acceptor = loopback_any_port(io);
  if (!acceptor) {
    std::fprintf(stderr, "tovel-net-bench: %s\n", acceptor.error().c_str());
    return 1;
  }
  auto [shared, port] = gateway_serve(std::move(*acceptor), {}, make_own_process_peer_check(dir.string()));
  Setup s{echo.port(), port, http.port(), std::string(64, 'b')};
  shared->set_relay_target(RelayTarget{s.token, "127.0.0.1", s.echo_port});

  std::printf("%d interleaved rounds, medians; gateway runtime of %u threads\n", rounds, n);
  bool met = true;
  const double mib_moved = 2.0 * static_cast<double>(total) / (1 << 20);
  char title[160];
  std::snprintf(title, sizeof title, "throughput, one connection, %zu MiB each way", mib);
  met &= report(title, "MiB/s", measure(rounds, [&](Path p) {
                  double secs = throughput_secs(s, p, total);
                  return secs > 0 ? mib_moved / secs : -1;
                }), 0.8);
  std::snprintf(title, sizeof title, "connection rate, 64 clients at once, %d connections each", per_thread);
  met &= report(title, "conn/s", measure(rounds, [&](Path p) { return connection_rate(s, p, per_thread, 64); }), 0.5);

  if (curl.empty()) {
    std::printf("curl: not found, skipped\n");
  } else {
    // The relay target now names the HTTP server, for curl's CONNECT.
    shared->set_relay_target(RelayTarget{s.token, "127.0.0.1", s.http_port});
    std::snprintf(title, sizeof title, "curl download, %zu MiB", mib);
    met &= report(title, "MiB/s", measure(rounds, [&](Path p) {
                    double bps = curl_download(curl, s, p);
                    return bps > 0 ? bps / (1 << 20) : -1;
                  }), 0.8);
    std::snprintf(title, sizeof title, "curl connection rate, %d requests, 16 at a time", requests);
    met &= report(title, "req/s", measure(rounds, [&](Path p) { return curl_rate(curl, s, p, requests); }), 0.5);
  }
  std::printf("goal: throughput >= 0.80 and connection rate >= 0.50 of direct: %s\n", met ? "met" : "not met");
  std::printf("gateway refusals: %llu\n", static_cast<unsigned long long>(shared->rejected.load()));
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(dir, ec);
  ::_exit(0);
}
