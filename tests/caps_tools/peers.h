#pragma once
// Peers for the tool tests, all on 127.0.0.1 or this machine's processes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace tovel::testing_support {

// True while a process of that id exists (a zombie counts as existing).
inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

inline pid_t read_pid_file(const std::filesystem::path& p) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(p);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

inline bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!process_exists(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !process_exists(pid);
}

inline bool have_mcp_peer() {
  return std::filesystem::exists(std::filesystem::path(TOVEL_MCP_PEER_DIR) / "node_modules/@modelcontextprotocol/sdk") &&
         std::system("node --version >/dev/null 2>&1") == 0;
}

// A free loopback port at the moment of asking.
inline unsigned short free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The SDK's HTTP server as a child process on a given port; stopped with the object.
class SdkHttpPeer {
 public:
  explicit SdkHttpPeer(unsigned short port) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = std::string(TOVEL_MCP_PEER_DIR) + "/server.mjs";
      std::string p = std::to_string(port);
      ::execlp("node", "node", script.c_str(), "http", p.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // The first line is the port: the server listens.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(out[0]);
  }
  ~SdkHttpPeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// A TCP peer that hands each connection to a function on its own thread.
class TcpPeer {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;
  explicit TcpPeer(Serve serve) : serve_(std::move(serve)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (stop_ || ec) return;
        workers_.emplace_back([this, sock = std::move(s)]() mutable { serve_(sock); });
      }
    });
  }
  ~TcpPeer() {
    stop_ = true;
    boost::asio::ip::tcp::socket s(io_);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  unsigned short port() const { return port_; }

 private:
  Serve serve_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace tovel::testing_support
