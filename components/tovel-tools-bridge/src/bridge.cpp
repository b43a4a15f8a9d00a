/*
 * Carries JSON messages between a chip and a tool listening on a host and port, over tcp, http or
 * ws. A target is parsed by read_bridge_target, checked against the chip's grants by
 * admit_bridge_target, opened by open_bridge_connection and kept in a BridgeRegistry under a fresh
 * id tied to its owner. find_owned gives the session back to that owner alone, and bridge_exchange
 * sends one message and blocks the calling thread until an answer, a time limit or an error. The
 * tcp and ws connections each drive a private io_context just while an operation is pending; the
 * http one repeats the admission check on redirects.
 */
#include "tovel/tools/bridge.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <optional>

#include "tovel/core/ids.h"
#include "tovel/core/json.h"
#include "tovel/core/text.h"
#include "tovel/http/http_client.h"
#include "tovel/http/url.h"

namespace tovel::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

ApiError fail(ApiErrorCode code, std::string message) { return ApiError{code, std::move(message), false}; }

std::string where(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

// Runs one asynchronous operation on the connection's own io_context with a
// time limit. A limit that runs out cancels the operation (the socket stays
// open), and the operation then completes with operation_aborted.
template <class Start>
boost::system::error_code run_with_timeout(asio::io_context& ioc, tcp::socket& sock, std::chrono::milliseconds limit,
                                           bool& timed_out, Start start) {
  // Stays empty until the handler runs, which is how a finished operation is told from one still
  // pending when run_for returns.
  std::optional<boost::system::error_code> result;
  timed_out = false;
  // The context stops once it runs out of work, so without a restart the next operation's run_for
  // would return at once.
  ioc.restart();
  start([&](boost::system::error_code ec) { result = ec; });
  // Returns as soon as the operation completes, since nothing else is queued; the limit is only
  // the upper bound.
  ioc.run_for(limit);
  if (!result) {
    timed_out = true;
    boost::system::error_code ignored;
    sock.cancel(ignored);
    ioc.restart();
    // The handler writes to result and to buffers in the callers' frames, so the cancelled
    // operation has to deliver it before this function returns.
    ioc.run();
  }
  return result.value_or(asio::error::operation_aborted);
}

// A timed-out operation ends with operation_aborted, whose own text would speak of a cancellation;
// the flag lets the message name the real cause.
std::string describe(const boost::system::error_code& ec, bool timed_out) {
  return timed_out ? std::string("timed out") : ec.message();
}

class TcpConnection;
class WsConnection;

}  // namespace

// One exchange is a whole send and its answer. It takes no lock, and the tcp and ws versions run
// their io_context on the calling thread, so calls on one connection must not overlap.
class BridgeConnection {
 public:
  virtual ~BridgeConnection() = default;
  virtual std::expected<Json, ApiError> exchange(const Json& data) = 0;
};

// Defined after BridgeConnection so that the session's members are destroyed where that type is
// complete.
BridgeSession::~BridgeSession() = default;

namespace {

// An address literal is used as it is and any other host goes to the resolver. A name that does
// not resolve is InvalidArgument, while a peer that refuses or does not accept within 10 seconds
// is Io.
std::expected<void, ApiError> tcp_connect(asio::io_context& ioc, tcp::socket& sock, const std::string& host,
                                          std::uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return std::unexpected(fail(ApiErrorCode::InvalidArgument, "resolve " + where(host, port) + ": " + ec.message()));
    for (auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty())
    return std::unexpected(fail(ApiErrorCode::InvalidArgument, "no address for " + where(host, port)));
  bool timed_out = false;
  ec = run_with_timeout(ioc, sock, 10s, timed_out, [&](auto done) {
    sock.async_connect(endpoints.front(), [done](boost::system::error_code e) { done(e); });
  });
  if (ec) {
    boost::system::error_code ignored;
    // Cancelling on a timeout leaves the socket open, so a failed connect closes it here.
    sock.close(ignored);
    return std::unexpected(fail(ApiErrorCode::Io, "connect " + where(host, port) + ": " + describe(ec, timed_out)));
  }
  return {};
}

class TcpConnection final : public BridgeConnection {
 public:
  TcpConnection() : sock_(ioc_) {}
  asio::io_context& ioc() { return ioc_; }
  tcp::socket& socket() { return sock_; }

  // Raw tcp marks no end of a message, so the reply counts as complete when the peer closes or
  // falls silent. The first read may wait 30 seconds, later ones 300 ms each. A peer sending "ab",
  // then "cd" 100 ms later, gives "abcd"; with a pause of 500 ms the answer is "ab" and "cd" waits
  // in the socket for the next exchange.
  std::expected<Json, ApiError> exchange(const Json& data) override {
    if (!data.is_string()) return std::unexpected(fail(ApiErrorCode::InvalidArgument, "tcp send expects a string `data`"));
    const auto& text = data.get_ref<const std::string&>();
    bool timed_out = false;
    auto ec = run_with_timeout(ioc_, sock_, 30s, timed_out, [&](auto done) {
      asio::async_write(sock_, asio::buffer(text), [done](boost::system::error_code e, std::size_t) { done(e); });
    });
    if (ec) return std::unexpected(fail(ApiErrorCode::Io, "tcp write: " + describe(ec, timed_out)));
    std::string reply;
    char buf[4096];
    auto limit = std::chrono::milliseconds(30s);
    for (;;) {
      std::size_t got = 0;
      ec = run_with_timeout(ioc_, sock_, limit, timed_out, [&](auto done) {
        sock_.async_read_some(asio::buffer(buf), [done, &got](boost::system::error_code e, std::size_t n) {
          got = n;
          done(e);
        });
      });
      // Silence is an ending and not an error: a peer that sends nothing for 30 seconds yields an
      // empty string.
      if (timed_out || ec == asio::error::eof) break;
      if (ec) return std::unexpected(fail(ApiErrorCode::Io, "tcp read: " + ec.message()));
      reply.append(buf, got);
      // Checked after each chunk, so at most one buffer of 4096 bytes is held beyond the cap. A
      // reply of exactly the cap is still accepted.
      if (reply.size() > kBridgeReplyCap)
        return std::unexpected(fail(ApiErrorCode::InvalidArgument,
                                    "tcp reply exceeds the " + std::to_string(kBridgeReplyCap) + "-byte cap"));
      limit = 300ms;
    }
    // JSON strings have to be valid UTF-8, while the peer may send any bytes.
    return Json(replace_invalid_utf8(reply));
  }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
};

// A websocket over an already connected TcpConnection. handshake has to succeed once before the
// first exchange; after that each exchange sends one message and reads one.
class WsConnection final : public BridgeConnection {
 public:
  // ws_ takes the socket through tcp_ because the parameter is already empty by then, which relies
  // on tcp_ being declared before ws_.
  explicit WsConnection(std::unique_ptr<TcpConnection> tcp) : tcp_(std::move(tcp)), ws_(std::move(tcp_->socket())) {
    // The opening request carries only what the handshake needs.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  }

  // Asks for the path "/" with host:port as the Host header. A failure closes the socket, so the
  // object is of no further use.
  std::expected<void, ApiError> handshake(const std::string& host, std::uint16_t port) {
    bool timed_out = false;
    auto ec = run(30s, timed_out, [&](auto done) {
      ws_.async_handshake(where(host, port), "/", [done](boost::system::error_code e) { done(e); });
    });
    if (ec) {
      boost::system::error_code ignored;
      ws_.next_layer().close(ignored);
      return std::unexpected(fail(ApiErrorCode::Io, "ws handshake: " + describe(ec, timed_out)));
    }
    return {};
  }

  // Unlike tcp, a websocket delivers whole messages, so a single read gives the full answer and
  // running out of its 30 seconds is an error. A message the peer sent unasked earlier is what the
  // next exchange returns.
  std::expected<Json, ApiError> exchange(const Json& data) override {
    if (!data.is_string()) return std::unexpected(fail(ApiErrorCode::InvalidArgument, "ws send expects a string `data`"));
    const auto& text = data.get_ref<const std::string&>();
    bool timed_out = false;
    // Sends text frames, which suits the string that data was just checked to be.
    ws_.text(true);
    auto ec = run(30s, timed_out, [&](auto done) {
      ws_.async_write(asio::buffer(text), [done](boost::system::error_code e, std::size_t) { done(e); });
    });
    if (ec) return std::unexpected(fail(ApiErrorCode::Io, "ws send: " + describe(ec, timed_out)));
    // Pings are answered and pongs passed over inside the read; it completes
    // only with a data message, a close or an error.
    beast::flat_buffer buffer;
    ec = run(30s, timed_out, [&](auto done) {
      ws_.async_read(buffer, [done](boost::system::error_code e, std::size_t) { done(e); });
    });
    // An orderly close by the peer gets its own wording, apart from transport errors and timeouts.
    if (ec == websocket::error::closed) return std::unexpected(fail(ApiErrorCode::Io, "ws closed by peer"));
    if (ec) return std::unexpected(fail(ApiErrorCode::Io, "ws read: " + describe(ec, timed_out)));
    std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    return Json(replace_invalid_utf8(bytes));
  }

 private:
  template <class Start>
  boost::system::error_code run(std::chrono::milliseconds limit, bool& timed_out, Start start) {
    return run_with_timeout(tcp_->ioc(), ws_.next_layer(), limit, timed_out, start);
  }

  // Declared first so that it is destroyed last: ws_ holds a socket bound to this object's
  // io_context.
  std::unique_ptr<TcpConnection> tcp_;  // keeps the io_context alive; its socket moved into ws_
  websocket::stream<tcp::socket> ws_;
};

// Header names are case-insensitive, so the name is lower-cased before comparing: "Cookie" and
// "COOKIE" both match.
bool is_credential_header(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return n == "authorization" || n == "cookie" || n == "proxy-authorization";
}

// Turns a JSON description of a request into an HTTP call on the session's base URL. Nothing is
// connected when it is created, so an unreachable tool shows up as an Io error of the first
// exchange.
class HttpConnection final : public BridgeConnection {
 public:
  HttpConnection(HttpClient client, std::string base, std::set<std::string> grants)
      : client_(std::move(client)), base_(std::move(base)), grants_(std::move(grants)) {
    // If the base does not parse, home_ stays empty: no redirect then counts as the session's own,
    // and the first one followed to a named host drops the credential headers.
    if (auto home = parse_url(base_ + "/")) home_ = std::move(*home);
  }

  // Reads the optional members method, path, headers, body and json from data. A missing member,
  // or a method, path, headers or json of the wrong type, falls back to its default, so data that
  // is not an object gives GET "/". The answer is an object with status, headers and body; an HTTP
  // error status such as 404 is an ordinary answer too.
  std::expected<Json, ApiError> exchange(const Json& data) override {
    auto member = [&](const char* key) -> const Json* {
      if (!data.is_object() || !data.contains(key)) return nullptr;
      return &data[key];
    };
    std::string method = "GET";
    if (auto m = member("method"); m && m->is_string()) method = m->get<std::string>();
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE")
      return std::unexpected(fail(ApiErrorCode::InvalidArgument, "unsupported method " + method));
    std::string path = "/";
    if (auto p = member("path"); p && p->is_string()) path = p->get<std::string>();
    // One leading slash is removed and one put back below, so "api" and "/api" give the same URL.
    // The slash added there also ends the host and port part, so a path such as "@other" cannot
    // change where the request goes.
    if (path.starts_with("/")) path.erase(0, 1);
    HttpRequest req;
    req.method = method;
    req.url = base_ + "/" + path;
    req.max_body = kBridgeReplyCap;
    if (auto h = member("headers"); h && h->is_object())
      for (auto it = h->begin(); it != h->end(); ++it)
        if (it.value().is_string()) req.headers.emplace_back(it.key(), it.value().get<std::string>());
    // A string is sent as it stands and any other value as its JSON text: "a" sends a without
    // quotes, {"a":1} sends {"a":1}, and an explicit null sends the word null.
    if (auto b = member("body")) req.body = b->is_string() ? b->get<std::string>() : b->dump();
    bool want_json = false;
    if (auto j = member("json"); j && j->is_boolean() && j->get<bool>()) want_json = true;

    auto resp = send_following(req);
    if (!resp) return std::unexpected(resp.error());
    Json headers = Json::object();
    for (auto& [name, value] : resp->headers) {
      // Values with bytes outside tab and printable ASCII are left out of the answer. Of several
      // headers with the same name the last one stays.
      bool printable = std::all_of(value.begin(), value.end(), [](unsigned char c) {
        return c == '\t' || (c >= 0x20 && c <= 0x7e);
      });
      if (printable) headers[name] = value;
    }
    std::string text = replace_invalid_utf8(resp->body);
    Json body = text;
    if (want_json) {
      // With json set, a body that does not parse fails the whole exchange, so its status and
      // headers are not returned either.
      auto parsed = parse_json(text);
      if (!parsed) return std::unexpected(fail(ApiErrorCode::Internal, "reply is not valid json: " + parsed.error()));
      body = sorted_json(*parsed);
    }
    Json reply = Json::object();
    reply["status"] = resp->status;
    reply["headers"] = std::move(headers);
    reply["body"] = std::move(body);
    return reply;
  }

 private:
  // Redirects are followed hop by hop, up to ten, while each one leads to a
  // target the chip could open a session to itself (the same admission as
  // the connect, with the grants it was opened with); one that leads
  // elsewhere is answered to the chip as it came. The credential headers go
  // no further than the host they were written for.
  std::expected<HttpResponse, ApiError> send_following(HttpRequest req) const {
    // The host the current request goes to; it moves along with each hop so that a change of host
    // can be noticed.
    std::string host = home_ ? home_->host : std::string();
    for (int hops = 0;; ++hops) {
      auto resp = client_.send(req);
      if (!resp) {
        if (resp.error().kind == HttpError::Kind::TooLarge)
          return std::unexpected(fail(ApiErrorCode::InvalidArgument,
                                      "http reply exceeds the " + std::to_string(kBridgeReplyCap) + "-byte cap"));
        if (resp.error().in_body) return std::unexpected(fail(ApiErrorCode::Io, "http body: " + resp.error().text));
        return std::unexpected(fail(ApiErrorCode::Io, "http send: " + resp.error().text));
      }
      const long s = resp->status;
      auto location = resp->header("location");
      // A redirect status without a Location header is handed to the chip like any other answer.
      if (!(s == 301 || s == 302 || s == 303 || s == 307 || s == 308) || !location) return std::move(*resp);
      // Resolved against the URL of the current hop and not the base, so a relative Location such
      // as "next" works after earlier redirects.
      auto next = resolve_url(req.url, *location);
      if (!next || next->host.empty() || next->port == 0 || (next->scheme != "http" && next->scheme != "https"))
        return std::move(*resp);
      // The session's own target stays admitted however its host was written.
      const bool own = home_ && next->scheme == home_->scheme && next->host == home_->host && next->port == home_->port;
      if (!own && !admit_bridge_target(BridgeTarget{"http", next->host, next->port}, grants_)) return std::move(*resp);
      // Comes after the admission, so a redirect that would not be followed anyway is returned and
      // not counted. Ten hops are followed, which makes eleven requests; a further admitted
      // redirect is the error.
      if (hops >= 10) return std::unexpected(fail(ApiErrorCode::Io, "http send: more than 10 redirects"));
      // Erased from the request itself, so a later hop back to the first host does not carry them
      // again.
      if (next->host != host) std::erase_if(req.headers, [](const auto& h) { return is_credential_header(h.first); });
      // 303 turns any method into GET, 301 and 302 do so for POST alone, and 307 and 308 repeat
      // the request with its method and body.
      if (s == 303 || ((s == 301 || s == 302) && req.method == "POST")) {
        req.method = "GET";
        req.body.clear();
      }
      req.url = next->text;
      host = next->host;
    }
  }

  HttpClient client_;
  std::string base_;
  std::set<std::string> grants_;
  std::optional<ParsedUrl> home_;  // the base URL as the parser writes it
};

bool is_ipv4_loopback(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  int first = -1;
  while (parts < 4) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - start < 3)
      value = value * 10 + static_cast<unsigned>(s[i++] - '0');
    if (i == start || value > 255) return false;
    if (i - start > 1 && s[start] == '0') return false;  // no leading zeros in dotted decimal
    if (parts == 0) first = static_cast<int>(value);
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  // Anything after the fourth part, such as a port or a space, makes the text no address.
  return i == s.size() && first == 127;
}

}  // namespace

// Takes an object with transport, host and port, or an array of the three in that order. This
// checks shape and types only; an unknown transport or a host without a grant is refused later by
// admit_bridge_target.
std::expected<BridgeTarget, std::string> read_bridge_target(const Json& v) {
  const Json* transport = nullptr;
  const Json* host = nullptr;
  const Json* port = nullptr;
  if (v.is_object()) {
    if (v.contains("transport")) transport = &v["transport"];
    if (v.contains("host")) host = &v["host"];
    if (v.contains("port")) port = &v["port"];
    if (!transport) return std::unexpected(std::string("missing field `transport`"));
    if (!host) return std::unexpected(std::string("missing field `host`"));
    if (!port) return std::unexpected(std::string("missing field `port`"));
  } else if (v.is_array()) {
    if (v.size() != 3) return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected 3 elements");
    transport = &v[0];
    host = &v[1];
    port = &v[2];
  } else {
    return std::unexpected(std::string("invalid type: expected an object or an array of three elements"));
  }
  if (!transport->is_string()) return std::unexpected(std::string("invalid type for `transport`: expected a string"));
  if (!host->is_string()) return std::unexpected(std::string("invalid type for `host`: expected a string"));
  // The range check comes before the narrowing to 16 bits below; otherwise 65616 would silently
  // become port 80. A port written as 8080.0 or "8080" is refused.
  bool in_range = port->is_number_integer() && port->get<std::int64_t>() >= 0 && port->get<std::int64_t>() <= 65535;
  if (!in_range) return std::unexpected("invalid value for `port`: " + port->dump() + ", expected an integer 0 to 65535");
  return BridgeTarget{transport->get<std::string>(), host->get<std::string>(),
                      static_cast<std::uint16_t>(port->get<std::int64_t>())};
}

bool is_loopback_host(std::string_view host) {
  std::string_view h = trim_unicode_ws(host);
  // Brackets are the URL form of an IPv6 address: "[::1]" is tested as "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.size() == 9) {
    std::string lower(h);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost") return true;
  }
  if (is_ipv4_loopback(h)) return true;
  // A colon is required before trying IPv6, and an address with a zone such as "::1%lo" is not
  // taken as loopback.
  if (h.find(':') != std::string_view::npos && h.find('%') == std::string_view::npos) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v6(std::string(h), ec);
    if (!ec && a.is_loopback()) return true;
  }
  return false;
}

std::expected<void, ApiError> admit_bridge_target(const BridgeTarget& target, const std::set<std::string>& grants) {
  if (target.transport != "tcp" && target.transport != "http" && target.transport != "ws")
    return std::unexpected(fail(ApiErrorCode::InvalidArgument,
                                "unsupported bridge transport '" + target.transport + "' (tcp | http | ws)"));
  if (!is_loopback_host(target.host) && !grants.contains("bridge:remote"))
    return std::unexpected(fail(ApiErrorCode::PermissionDenied, "non-loopback target '" + where(target.host, target.port) +
                                                                   "' requires the admin-gated 'bridge:remote' grant"));
  // Built from the host exactly as written, so "LOCALHOST" passes the loopback test but is not
  // covered by a grant for "localhost".
  std::string grant = "bridge:" + where(target.host, target.port);
  if (!grants.contains(grant))
    return std::unexpected(fail(ApiErrorCode::PermissionDenied, "plugin did not declare the '" + grant + "' capability"));
  return {};
}

// Checks no grant for the target, so admit_bridge_target has to come first. For tcp and ws the
// connection is established on return; for http only the client is prepared, and the grants are
// kept for judging redirects.
std::expected<std::shared_ptr<BridgeConnection>, ApiError> open_bridge_connection(const BridgeTarget& target,
                                                                                 const std::set<std::string>& grants) {
  if (target.transport == "http") {
    auto client = make_http_client(30);
    if (!client) return std::unexpected(fail(ApiErrorCode::Internal, client.error()));
    // The chip gets the tool's headers beside the body: offer no encoding
    // it did not ask for, so the two always match.
    client->options().accept_encoding = false;
    return std::make_unique<HttpConnection>(std::move(*client), "http://" + where(target.host, target.port), grants);
  }
  auto tcp = std::make_unique<TcpConnection>();
  if (auto c = tcp_connect(tcp->ioc(), tcp->socket(), target.host, target.port); !c) return std::unexpected(c.error());
  if (target.transport == "tcp") return std::shared_ptr<BridgeConnection>(std::move(tcp));
  // The websocket takes over the connected socket; if its handshake fails, the whole connection is
  // dropped with it.
  auto ws = std::make_unique<WsConnection>(std::move(tcp));
  if (auto h = ws->handshake(target.host, target.port); !h) return std::unexpected(h.error());
  return std::shared_ptr<BridgeConnection>(std::move(ws));
}

std::expected<Json, ApiError> bridge_exchange(BridgeConnection& connection, const Json& data) {
  return connection.exchange(data);
}

// Takes over the given reference to the connection. When the table is full that reference is
// dropped with the local session, so the caller has nothing to undo.
std::expected<std::string, ApiError> BridgeRegistry::insert(std::string owner,
                                                            std::shared_ptr<BridgeConnection> connection) {
  std::string id = new_uuid();
  std::erase(id, '-');
  auto session = std::make_shared<BridgeSession>();
  session->owner = std::move(owner);
  session->connection = std::move(connection);
  // The count and the insertion share one lock, so two threads cannot both take the last free
  // place.
  std::lock_guard l(mu_);
  if (sessions_.size() >= kMaxBridgeSessions)
    return std::unexpected(fail(ApiErrorCode::Busy, "too many open bridge sessions"));
  sessions_.emplace(id, std::move(session));
  return id;
}

// Hands out a shared reference, so a session closed by another thread stays alive until the caller
// is done with it. The registry's lock covers the lookup only and is not held during an exchange.
std::expected<std::shared_ptr<BridgeSession>, ApiError> BridgeRegistry::find_owned(std::string_view id,
                                                                                   std::string_view owner) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end())
    return std::unexpected(fail(ApiErrorCode::NotFound, "no bridge session '" + std::string(id) + "'"));
  if (it->second->owner != owner)
    return std::unexpected(fail(ApiErrorCode::PermissionDenied, "bridge session belongs to another plugin"));
  return it->second;
}

std::expected<void, ApiError> BridgeRegistry::close(std::string_view id, std::string_view owner) {
  // Declared before the guard and so destroyed after it: tearing down a connection does not hold
  // up the other sessions. If an exchange still holds a reference, the connection lives until that
  // one ends.
  std::shared_ptr<BridgeSession> dropped;  // released after the lock
  std::lock_guard l(mu_);
  auto it = sessions_.find(id);
  // Closing an unknown or already closed id succeeds, so a repeated close does no harm.
  if (it == sessions_.end()) return {};
  if (it->second->owner != owner)
    return std::unexpected(fail(ApiErrorCode::PermissionDenied, "bridge session belongs to another plugin"));
  dropped = std::move(it->second);
  sessions_.erase(it);
  return {};
}

std::size_t BridgeRegistry::size() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

// One registry for the process, created on the first call; the language makes that first call
// thread-safe.
BridgeRegistry& bridge_registry() {
  static BridgeRegistry registry;
  return registry;
}

}  // namespace tovel::tools
