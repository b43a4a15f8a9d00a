#include "tovel/net/gateway.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <vector>

#include "relay.h"
#include "tovel/core/accept_failure.h"

namespace tovel::net {

using boost::system::error_code;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- Deadline

struct Deadline::State {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool armed = true;
  bool fired = false;
  std::function<void()> on_expire;
};

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d,
                   std::function<void()> on_expire)
    : st_(std::make_shared<State>(ex)) {
  st_->on_expire = std::move(on_expire);
  st_->timer.expires_after(d);
  st_->timer.async_wait([st = st_](error_code ec) {
    if (ec || !st->armed) return;
    st->fired = true;
    if (st->on_expire) st->on_expire();
  });
}

Deadline::~Deadline() {
  st_->armed = false;
  st_->on_expire = nullptr;
  st_->timer.cancel();
}

bool Deadline::fired() const { return st_->fired; }

// ---------------------------------------------------------- GatewayShared

std::uint64_t GatewayShared::generation() const {
  std::lock_guard lock(gen_mu_);
  return generation_;
}

void GatewayShared::bump_generation() {
  std::vector<std::shared_ptr<std::function<void()>>> wake;
  {
    std::lock_guard lock(gen_mu_);
    ++generation_;
    for (auto& [_, w] : gen_watchers_) wake.push_back(w);
  }
  for (auto& w : wake) (*w)();
}

std::uint64_t GatewayShared::watch_generation(std::function<void()> on_move) {
  std::lock_guard lock(gen_mu_);
  std::uint64_t id = next_watch_++;
  gen_watchers_[id] = std::make_shared<std::function<void()>>(std::move(on_move));
  return id;
}

void GatewayShared::unwatch_generation(std::uint64_t id) {
  std::lock_guard lock(gen_mu_);
  gen_watchers_.erase(id);
}

void GatewayShared::set_studio_addresses(StudioAddresses list) {
  {
    std::unique_lock lock(list_mu_);
    list_ = std::move(list);
  }
  bump_generation();
}

DestinationClass GatewayShared::classify(std::string_view destination) const {
  std::shared_lock lock(list_mu_);
  return classify_destination(list_, destination);
}

void GatewayShared::set_tunnel_dialer(std::shared_ptr<TunnelDialer> dialer) {
  {
    std::unique_lock lock(dialer_mu_);
    dialer_ = std::move(dialer);
  }
  bump_generation();
}

std::shared_ptr<TunnelDialer> GatewayShared::tunnel_dialer() const {
  std::shared_lock lock(dialer_mu_);
  return dialer_;
}

void GatewayShared::set_relay_target(std::optional<RelayTarget> target) {
  std::lock_guard lock(relay_mu_);
  relay_ = std::move(target);
}

std::optional<RelayTarget> GatewayShared::relay_target() const {
  std::lock_guard lock(relay_mu_);
  return relay_;
}

namespace {

class RefusingPeerCheck final : public PeerCheck {
 public:
  PeerVerdict check(const tcp::endpoint&, const tcp::endpoint&) override { return {false, 0}; }
};

}  // namespace

std::shared_ptr<PeerCheck> make_refusing_peer_check() { return std::make_shared<RefusingPeerCheck>(); }

std::uint8_t socks_reply_code(NetErrorKind kind) {
  switch (kind) {
    case NetErrorKind::TunnelUnavailable:
    case NetErrorKind::NotAllowed:
      return 0x02;
    case NetErrorKind::DialFailed:
      return 0x04;
    default:
      return 0x01;
  }
}

// ---------------------------------------------------------------- routing

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

awaitable<std::expected<std::vector<tcp::endpoint>, NetError>> resolve_host(std::string host, std::uint16_t port) {
  // An address in its text form is its own answer: no trip to the resolver.
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::unexpected(net_error(NetErrorKind::DialFailed, host + ": " + ec.message()));
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

namespace {

// The result of a non-blocking connect that has finished.
error_code connect_result(tcp::socket& sock) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return error_code(err, boost::system::system_category());
}

// Connects within 10 seconds. A connection to this machine or a near one is
// often complete by the time connect(2) returns, so that is looked at before
// any wait.
awaitable<error_code> connect_within(std::shared_ptr<tcp::socket> sock, const tcp::endpoint& ep, bool& timed_out) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  sock->open(ep.protocol(), ec);
  if (!ec) sock->non_blocking(true, ec);
  if (ec) co_return ec;
  if (::connect(sock->native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return error_code();
  if (errno != EINPROGRESS) co_return error_code(errno, boost::system::system_category());
  pollfd p{sock->native_handle(), POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1) co_return connect_result(*sock);
  {
    Deadline deadline(ex, 10s, [sock] {
      error_code ignored;
      sock->close(ignored);
    });
    co_await sock->async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
    timed_out = deadline.fired();
  }
  if (ec || timed_out) co_return ec;
  co_return connect_result(*sock);
}

}  // namespace

awaitable<std::expected<tcp::socket, NetError>> connect_direct(std::vector<tcp::endpoint> addresses) {
  auto ex = co_await asio::this_coro::executor;
  if (addresses.empty()) co_return std::unexpected(net_error(NetErrorKind::DialFailed, "no address"));
  std::string last;
  for (const auto& ep : addresses) {
    auto sock = std::make_shared<tcp::socket>(ex);
    bool timed_out = false;
    error_code ec = co_await connect_within(sock, ep, timed_out);
    if (!ec && !timed_out) {
      error_code ignored;
      sock->set_option(tcp::no_delay(true), ignored);
      co_return std::move(*sock);
    }
    last = timed_out ? endpoint_text(ep) + ": timed out" : endpoint_text(ep) + ": " + ec.message();
  }
  co_return std::unexpected(net_error(NetErrorKind::DialFailed, last));
}

awaitable<std::expected<tcp::socket, NetError>> dial_studio(std::shared_ptr<GatewayShared> shared, std::string host,
                                                            std::uint16_t port) {
  if (shared->tunnel_wanted.load()) {
    auto dialer = shared->tunnel_dialer();
    if (!dialer) co_return std::unexpected(net_error(NetErrorKind::TunnelUnavailable, "not connected"));
    co_return co_await dialer->dial(std::move(host), port);
  }
  auto addrs = co_await resolve_host(host, port);
  if (!addrs) co_return std::unexpected(addrs.error());
  co_return co_await connect_direct(std::move(*addrs));
}

awaitable<std::expected<std::pair<tcp::socket, bool>, NetError>> route_connect(std::shared_ptr<GatewayShared> shared,
                                                                               std::string host, std::uint16_t port) {
  using Result = std::expected<std::pair<tcp::socket, bool>, NetError>;
  if (shared->classify(host) == DestinationClass::Studio) {
    auto s = co_await dial_studio(shared, host, port);
    if (!s) co_return Result(std::unexpected(s.error()));
    co_return Result(std::in_place, std::move(*s), true);
  }
  auto addrs = co_await resolve_host(host, port);
  if (!addrs) co_return Result(std::unexpected(addrs.error()));
  for (const auto& ep : *addrs) {
    std::string text = ep.address().to_string();
    if (shared->classify(text) == DestinationClass::Studio) {
      auto s = co_await dial_studio(shared, text, port);
      if (!s) co_return Result(std::unexpected(s.error()));
      co_return Result(std::in_place, std::move(*s), true);
    }
  }
  auto s = co_await connect_direct(std::move(*addrs));
  if (!s) co_return Result(std::unexpected(s.error()));
  co_return Result(std::in_place, std::move(*s), false);
}

// ------------------------------------------------------------- connection

namespace {

constexpr std::string_view kConnectOk = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kProbeAnswer =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

using Socket = std::shared_ptr<tcp::socket>;

void close_socket(tcp::socket& s) {
  error_code ignored;
  s.close(ignored);
}

bool would_block(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// The client's socket is non-blocking from the start: each read or write is
// tried at once and waits only when the kernel has nothing or no room, which
// for the small openings is almost never.
awaitable<bool> write_all(tcp::socket& s, std::string_view data) {
  while (!data.empty()) {
    error_code ec;
    std::size_t n = s.write_some(asio::buffer(data.data(), data.size()), ec);
    if (would_block(ec)) {
      co_await s.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return false;
      continue;
    }
    if (ec) co_return false;
    data.remove_prefix(n);
  }
  co_return true;
}

// Waits until the socket has something to read or has ended its stream.
// The wait is a one-byte peek: the reactor tries it as soon as it is asked
// and then only queues it, where a bare wait would re-arm the descriptor's
// registration each time.
awaitable<error_code> until_readable(tcp::socket& s) {
  char peeked = 0;
  error_code ec;
  co_await s.async_receive(asio::buffer(&peeked, 1), tcp::socket::message_peek,
                           asio::redirect_error(use_awaitable, ec));
  if (ec == asio::error::eof) ec = {};
  co_return ec;
}

// Waits until the socket is readable, at most `limit`; false when the time
// ran out or the wait failed.
awaitable<bool> wait_readable(Socket s, std::chrono::seconds limit) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  bool fired = false;
  {
    Deadline d(ex, limit, [s] {
      error_code ignored;
      s->cancel(ignored);
    });
    ec = co_await until_readable(*s);
    fired = d.fired();
  }
  co_return !fired && !ec;
}

// Appends one piece of at most `max` bytes to `got`, waiting at most `limit`
// for it when one is given: false at the end of the stream, on a failure or
// when the time runs out.
awaitable<bool> read_piece(Socket s, std::string& got, std::size_t max, std::optional<std::chrono::seconds> limit) {
  const std::size_t at = got.size();
  got.resize(at + max);
  for (;;) {
    error_code ec;
    std::size_t n = s->read_some(asio::buffer(got.data() + at, max), ec);
    if (would_block(ec)) {
      if (limit) {
        if (co_await wait_readable(s, *limit)) continue;
      } else {
        ec = co_await until_readable(*s);
        if (!ec) continue;
      }
      n = 0;
    } else if (ec) {
      n = 0;
    }
    got.resize(at + n);
    co_return n > 0;
  }
}

// Opening pieces: a CONNECT head is read 512 bytes at a time, a SOCKS5
// opening (at most 2 + 255 + 4 + 1 + 255 + 2 bytes) in one or two pieces.
constexpr std::size_t kConnectPiece = 512;
constexpr std::size_t kSocksPiece = 1024;

enum class Front { Socks, Connect };

// `unsaid` is what the opening answered that the client has not been sent
// yet: a SOCKS5 client that sent its request with its greeting gets the
// method choice together with the reply, in one write.
awaitable<void> relay_stage(std::shared_ptr<GatewayShared> shared, Socket client, std::string host,
                            std::uint16_t port, Front front, std::string early, std::string unsaid) {
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t generation = shared->generation();
  if (front == Front::Socks && iequals_ascii(host, kProbeHost)) {
    if (!co_await write_all(*client, unsaid + socks_reply(0x00))) co_return;
    std::string head = std::move(early);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() <= 16383) {
      if (!co_await read_piece(client, head, 1024, 5s)) co_return;
    }
    co_await write_all(*client, kProbeAnswer);
    close_socket(*client);
    co_return;
  }
  auto routed = co_await route_connect(shared, host, port);
  std::expected<std::pair<tcp::socket, bool>, NetError> r = std::move(routed);
  if (r && r->second && shared->generation() != generation) {
    close_socket(r->first);
    r = std::unexpected(net_error(NetErrorKind::TunnelUnavailable, "VPN state changed"));
  }
  if (!r) {
    if (front == Front::Connect) {
      std::string body = describe_net_error(r.error());
      for (auto& c : body) {
        if (c == '\r' || c == '\n') c = ' ';
      }
      std::string text = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      co_await write_all(*client, text);
    } else {
      co_await write_all(*client, unsaid + socks_reply(socks_reply_code(r.error().kind)));
    }
    close_socket(*client);
    co_return;
  }
  auto upstream = std::make_shared<tcp::socket>(std::move(r->first));
  error_code ignored;
  if (!upstream->non_blocking()) upstream->non_blocking(true, ignored);
  // What the client sent after its opening is the start of its stream.
  if (!early.empty()) {
    bool sent = co_await write_all(*upstream, early);
    if (!sent) {
      if (!unsaid.empty()) co_await write_all(*client, unsaid);
      close_socket(*upstream);
      close_socket(*client);
      co_return;
    }
  }
  const std::string ok = front == Front::Connect ? std::string(kConnectOk) : unsaid + socks_reply(0x00);
  if (!co_await write_all(*client, ok)) co_return;
  relay_both_ways(ex, shared, client, upstream, r->second, generation);
}

struct Opened {
  HostPort destination;
  std::string early;   // what the client sent after its opening
  std::string unsaid;  // what the opening answered that was not written yet
};

// Writes what the step answers beyond what was written already.
awaitable<bool> answer_step(tcp::socket& client, const OpeningStep& step, std::size_t& answered) {
  if (step.answer.size() <= answered) co_return true;
  std::string_view rest = std::string_view(step.answer).substr(answered);
  answered = step.answer.size();
  co_return co_await write_all(client, rest);
}

// Returns the destination, or nullopt after a refusal (answered as the step
// says; counted by the caller). `got` holds what was read so far.
awaitable<std::optional<Opened>> socks_front(std::shared_ptr<GatewayShared> shared, Socket client,
                                             tcp::endpoint local, tcp::endpoint peer, std::string got) {
  PeerVerdict v = shared->peer_check().check(local, peer);
  if (!v.allowed) {
    shared->last_rejected_pid = v.pid;
    co_return std::nullopt;
  }
  std::size_t answered = 0;
  for (;;) {
    OpeningStep step = socks5_opening(got);
    if (step.kind == OpeningStep::Kind::Accept) {
      co_return Opened{std::move(step.destination), got.substr(step.consumed), step.answer.substr(answered)};
    }
    bool written = co_await answer_step(*client, step, answered);
    if (!written || step.kind == OpeningStep::Kind::Refuse) co_return std::nullopt;
    bool more = co_await read_piece(client, got, std::max(step.more, kSocksPiece), std::nullopt);
    if (!more) co_return std::nullopt;
  }
}

awaitable<std::optional<Opened>> connect_front(std::shared_ptr<GatewayShared> shared, Socket client,
                                               std::string got) {
  const auto target = shared->relay_target();
  std::size_t answered = 0;
  for (;;) {
    OpeningStep step = connect_opening(got, target);
    bool written = co_await answer_step(*client, step, answered);
    if (!written || step.kind == OpeningStep::Kind::Refuse) co_return std::nullopt;
    if (step.kind == OpeningStep::Kind::Accept) {
      co_return Opened{std::move(step.destination), got.substr(step.consumed), {}};
    }
    bool more = co_await read_piece(client, got, kConnectPiece, 5s);
    if (!more) co_return std::nullopt;
  }
}

awaitable<void> gateway_connection(Socket client, std::shared_ptr<GatewayShared> shared) {
  error_code ec;
  tcp::endpoint local = client->local_endpoint(ec);
  if (ec) co_return;
  tcp::endpoint peer = client->remote_endpoint(ec);
  if (ec) co_return;
  client->non_blocking(true, ec);
  if (ec) co_return;
  // The first piece, within 5 seconds: its first byte picks the front.
  std::string got(kConnectPiece, '\0');
  std::size_t n = 0;
  for (;;) {
    n = client->read_some(asio::buffer(got.data(), got.size()), ec);
    if (!would_block(ec)) break;
    if (!co_await wait_readable(client, 5s)) co_return;
  }
  if (ec && ec != asio::error::eof) co_return;
  got.resize(n);
  if (n == 0 || (got[0] != 0x05 && got[0] != 'C')) {
    ++shared->rejected;
    co_return;
  }
  Front front = got[0] == 0x05 ? Front::Socks : Front::Connect;
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  std::optional<Opened> opened;
  if (front == Front::Socks) {
    opened = co_await socks_front(shared, client, local, peer, std::move(got));
  } else {
    opened = co_await connect_front(shared, client, std::move(got));
  }
  if (!opened) {
    ++shared->rejected;
    close_socket(*client);
    co_return;
  }
  co_await relay_stage(shared, client, std::move(opened->destination.host), opened->destination.port, front,
                       std::move(opened->early), std::move(opened->unsaid));
}

// Accepts while connections wait, each onto a strand of its own; between
// them it only waits for the next one. A failure that leaves the listening
// socket sound never stops it (a flood that runs the process out of
// descriptors included).
awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<GatewayShared> shared) {
  auto ex = acceptor->get_executor();
  asio::steady_timer backoff(ex);
  int in_a_row = 0;
  for (;;) {
    error_code ec;
    auto strand = asio::make_strand(ex);
    tcp::socket sock(strand);
    acceptor->accept(sock, ec);
    if (would_block(ec)) {
      // Nothing waiting: the next connection is taken by an accept the
      // reactor makes when it comes (a bare wait would re-arm the listening
      // socket's registration every time).
      in_a_row = 0;
      co_await acceptor->async_accept(sock, asio::redirect_error(use_awaitable, ec));
    }
    if (!ec) {
      sock.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(strand, gateway_connection(std::make_shared<tcp::socket>(std::move(sock)), shared),
                     asio::detached);
      if (++in_a_row == 32) {
        in_a_row = 0;
        co_await asio::post(ex, use_awaitable);
      }
      continue;
    }
    in_a_row = 0;
    const auto failure = ec.category() == boost::system::system_category() ? classify_accept_failure(ec.value())
                                                                            : AcceptFailure::Fatal;
    if (failure == AcceptFailure::Retry) continue;
    if (failure == AcceptFailure::Fatal) break;
    backoff.expires_after(kAcceptBackoff);
    co_await backoff.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  error_code ignored;
  acceptor->close(ignored);
}

}  // namespace

std::expected<tcp::acceptor, std::string> loopback_any_port(asio::io_context& io) {
  error_code ec;
  tcp::acceptor a(io);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  a.open(ep.protocol(), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) a.non_blocking(true, ec);
  if (ec) return std::unexpected(ec.message());
  return a;
}

std::pair<std::shared_ptr<GatewayShared>, std::uint16_t> gateway_serve(tcp::acceptor acceptor, StudioAddresses list,
                                                                       std::shared_ptr<PeerCheck> peer_check) {
  auto shared = std::make_shared<GatewayShared>(std::move(peer_check), std::move(list));
  auto a = std::make_shared<tcp::acceptor>(std::move(acceptor));
  error_code ignored;
  a->non_blocking(true, ignored);
  std::uint16_t port = a->local_endpoint().port();
  asio::co_spawn(a->get_executor(), accept_loop(a, shared), asio::detached);
  return {shared, port};
}

}  // namespace tovel::net
