#include "tovel/net/gateway.h"

#include <sys/socket.h>

#include <array>
#include <vector>

#include "tovel/core/text.h"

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
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  error_code ec;
  auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::unexpected(net_error(NetErrorKind::DialFailed, host + ": " + ec.message()));
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

awaitable<std::expected<tcp::socket, NetError>> connect_direct(std::vector<tcp::endpoint> addresses) {
  auto ex = co_await asio::this_coro::executor;
  if (addresses.empty()) co_return std::unexpected(net_error(NetErrorKind::DialFailed, "no address"));
  std::string last;
  for (const auto& ep : addresses) {
    auto sock = std::make_shared<tcp::socket>(ex);
    error_code ec;
    bool timed_out = false;
    {
      Deadline deadline(ex, 10s, [sock] {
        error_code ignored;
        sock->close(ignored);
      });
      co_await sock->async_connect(ep, asio::redirect_error(use_awaitable, ec));
      timed_out = deadline.fired();
    }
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
constexpr std::string_view kConnectRefused = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
constexpr std::string_view kProbeAnswer =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

using Socket = std::shared_ptr<tcp::socket>;

void close_socket(tcp::socket& s) {
  error_code ignored;
  s.close(ignored);
}

awaitable<bool> write_all(tcp::socket& s, std::string_view data) {
  error_code ec;
  co_await asio::async_write(s, asio::buffer(data.data(), data.size()), asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

awaitable<bool> read_exact(tcp::socket& s, void* data, std::size_t n) {
  error_code ec;
  co_await asio::async_read(s, asio::buffer(data, n), asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

std::string socks_reply(std::uint8_t code) {
  std::string r(10, '\0');
  r[0] = 0x05;
  r[1] = static_cast<char>(code);
  r[3] = 0x01;
  return r;
}

// Reads one piece of at most `max` bytes within the time limit; 0 bytes means
// the end of the stream, nullopt a failure or the time running out.
awaitable<std::optional<std::size_t>> read_piece(Socket s, char* out, std::size_t max, std::chrono::seconds limit) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  std::size_t n = 0;
  bool fired = false;
  {
    Deadline d(ex, limit, [s] {
      error_code ignored;
      s->cancel(ignored);
    });
    n = co_await s->async_read_some(asio::buffer(out, max), asio::redirect_error(use_awaitable, ec));
    fired = d.fired();
  }
  if (fired) co_return std::nullopt;
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return std::nullopt;
  co_return n;
}

// Both directions of one relay; the last one to end closes both sockets.
struct Relay {
  Socket a, b;
  std::shared_ptr<GatewayShared> shared;
  std::uint64_t watch_id = 0;
  int running = 2;
  ~Relay() {
    if (watch_id != 0) shared->unwatch_generation(watch_id);
  }
  void close_both() {
    close_socket(*a);
    close_socket(*b);
  }
};

// One direction of a relay. Reads and writes are tried at once on the
// non-blocking sockets and only wait when the kernel has nothing to give or
// no room, so a busy relay does not hop between threads for every buffer;
// it yields now and then so that the other direction (same strand) runs.
awaitable<void> pump(std::shared_ptr<Relay> relay, Socket from, Socket to) {
  std::array<char, 8192> buf;
  auto ex = co_await asio::this_coro::executor;
  int without_wait = 0;
  auto fail = [&] { relay->close_both(); };
  for (;;) {
    error_code ec;
    std::size_t n = from->read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      without_wait = 0;
      co_await from->async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        fail();
        break;
      }
      continue;
    }
    if (ec == asio::error::eof) {
      error_code ignored;
      to->shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
    if (ec) {
      fail();
      break;
    }
    std::size_t done = 0;
    while (done < n) {
      std::size_t w = to->write_some(asio::buffer(buf.data() + done, n - done), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        without_wait = 0;
        co_await to->async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
        if (!ec) continue;
      }
      if (ec) break;
      done += w;
    }
    if (ec) {
      fail();
      break;
    }
    if (++without_wait == 16) {
      without_wait = 0;
      co_await asio::post(ex, use_awaitable);
    }
  }
  if (--relay->running == 0) relay->close_both();
}

void relay_both_ways(const asio::any_io_executor& ex, std::shared_ptr<GatewayShared> shared, Socket client,
                     Socket upstream, bool watched, std::uint64_t generation) {
  auto relay = std::make_shared<Relay>();
  relay->a = client;
  relay->b = upstream;
  relay->shared = shared;
  error_code ignored;
  client->non_blocking(true, ignored);
  upstream->non_blocking(true, ignored);
  if (watched) {
    std::weak_ptr<Relay> weak = relay;
    relay->watch_id = shared->watch_generation([weak, ex] {
      asio::post(ex, [weak] {
        if (auto r = weak.lock()) r->close_both();
      });
    });
    // A move between the routing and the registration still ends the relay.
    if (shared->generation() != generation) {
      relay->close_both();
      return;
    }
  }
  asio::co_spawn(ex, pump(relay, client, upstream), asio::detached);
  asio::co_spawn(ex, pump(relay, upstream, client), asio::detached);
}

enum class Front { Socks, Connect };

awaitable<void> relay_stage(std::shared_ptr<GatewayShared> shared, Socket client, std::string host,
                            std::uint16_t port, Front front) {
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t generation = shared->generation();
  if (front == Front::Socks && iequals_ascii(host, kProbeHost)) {
    if (!co_await write_all(*client, socks_reply(0x00))) co_return;
    std::string head;
    char piece[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() <= 16383) {
      auto n = co_await read_piece(client, piece, sizeof piece, 5s);
      if (!n || *n == 0) co_return;
      head.append(piece, *n);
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
      co_await write_all(*client, socks_reply(socks_reply_code(r.error().kind)));
    }
    close_socket(*client);
    co_return;
  }
  const std::string ok = front == Front::Connect ? std::string(kConnectOk) : socks_reply(0x00);
  if (!co_await write_all(*client, ok)) co_return;
  auto upstream = std::make_shared<tcp::socket>(std::move(r->first));
  relay_both_ways(ex, shared, client, upstream, r->second, generation);
}

// Returns the destination, or nullopt after a refusal (already counted).
awaitable<std::optional<HostPort>> socks_front(std::shared_ptr<GatewayShared> shared, Socket client,
                                               tcp::endpoint local, tcp::endpoint peer) {
  PeerVerdict v = shared->peer_check().check(local, peer);
  if (!v.allowed) {
    shared->last_rejected_pid = v.pid;
    co_return std::nullopt;
  }
  std::uint8_t hdr[4];
  if (!co_await read_exact(*client, hdr, 2) || hdr[0] != 0x05) co_return std::nullopt;
  std::vector<std::uint8_t> methods(hdr[1]);
  if (!methods.empty() && !co_await read_exact(*client, methods.data(), methods.size())) co_return std::nullopt;
  bool no_auth = false;
  for (auto m : methods) no_auth = no_auth || m == 0x00;
  if (!no_auth) {
    co_await write_all(*client, std::string_view("\x05\xFF", 2));
    co_return std::nullopt;
  }
  if (!co_await write_all(*client, std::string_view("\x05\x00", 2))) co_return std::nullopt;
  if (!co_await read_exact(*client, hdr, 4) || hdr[0] != 0x05) co_return std::nullopt;
  std::string host;
  switch (hdr[3]) {
    case 0x01: {
      std::array<unsigned char, 4> b;
      if (!co_await read_exact(*client, b.data(), 4)) co_return std::nullopt;
      host = asio::ip::address_v4(b).to_string();
      break;
    }
    case 0x03: {
      std::uint8_t len = 0;
      if (!co_await read_exact(*client, &len, 1)) co_return std::nullopt;
      host.resize(len);
      if (len > 0 && !co_await read_exact(*client, host.data(), len)) co_return std::nullopt;
      if (!is_valid_utf8(host)) co_return std::nullopt;
      break;
    }
    case 0x04: {
      std::array<unsigned char, 16> b;
      if (!co_await read_exact(*client, b.data(), 16)) co_return std::nullopt;
      host = asio::ip::address_v6(b).to_string();
      break;
    }
    default:
      co_await write_all(*client, socks_reply(0x08));
      co_return std::nullopt;
  }
  std::uint8_t p[2];
  if (!co_await read_exact(*client, p, 2)) co_return std::nullopt;
  if (hdr[1] != 0x01) {
    co_await write_all(*client, socks_reply(0x07));
    co_return std::nullopt;
  }
  co_return HostPort{std::move(host), static_cast<std::uint16_t>((p[0] << 8) | p[1])};
}

// Constant-time comparison of the relay token.
bool same_token(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

awaitable<std::optional<HostPort>> connect_front(std::shared_ptr<GatewayShared> shared, Socket client) {
  auto target = shared->relay_target();
  std::string head;
  char piece[512];
  for (;;) {
    if (head.find("\r\n\r\n") != std::string::npos) break;
    if (head.size() > 8192) co_return std::nullopt;
    auto n = co_await read_piece(client, piece, sizeof piece, 5s);
    if (!n || *n == 0) co_return std::nullopt;
    head.append(piece, *n);
  }
  std::string text = replace_invalid_utf8(head);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    auto at = rest.find("\r\n");
    lines.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 2);
  }
  // Request line: "CONNECT" then the target, split at white space.
  std::vector<std::string_view> words;
  {
    std::string_view l = lines.front();
    std::size_t i = 0;
    while (i < l.size()) {
      while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < l.size() && l[j] != ' ' && l[j] != '\t') ++j;
      if (j > i) words.push_back(l.substr(i, j - i));
      i = j;
    }
  }
  if (words.size() < 2 || words[0] != "CONNECT") co_return std::nullopt;
  std::optional<std::string_view> token;
  for (std::size_t i = 1; i < lines.size() && !token; ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals_ascii(trim_ascii_ws(lines[i].substr(0, colon)), "x-tovel-relay")) token = trim_ascii_ws(lines[i].substr(colon + 1));
  }
  auto hp = parse_connect_target(words[1]);
  bool ok = target && token && hp && same_token(*token, target->token) && iequals_ascii(hp->host, target->host) &&
            hp->port == target->port;
  if (!ok) {
    co_await write_all(*client, kConnectRefused);
    co_return std::nullopt;
  }
  co_return hp;
}

awaitable<void> gateway_connection(Socket client, std::shared_ptr<GatewayShared> shared) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  tcp::endpoint local = client->local_endpoint(ec);
  if (ec) co_return;
  tcp::endpoint peer = client->remote_endpoint(ec);
  if (ec) co_return;
  bool fired = false;
  {
    Deadline d(ex, 5s, [client] {
      error_code ignored;
      client->cancel(ignored);
    });
    co_await client->async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
    fired = d.fired();
  }
  if (fired || ec) co_return;
  char first = 0;
  std::size_t n = client->receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
  if (ec && ec != asio::error::eof) co_return;
  if (n == 0 || (first != 0x05 && first != 'C')) {
    ++shared->rejected;
    co_return;
  }
  std::optional<HostPort> dest;
  Front front = first == 0x05 ? Front::Socks : Front::Connect;
  if (front == Front::Socks) {
    dest = co_await socks_front(shared, client, local, peer);
  } else {
    dest = co_await connect_front(shared, client);
  }
  if (!dest) {
    ++shared->rejected;
    close_socket(*client);
    co_return;
  }
  co_await relay_stage(shared, client, std::move(dest->host), dest->port, front);
}

awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<GatewayShared> shared) {
  for (;;) {
    error_code ec;
    auto strand = asio::make_strand(acceptor->get_executor());
    tcp::socket sock(strand);
    co_await acceptor->async_accept(sock, asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      acceptor->close(ec);
      co_return;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto client = std::make_shared<tcp::socket>(std::move(sock));
    asio::co_spawn(strand, gateway_connection(client, shared), asio::detached);
  }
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
  std::uint16_t port = a->local_endpoint().port();
  asio::co_spawn(a->get_executor(), accept_loop(a, shared), asio::detached);
  return {shared, port};
}

}  // namespace tovel::net
