#pragma once
// A real HTTPS/1.1 server on 127.0.0.1 for tests, with a throw-away
// self-signed certificate for 127.0.0.1 (made by the openssl tool) that the
// client trusts as its CA file. Each connection is served on its own thread.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "http_server.h"

namespace tovel::testing_support {

// Serves HTTPS to a test client from inside the test process. The constructor makes the
// certificate, binds a port and starts the accept thread; that thread hands each connection to a
// worker, which does the TLS handshake and then answers requests through the handler until either
// side ends the connection. Workers run side by side, so the handler may be called from several
// threads at once. The destructor stops accepting first and then waits for the workers.
class TestHttpsServer {
 public:
  using Handler = TestHttpServer::Handler;

  // `dir` receives "cert.pem" and "key.pem".
  TestHttpsServer(const std::filesystem::path& dir, Handler handler)
      : handler_(std::move(handler)), ssl_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
    cert_ = (dir / "cert.pem").string();
    const std::string key = (dir / "key.pem").string();
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                            "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            key + "' -out '" + cert_ + "' >/dev/null 2>&1";
    // Without a successful openssl run the server still listens but has no certificate to present,
    // so a test checks ok() before it connects.
    ok_ = std::system(cmd.c_str()) == 0;
    if (ok_) {
      ssl_.use_certificate_chain_file(cert_);
      ssl_.use_private_key_file(key, boost::asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port; the number is read back once the socket is bound.
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~TestHttpsServer() {
    // Set before the connection below, which exists only to wake the blocking accept: the loop
    // must find the flag already set when accept returns.
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
    std::lock_guard l(mu_);
    // No worker can be added once the accept thread has ended. A worker waiting for the next
    // request returns only when its client closes, so clients must be gone by now.
    for (auto& t : workers_) t.join();
  }
  bool ok() const { return ok_; }
  const std::string& ca_file() const { return cert_; }
  std::string url(const std::string& path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_.load(); }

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
    beast::ssl_stream<tcp::socket> stream(std::move(sock), ssl_);
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    // Lives across requests, because a read may take in bytes that belong to the next one.
    beast::flat_buffer buf;
    for (;;) {
      TestRequest req;
      http::read(stream, buf, req, ec);
      if (ec) return;
      ++requests_;
      TestResponse res = handler_(req);
      res.keep_alive(req.keep_alive());
      http::write(stream, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    stream.shutdown(ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  std::string cert_;
  bool ok_ = false;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace tovel::testing_support
