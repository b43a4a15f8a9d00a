#pragma once
// A loopback server that keeps the exact bytes of each request's head (the
// request line and every header line as they arrived) and answers every
// request with one fixed reply text. For tests of what a client puts on the
// wire, which a parsing server would tidy away.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovel::testing_support {

class RawHttpServer {
 public:
  // `hold` keeps each connection open that long after the reply was written
  // (a server that stops part way: a reply cut short, or none at all).
  explicit RawHttpServer(std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
                         std::chrono::milliseconds hold = std::chrono::milliseconds(0))
      : reply_(std::move(reply)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawHttpServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  unsigned short port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Connections accepted so far (a refused request opens none).
  int connections() const { return connections_.load(); }
  // After the reply, send body bytes without end until the client hangs up
  // (a reply whose body never ends).
  void send_endlessly() { endless_ = true; }
  // Each request's head, up to and including the empty line.
  std::vector<std::string> heads() const {
    std::lock_guard l(mu_);
    return heads_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections_;
      std::string in;
      char buf[4096];
      std::size_t end = std::string::npos;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      if (end != std::string::npos) {
        std::string head = in.substr(0, end + 4);
        // The body, when the head announces one, is read before answering.
        std::size_t want = 0;
        if (auto at = lower(head).find("\r\ncontent-length:"); at != std::string::npos) {
          want = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
        while (in.size() - head.size() < want) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard l(mu_);
          heads_.push_back(std::move(head));
        }
        (void)!::write(c, reply_.data(), reply_.size());
        if (endless_) {
          const std::string block(65536, 'x');
          while (!stopping_ && ::send(c, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
          }
        }
        for (auto until = std::chrono::steady_clock::now() + hold_;
             !stopping_ && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      ::close(c);
    }
  }
  static std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  std::string reply_;
  std::chrono::milliseconds hold_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> endless_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace tovel::testing_support
