/*
 * Serves JSON-RPC over HTTP on a loopback socket. A Listener accepts connections and times the
 * session check on its own strand; each connection becomes a Session that reads, answers and reads
 * again on a strand of its own, and passes the dispatch itself to the agent pool. Sessions hold
 * the listener strongly while it holds them weakly, so a finished session frees itself. A shutdown
 * is posted to those strands, which lets a request under way still get its answer.
 */
#include "mcp_endpoint.h"

#include <cerrno>
#include <chrono>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "rpc_methods.h"
#include "session_gate.h"
#include "tovel/core/accept_failure.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"

namespace tovel {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Response = http::response<http::string_body>;

constexpr auto kIdleTimeout = std::chrono::seconds(120);
// One allowance for sending the refusal and draining what follows, set once in refuse_oversized
// and not renewed per read.
constexpr auto kDrainTimeout = std::chrono::seconds(5);
// 64 MiB; a client that sends more after its refusal is cut off.
constexpr std::size_t kDrainLimit = 64u * 1024 * 1024;
constexpr std::size_t kHeaderLimit = 64u * 1024;
constexpr const char* kTextType = "text/plain; charset=utf-8";

Response text_response(http::status status, std::string body) {
  Response r{status, 11};
  r.set(http::field::content_type, kTextType);
  r.body() = std::move(body);
  return r;
}

Response json_response(const Json& value) {
  Response r{http::status::ok, 11};
  r.set(http::field::content_type, "application/json");
  // Invalid UTF-8 in a tool's text is replaced; with the library's default handler dump would
  // throw instead.
  r.body() = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Response empty_response(http::status status) { return Response{status, 11}; }

// The classifier takes system error numbers, so a code from another category counts as fatal.
AcceptFailure accept_failure(const beast::error_code& ec) {
  return ec.category() == boost::system::system_category() ? classify_accept_failure(ec.value())
                                                            : AcceptFailure::Fatal;
}

class Listener;

// One connection. Its asynchronous handlers hold a shared pointer to it, so it lives while an
// operation is outstanding, and they run on the stream's strand, so the fields need no lock.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Listener> listener)
      : stream_(std::move(socket)), listener_(std::move(listener)) {}

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

  // Idle connections close at once; one with a request under way closes
  // after its answer.
  void shutdown() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (!self->busy_) self->close();
    });
  }

 private:
  void read();
  void on_read(beast::error_code ec);
  void handle(http::request<http::string_body> req);
  void respond(Response res);
  void refuse_oversized();
  void drain();
  // Errors are ignored, as the peer may have gone already; a second call does no harm.
  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  // Kept across requests, because a read may already have taken in the first bytes of the next
  // one.
  beast::flat_buffer buffer_;
  // Rebuilt for each request, since a parser handles a single message.
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Listener> listener_;
  // Set once a read has ended and cleared when the next begins. A request still arriving therefore
  // counts as idle, and shutdown closes it.
  bool busy_ = false;
  bool closing_ = false;
  bool keep_alive_ = true;
  std::size_t drained_ = 0;
  std::array<char, 16384> scratch_{};
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(App& app, std::shared_ptr<McpState> st, tcp::acceptor acceptor, std::string token)
      : app_(&app),
        st_(std::move(st)),
        acceptor_(std::move(acceptor)),
        token_(std::move(token)),
        strand_(net::make_strand(app.runtime().io())),
        timer_(strand_),
        retry_(strand_) {
    // Read while the socket is open: end_with_error needs the port after close_all has closed the
    // acceptor.
    beast::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    port_ = ec ? 0 : ep.port();
  }

  void start(const std::shared_ptr<ShutdownSignal>& shutdown) {
    auto self = shared_from_this();
    // The signal may fire on another thread, so the stop is posted to the strand that owns the
    // listener's state.
    shutdown->subscribe([self] { net::post(self->strand_, [self] { self->stop(); }); });
    net::post(strand_, [self] {
      // A stop posted ahead of this task must win, or a closed acceptor would be asked to accept.
      if (self->stopped_) return;
      self->accept();
      self->tick();
    });
  }

  App& app() { return *app_; }
  McpState& state() { return *st_; }
  const std::string& token() const { return token_; }
  std::shared_ptr<McpState> state_ptr() { return st_; }

 private:
  void accept() {
    // The new socket gets a strand of its own, so connections run in parallel, while the
    // completion comes back to the listener's strand.
    acceptor_.async_accept(net::make_strand(app_->runtime().io()),
                           net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                             self->on_accept(ec, std::move(s));
                           }));
  }

  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (stopped_) return;
    if (ec) {
      // This is what closing the acceptor causes, not a failure to report.
      if (ec == net::error::operation_aborted) return;
      const AcceptFailure failure = accept_failure(ec);
      if (failure == AcceptFailure::Retry) {
        accept();
        return;
      }
      if (failure == AcceptFailure::Backoff) {
        // Out of descriptors or memory: wait a little and go on accepting.
        retry_.expires_after(kAcceptBackoff);
        // close_all cancels the timer; the stopped_ test covers a wait that had already completed
        // by then.
        retry_.async_wait([self = shared_from_this()](beast::error_code e) {
          if (!e && !self->stopped_) self->accept();
        });
        return;
      }
      end_with_error(ec.message());
      return;
    }
    // Pruned on each accept, so the list doesn't grow with every connection ever made.
    std::erase_if(sessions_, [](const std::weak_ptr<Session>& w) { return w.expired(); });
    auto session = std::make_shared<Session>(std::move(socket), shared_from_this());
    sessions_.push_back(session);
    session->start();
    accept();
  }

  // The session re-check: once a minute, the first at once; a slow check
  // delays the next tick rather than bunching them.
  void tick() {
    if (stopped_) return;
    // Fixed before the check starts, so its duration counts towards the interval. With a 60 s
    // interval, a 5 s check leaves 55 s to wait.
    next_tick_ = std::chrono::steady_clock::now() + st_->recheck_interval;
    auto self = shared_from_this();
    // The check runs on the blocking pool and then returns to the strand, where the timer may be
    // touched.
    app_->runtime().spawn_blocking([self] {
      (void)mcp_session_gate(*self->app_);
      net::post(self->strand_, [self] { self->after_check(); });
    });
  }

  void after_check() {
    if (stopped_) return;
    auto now = std::chrono::steady_clock::now();
    // After a check that outlasted the interval, the next one runs at once and the missed ticks
    // are dropped. A 90 s check at a 60 s interval is followed by one new check, not a backlog.
    if (next_tick_ < now) next_tick_ = now;
    timer_.expires_at(next_tick_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->stopped_) self->tick();
    });
  }

  // Sets stopped_ first, so handlers already queued on the strand return without accepting or
  // ticking again. Sessions are told to finish rather than cut off, and each acts on its own
  // strand.
  void close_all() {
    stopped_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    timer_.cancel();
    retry_.cancel();
    for (auto& w : sessions_) {
      if (auto s = w.lock()) s->shutdown();
    }
    sessions_.clear();
  }

  void stop() {
    if (stopped_) return;
    close_all();
    log_info("app_mcp", "app-mcp listener closed");
  }

  void end_with_error(const std::string& why) {
    close_all();
    log_error("app_mcp", "app-mcp listener ended: " + why);
    log_info("app_mcp", "app-mcp listener closed");
    // A host whose listener is gone must not be reported as listening.
    App* a = app_;
    std::uint16_t port = port_;
    // Run as a separate runtime task, outside this strand's handler.
    a->runtime().spawn([a, port] { app_mcp_stop_port(*a, port, "listener ended"); });
  }

  App* app_;
  std::shared_ptr<McpState> st_;
  tcp::acceptor acceptor_;
  std::string token_;
  std::uint16_t port_ = 0;
  // Serialises the accepts, the timers and the fields after it. Declared before the two timers
  // because they are built on it.
  net::strand<net::io_context::executor_type> strand_;
  net::steady_timer timer_;
  net::steady_timer retry_;
  std::chrono::steady_clock::time_point next_tick_{};
  std::vector<std::weak_ptr<Session>> sessions_;
  bool stopped_ = false;
};

void Session::read() {
  busy_ = false;
  // A shutdown may have come before the first read or between two requests.
  if (closing_) return close();
  parser_.emplace();
  // Set before reading starts; exceeding it ends the read with body_limit, which on_read turns
  // into refuse_oversized.
  parser_->body_limit(kMcpBodyLimit);
  parser_->header_limit(kHeaderLimit);
  stream_.expires_after(kIdleTimeout);
  http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->on_read(ec);
  });
}

// Sorts the ways a read can end. An oversized body gets its own refusal, a client that left or
// went silent is closed without an answer, and a failure after the headers gets a 400. With no
// complete headers there is no request to answer.
void Session::on_read(beast::error_code ec) {
  busy_ = true;
  if (ec == http::error::body_limit) return refuse_oversized();
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted) {
    return close();
  }
  if (ec) {
    if (parser_ && parser_->is_header_done()) {
      // The body could not be read whole (a broken chunk, a short body).
      keep_alive_ = false;
      return respond(text_response(http::status::bad_request, "Failed to buffer the request body: " + ec.message()));
    }
    return close();
  }
  handle(parser_->release());
}

void Session::refuse_oversized() {
  keep_alive_ = false;
  // Only POST "/mcp" reads bodies; elsewhere the route's own answer holds.
  const auto& head = parser_->get();
  std::string_view target(head.target().data(), head.target().size());
  Response answer =
      text_response(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
  if (target.substr(0, target.find('?')) != "/mcp") {
    answer = empty_response(http::status::not_found);
  } else if (head.method() != http::verb::post) {
    answer = empty_response(http::status::method_not_allowed);
    answer.set(http::field::allow, "POST");
  }
  auto res = std::make_shared<Response>(std::move(answer));
  res->keep_alive(false);
  res->prepare_payload();
  // Covers the write and the whole drain, so a client that trickles bytes can't hold the
  // connection beyond it.
  stream_.expires_after(kDrainTimeout);
  http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    // Read what the client still sends before closing, or the kernel answers
    // the unread bytes with a reset that can destroy the 413 before the
    // client reads it.
    beast::error_code e;
    self->stream_.socket().shutdown(tcp::socket::shutdown_send, e);
    self->drain();
  });
}

// Reads into scratch_ and throws the bytes away until the client closes, the deadline passes or
// the limit is exceeded.
void Session::drain() {
  stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->drained_ += n;
    if (ec || self->drained_ > kDrainLimit) return self->close();
    self->drain();
  });
}

// Checks run from cheapest to dearest: path, method, whether the host is on, origin, token. The
// body is parsed after the token matched, so a caller without it learns nothing from parse errors.
void Session::handle(http::request<http::string_body> req) {
  keep_alive_ = req.keep_alive();
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/mcp") return respond(empty_response(http::status::not_found));
  if (req.method() != http::verb::post) {
    Response r = empty_response(http::status::method_not_allowed);
    r.set(http::field::allow, "POST");
    return respond(std::move(r));
  }
  McpState& st = listener_->state();
  // Read for each request, so switching access off takes effect on connections that are already
  // open.
  if (!st.enabled.load() || !host_is_running(st)) {
    return respond(text_response(http::status::not_found, "App MCP disabled"));
  }
  // Browsers add Origin to a page's POST, while other clients usually send none; a missing header
  // is let through to the token check.
  if (auto o = req.find(http::field::origin); o != req.end()) {
    if (!loopback_origin(std::string_view(o->value().data(), o->value().size()))) {
      return respond(text_response(http::status::forbidden, "forbidden: requests from web pages are not accepted"));
    }
  }
  std::optional<std::string> auth;
  if (auto a = req.find(http::field::authorization); a != req.end()) auth = std::string(a->value());
  if (!bearer_matches(auth ? &*auth : nullptr, listener_->token())) {
    return respond(text_response(http::status::unauthorized, "invalid or missing token"));
  }
  auto body = mcp_read_request(req.body());
  // A JSON-RPC error still travels with HTTP status 200.
  if (!body) return respond(json_response(body.error()));
  auto st_ptr = listener_->state_ptr();
  App* app = &listener_->app();
  // Tool calls can block for long, as the bridge does, so they run on the agent pool and leave the
  // strand free to take a shutdown. The captured pointers keep session and state alive meanwhile.
  net::post(*st.dispatch_pool, [self = shared_from_this(), st_ptr, app, request = std::move(*body)] {
    Response res;
    try {
      auto reply = mcp_dispatch(*app, *st_ptr, request);
      // No reply means the message was a notification, which gets 202 and an empty body.
      res = reply ? json_response(*reply) : empty_response(http::status::accepted);
    } catch (const std::exception& e) {
      log_error("app_mcp", std::string("dispatch task failed: ") + e.what());
      res = text_response(http::status::internal_server_error, "dispatch failed");
    } catch (...) {
      log_error("app_mcp", "dispatch task failed: unknown exception");
      res = text_response(http::status::internal_server_error, "dispatch failed");
    }
    // Back to the session's strand, because respond touches the stream and the session's flags.
    net::post(self->stream_.get_executor(),
              [self, res = std::move(res)]() mutable { self->respond(std::move(res)); });
  });
}

void Session::respond(Response res) {
  bool keep = keep_alive_ && !closing_;
  res.keep_alive(keep);
  res.prepare_payload();
  // The response must outlive the asynchronous write, so the handler holds it.
  auto held = std::make_shared<Response>(std::move(res));
  stream_.expires_after(kIdleTimeout);
  http::async_write(stream_, *held, [self = shared_from_this(), held, keep](beast::error_code ec, std::size_t) {
    // closing_ is tested again, since a shutdown may have arrived during the write, after keep was
    // decided.
    if (ec || !keep || self->closing_) return self->close();
    self->read();
  });
}

bool equal_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Through unsigned char, because tolower is undefined for negative values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::expected<tcp::acceptor, std::string> bind_mcp_socket(App& app) {
  tcp::acceptor acceptor(app.runtime().io());
  beast::error_code ec;
  // Port 0 lets the system choose a free port. Each step below runs only if those before it
  // succeeded, so ec keeps the first error.
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) return std::unexpected("bind 127.0.0.1:0: " + ec.message());
  return acceptor;
}

void mcp_listener(App& app, tcp::acceptor acceptor, std::string token, std::shared_ptr<ShutdownSignal> shutdown) {
  auto listener = std::make_shared<Listener>(app, mcp_state(app), std::move(acceptor), std::move(token));
  listener->start(shutdown);
}

// Differences are gathered with XOR and OR over the full length, so the time taken doesn't show
// where the first mismatch lies. For the token "ab12" and the value "ab13", the last pair gives
// 0x32 ^ 0x33 = 1, so acc ends non-zero and the answer is false. A different length is turned away
// before the loop.
bool bearer_matches(const std::string* header_value, const std::string& token) {
  if (header_value == nullptr || !usable_header_value(*header_value)) return false;
  std::string_view v = *header_value;
  if (v.size() < 7 || !v.starts_with("Bearer ")) return false;
  std::string_view given = trim_unicode_ws(v.substr(7));
  if (given.size() != token.size()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    acc |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i]);
  }
  return acc == 0;
}

bool loopback_origin(std::string_view origin) {
  for (std::string_view base : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (origin.size() < base.size() || !equal_ci(origin.substr(0, base.size()), base)) continue;
    std::string_view rest = origin.substr(base.size());
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) continue;
    bool digits = true;
    for (char c : rest.substr(1)) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  return false;
}

}  // namespace tovel
