/*
 * Opens WebSocket connections to the realtime service and offers blocking calls with deadlines on
 * top of asynchronous Beast operations. realtime_endpoint splits the configured URL;
 * open_realtime_socket then builds a Socket, connects TCP, adds TLS when the endpoint asks for it,
 * and ends with the WebSocket handshake. Each Socket owns the io_context its operations run on,
 * and that context advances only while one of these functions drives it. An operation left at its
 * deadline can still complete during a later call.
 */
#include "cloud/realtime_socket.h"

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tovel/http/url.h"

namespace tovel {

// The public roots of the build machine's trust list, compiled in.
extern const char* const kRealtimeRootsPem;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Applies to the TCP connect and again to the TLS handshake, so opening can take about 11 + 11 +
// 30 seconds after the name look-up.
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kWriteLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxMessage = 1 << 20;  // larger frames end the connection

std::mutex g_test_roots_mu;
std::vector<std::string> g_test_roots;

// Accepts dot-separated labels of 1 to 63 letters, digits, '-' or '_', none beginning or ending
// with '-'. One trailing dot passes, "a..b" does not, and ':' rules out IPv6 literals.
bool is_dns_name(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  char prev = '.';
  for (char c : host) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      if (label == 0 && c == '-') return false;
      if (++label > 63) return false;
    } else {
      return false;
    }
    prev = c;
  }
  return prev != '-';
}

std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // The high and low four bits pick the two digits: '+' is 0x2B, so 2 and 11 give "%2B".
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

// The outcome of one asynchronous operation. Handlers hold it shared, so an
// operation abandoned at its deadline completes harmlessly later.
struct Op {
  bool done = false;
  beast::error_code ec;
  tcp::resolver::results_type results;
};

// Runs the context until `done` or the limit; false on the limit.
bool run_until(asio::io_context& io, const bool& done, std::chrono::steady_clock::duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // A context that ran out of work stays stopped, and run_one_for would then return at once
    // without running a handler.
    io.restart();
    io.run_one_for(left);
  }
  return true;
}

// At most one read is pending, and its handler captures `this`, so the object must stay at its
// address. broken_ is never cleared: after a failed read or write, or close(), the socket refuses
// further use.
template <class Ws>
class Socket final : public RealtimeSocket {
 public:
  template <class... Args>
  explicit Socket(std::unique_ptr<asio::io_context> io, std::unique_ptr<ssl::context> ctx, Args&&... args)
      : io_(std::move(io)), ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }
  asio::io_context& io() { return *io_; }

  // On a timeout the read stays pending and the next call takes it up again, so no partly received
  // message is lost.
  RealtimeRead read_for(std::chrono::milliseconds wait) override {
    if (broken_) return {RealtimeRead::Kind::Error, "socket is closed"};
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
        read_ec_ = ec;
        read_done_ = true;
      });
    }
    // The read may already be done: send_text drives the same context and can run this handler
    // while it waits for its write.
    if (!read_done_) {
      io_->restart();
      auto until = std::chrono::steady_clock::now() + wait;
      while (!read_done_ && std::chrono::steady_clock::now() < until) io_->run_one_until(until);
    }
    if (!read_done_) return {};
    reading_ = false;
    if (read_ec_) {
      broken_ = true;
      if (read_ec_ == websocket::error::closed) return {RealtimeRead::Kind::Close, read_ec_.message()};
      return {RealtimeRead::Kind::Error, read_ec_.message()};
    }
    RealtimeRead r;
    // A binary message leaves the kind at Nothing, so the caller cannot tell it from a timeout.
    if (ws_.got_text()) {
      r.kind = RealtimeRead::Kind::Text;
      r.text = beast::buffers_to_string(buf_.data());
    }
    // Beast appends to the buffer, so without this the next message would begin with the old one.
    buf_.consume(buf_.size());
    return r;
  }

  bool send_text(const std::string& text) override {
    if (broken_) return false;
    auto out = std::make_shared<std::string>(text);
    auto op = std::make_shared<Op>();
    ws_.text(true);
    ws_.async_write(asio::buffer(*out), [op, out](beast::error_code e, std::size_t) {
      op->ec = e;
      op->done = true;
    });
    if (!run_until(*io_, op->done, kWriteLimit) || op->ec) {
      // Set on a timeout as well, since the abandoned write may still be pending and the stream
      // takes only one write at a time.
      broken_ = true;
      return false;
    }
    return true;
  }

  void close() override {
    if (!broken_) {
      auto op = std::make_shared<Op>();
      ws_.async_close(websocket::close_code::normal, [op](beast::error_code) { op->done = true; });
      run_until(*io_, op->done, std::chrono::seconds(1));
    }
    broken_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    // Handlers still queued on the context are dropped with it.
  }

  ~Socket() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    // Closing the socket cancels a pending read; polling runs its handler now, while the members
    // it writes to still exist.
    io_->restart();
    io_->poll();
  }

 private:
  // The order matters: ws_ refers to the io_context and the TLS context, so both are declared
  // before it and destroyed after it.
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<ssl::context> ctx_;
  Ws ws_;
  beast::flat_buffer buf_;
  bool reading_ = false;
  bool read_done_ = false;
  bool broken_ = false;
  beast::error_code read_ec_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Resolves and connects the lowest layer to the addresses in turn.
template <class S>
std::expected<void, std::string> connect_tcp(S& sock, const RealtimeEndpoint& ep) {
  asio::io_context& io = sock.io();
  // A blocking look-up on the loop's own thread: the asynchronous one would
  // start a helper thread per connection.
  tcp::resolver resolver(io);
  auto op = std::make_shared<Op>();
  op->results = resolver.resolve(ep.host, ep.port, op->ec);
  if (op->ec) return std::unexpected("connect: " + op->ec.message());
  if (op->results.empty()) return std::unexpected("connect: " + ep.host + " has no address");
  auto& lowest = beast::get_lowest_layer(sock.ws());
  auto conn = std::make_shared<Op>();
  lowest.expires_after(kConnectLimit);
  lowest.async_connect(op->results, [conn](beast::error_code e, const tcp::endpoint&) {
    conn->ec = e;
    conn->done = true;
  });
  // The stream's own timer fires at 10 s and completes the connect with an error; the extra second
  // lets that error arrive first.
  if (!run_until(io, conn->done, kConnectLimit + std::chrono::seconds(1))) return std::unexpected("connect: timed out");
  if (conn->ec) return std::unexpected("connect: " + conn->ec.message());
  beast::error_code ec;
  lowest.socket().set_option(tcp::no_delay(true), ec);
  return {};
}

template <class S>
std::expected<void, std::string> ws_handshake(S& sock, const RealtimeEndpoint& ep) {
  auto& ws = sock.ws();
  // The deadline set for connecting would otherwise cut the live connection; from here the
  // WebSocket layer applies its own timeouts.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  // The limit counts a whole message, 1,048,576 bytes; a longer one fails the read, and read_for
  // then marks the socket broken.
  ws.read_message_max(kMaxMessage);
  auto op = std::make_shared<Op>();
  auto res = std::make_shared<websocket::response_type>();
  ws.async_handshake(*res, ep.host_header, ep.target, [op, res](beast::error_code e) {
    op->ec = e;
    op->done = true;
  });
  if (!run_until(sock.io(), op->done, std::chrono::seconds(30))) return std::unexpected("handshake: timed out");
  if (op->ec) {
    std::string text = op->ec.message();
    if (res->result_int() != 0) text += " (HTTP " + std::to_string(res->result_int()) + ")";
    return std::unexpected("handshake: " + text);
  }
  return {};
}

}  // namespace

std::expected<RealtimeEndpoint, std::string> realtime_endpoint(const CloudConfig& config) {
  RealtimeEndpoint ep;
  std::string rest;
  if (config.url.rfind("https://", 0) == 0) {
    rest = config.url.substr(8);
  } else if (config.url.rfind("http://", 0) == 0 && is_acceptable_cloud_url(config.url)) {
    ep.tls = false;
    rest = config.url.substr(7);
  } else {
    return std::unexpected("connect: not a realtime endpoint: " + config.url);
  }
  std::string authority = rest.substr(0, rest.find('/'));
  ep.host_header = authority;
  std::string port;
  // A bracketed host has colons of its own, so the port is looked for only after the ']'. For
  // "[a:b]:81" close is 4, the host "a:b" and the port "81".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::unexpected("connect: bad host " + authority);
    ep.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    ep.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (auto at = ep.host.rfind('@'); at != std::string::npos) ep.host = ep.host.substr(at + 1);
  ep.port = port.empty() ? (ep.tls ? "443" : "80") : port;
  // The URL's own path is dropped. The key is encoded because a '&' or '+' in it would change the
  // query.
  ep.target = "/realtime/v1/websocket?apikey=" + percent_encode(config.key) + "&vsn=1.0.0";
  return ep;
}

std::expected<std::unique_ptr<RealtimeSocket>, std::string> open_realtime_socket(const RealtimeEndpoint& ep) {
  auto io = std::make_unique<asio::io_context>();
  if (!ep.tls) {
    // Taken before the move: the argument list hands `io` away, but the context itself stays at
    // the same heap address, so the reference remains valid.
    auto& ioref = *io;
    auto sock = std::make_unique<Socket<PlainWs>>(std::move(io), nullptr, ioref);
    if (auto c = connect_tcp(*sock, ep); !c) return std::unexpected(c.error());
    if (auto h = ws_handshake(*sock, ep); !h) return std::unexpected(h.error());
    return sock;
  }
  if (!is_dns_name(ep.host)) return std::unexpected("invalid dns name");
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  ctx->add_certificate_authority(asio::buffer(std::string_view(kRealtimeRootsPem)), ec);
  if (ec) return std::unexpected("tls: built-in roots: " + ec.message());
  {
    std::lock_guard l(g_test_roots_mu);
    for (const auto& pem : g_test_roots) {
      ctx->add_certificate_authority(asio::buffer(pem), ec);
      if (ec) return std::unexpected("tls: test root: " + ec.message());
    }
  }
  ctx->set_verify_mode(ssl::verify_peer);
  auto& ioref = *io;
  auto& ctxref = *ctx;
  auto sock = std::make_unique<Socket<TlsWs>>(std::move(io), std::move(ctx), ioref, ctxref);
  auto& tls = sock->ws().next_layer();
  if (!SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str())) return std::unexpected("invalid dns name");
  // verify_peer checks only the certificate chain; without this callback a valid certificate for
  // some other host would be accepted.
  tls.set_verify_callback(ssl::host_name_verification(ep.host));
  if (auto c = connect_tcp(*sock, ep); !c) return std::unexpected(c.error());
  auto op = std::make_shared<Op>();
  beast::get_lowest_layer(sock->ws()).expires_after(kConnectLimit);
  tls.async_handshake(ssl::stream_base::client, [op](beast::error_code e) {
    op->ec = e;
    op->done = true;
  });
  if (!run_until(sock->io(), op->done, kConnectLimit + std::chrono::seconds(1))) return std::unexpected("tls: timed out");
  if (op->ec) return std::unexpected("tls: " + op->ec.message());
  if (auto h = ws_handshake(*sock, ep); !h) return std::unexpected(h.error());
  return sock;
}

// The text is parsed only when the next TLS connection opens, so a malformed root makes that
// opening fail, not this call.
void trust_realtime_root_for_tests(std::string pem) {
  std::lock_guard l(g_test_roots_mu);
  g_test_roots.push_back(std::move(pem));
}

}  // namespace tovel
