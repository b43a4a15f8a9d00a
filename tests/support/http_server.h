#pragma once
// A real HTTP/1.1 server on 127.0.0.1 for tests that stand in for outside
// services. Each connection is served on its own thread by a handler.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>

namespace tovel::testing_support {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using TestRequest = http::request<http::string_body>;
using TestResponse = http::response<http::string_body>;

class TestHttpServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;

  explicit TestHttpServer(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~TestHttpServer() {
    stopping_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with a connection of our own.
    tcp::socket s(io_);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
    std::lock_guard l(mu_);
    for (auto& t : workers_) t.join();
  }
  // Takes over connections whose request is a WebSocket upgrade: it gets
  // the socket and the request, and the HTTP handler never sees them.
  using UpgradeHandler = std::function<void(tcp::socket, TestRequest)>;
  void set_upgrade_handler(UpgradeHandler h) {
    std::lock_guard l(upgrade_mu_);
    upgrade_ = std::move(h);
  }

  // See serve(): a reply carrying this header is cut off instead of sent.
  static constexpr const char* kDropHeader = "x-test-drop";
  // See serve(): a reply carrying "{pieces}/{ms}" in this header sends its
  // head, then its body in that many pieces with that pause before each (a
  // slow transfer, or with a long pause one that stalls after its head).
  static constexpr const char* kTrickleHeader = "x-test-trickle";

  unsigned short port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_.load(); }

  static TestResponse reply(unsigned status, std::string body, std::string type = "text/plain") {
    TestResponse r{static_cast<http::status>(status), 11};
    r.set(http::field::content_type, type);
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
  }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (stopping_) return;
      if (ec) continue;
      std::lock_guard l(mu_);
      workers_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }
  void serve(tcp::socket sock) {
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      // Request bodies of several MiB (storage chunks) are read whole.
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::uint64_t{1} << 30);
      http::read(sock, buf, parser, ec);
      if (ec) return;
      TestRequest req = parser.release();
      ++requests_;
      UpgradeHandler upgrade;
      {
        std::lock_guard l(upgrade_mu_);
        upgrade = upgrade_;
      }
      if (upgrade && boost::beast::websocket::is_upgrade(req)) {
        upgrade(std::move(sock), std::move(req));
        return;
      }
      TestResponse res = handler_(req);
      // A reply marked with kDropHeader is cut off: "before-reply" closes the
      // connection without answering, "mid-body" sends the head and half of
      // the body (a transfer that breaks off).
      if (auto drop = res.find(kDropHeader); drop != res.end()) {
        std::string how(drop->value());
        if (how == "mid-body") {
          res.erase(kDropHeader);
          std::string body = res.body();
          res.prepare_payload();
          http::response_serializer<http::string_body> sr(res);
          http::write_header(sock, sr, ec);
          boost::asio::write(sock, boost::asio::buffer(body.data(), body.size() / 2), ec);
        }
        sock.shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      if (auto trickle = res.find(kTrickleHeader); trickle != res.end()) {
        const std::string how(trickle->value());
        res.erase(kTrickleHeader);
        const std::size_t slash = how.find('/');
        const std::size_t pieces = std::max<std::size_t>(1, std::stoul(how.substr(0, slash)));
        const auto pause = std::chrono::milliseconds(std::stoul(how.substr(slash + 1)));
        const std::string body = res.body();
        res.keep_alive(false);
        res.prepare_payload();
        http::response_serializer<http::string_body> sr(res);
        http::write_header(sock, sr, ec);
        for (std::size_t i = 0; i < pieces && !ec; ++i) {
          // The pause ends early when the server stops, so no test waits it out.
          for (auto until = std::chrono::steady_clock::now() + pause;
               !stopping_ && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          if (stopping_) break;
          const std::size_t from = body.size() * i / pieces, to = body.size() * (i + 1) / pieces;
          boost::asio::write(sock, boost::asio::buffer(body.data() + from, to - from), ec);
        }
        sock.shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      res.keep_alive(req.keep_alive());
      http::write(sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  Handler handler_;
  std::mutex upgrade_mu_;
  UpgradeHandler upgrade_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace tovel::testing_support
