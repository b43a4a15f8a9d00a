/*
 * Runs the tunnel helper as a child process and talks to it in two ways. Control requests are JSON
 * lines over stdin and stdout, matched to their replies by id; connections go through a loopback
 * TCP port that the helper announces. tunnel_helper_handshake must finish first, since it starts
 * the readers, hands over the token and learns that port. The queue, the reply table and the pipes
 * belong to the helper's strand, and helper_request moves callers onto it. Dropping the last
 * TunnelHelper kills the process.
 */
#include "tovel/net/tunnel_helper.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>

#include "tovel/core/log.h"
#include "tovel/core/json.h"
#include "tovel/core/text.h"
#include "tovel/tools/child_process.h"

namespace tovel::net {

using boost::system::error_code;

// Gives 64 hex characters from 32 random bytes; the byte 0xAF becomes "af".
std::string random_hex_token() {
  std::array<unsigned char, 32> bytes;
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop carries
  // on from got. Other failures abort, because a token built from unfilled bytes could be guessed.
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "tovel: the system's random source failed\n");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

namespace {
NetError crashed(std::string detail) { return net_error(NetErrorKind::HelperCrashed, std::move(detail)); }
}  // namespace

// One request waiting for its answer. The timer is both the timeout and the wake-up signal: set
// reply or error first, then call finish, which cancels the wait. If neither is set after the
// wait, the time ran out.
struct Pending {
  explicit Pending(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<HelperReply> reply;
  std::optional<NetError> error;
  void finish() { timer.cancel(); }
};

// Each coroutine holds a shared_ptr to the Core, so it outlives the TunnelHelper until the reads
// and writes have ended. Members are used on the strand, except alive, which is atomic so that it
// can be read from elsewhere.
struct TunnelHelper::Core : std::enable_shared_from_this<TunnelHelper::Core> {
  Core(asio::any_io_executor s, tools::Child c, std::chrono::milliseconds timeout)
      : strand(s), child(c), request_timeout(timeout), in(s, c.stdin_fd), out(s, c.stdout_fd), err(s, c.stderr_fd) {
    // The descriptors own the pipe ends now.
    child.stdin_fd = child.stdout_fd = child.stderr_fd = -1;
  }

  asio::any_io_executor strand;
  tools::Child child;
  std::chrono::milliseconds request_timeout;
  asio::posix::stream_descriptor in, out, err;
  std::atomic<bool> alive{true};
  std::atomic<std::uint64_t> next_id{1};
  DataChannelTarget target;
  std::map<std::uint64_t, std::shared_ptr<Pending>> replies;
  // The id travels with the line so that a failed write can be charged to the request that queued
  // it.
  std::deque<std::pair<std::uint64_t, std::string>> to_write;
  bool writing = false;
  bool killed = false;

  // Closing the pipes makes pending reads and writes end with an error. read_stdout then reaches
  // end_of_output, which fails the requests still waiting, and the coroutines let go of the Core.
  // The flag lets kill be called again without reaping twice.
  void kill() {
    if (killed) return;
    killed = true;
    error_code ignored;
    in.close(ignored);
    out.close(ignored);
    err.close(ignored);
    tools::kill_and_reap(child);
  }

  // alive is cleared first so that new requests are refused. The table is moved aside so that it
  // is already empty when the waiters wake.
  void end_of_output() {
    alive = false;
    auto waiting = std::move(replies);
    replies.clear();
    for (auto& [_, p] : waiting) {
      p->error = crashed("exited");
      p->finish();
    }
  }

  // At most one instance runs at a time, guarded by writing, because two overlapping async_write
  // calls on one pipe could interleave their bytes.
  awaitable<void> write_queue() {
    auto self = shared_from_this();
    while (!to_write.empty()) {
      // The line moves into this coroutine's frame, since async_write needs the buffer to stay put
      // while other requests change the queue.
      auto [id, line] = std::move(to_write.front());
      to_write.pop_front();
      error_code ec;
      co_await asio::async_write(in, asio::buffer(line), asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (auto it = replies.find(id); it != replies.end()) {
          auto p = it->second;
          replies.erase(it);
          p->error = crashed("stdin closed");
          p->finish();
        }
      }
    }
    // Nothing suspends between finding the queue empty and this line, so on the strand no request
    // can slip in and be left unsent.
    writing = false;
  }

  // Splits a stream into lines ("\r\n" or "\n"); `on_line` returns false to stop.
  static awaitable<bool> read_lines(asio::posix::stream_descriptor& fd, const std::function<bool(std::string)>& on_line) {
    std::array<char, 8192> buf;
    std::string partial;
    for (;;) {
      error_code ec;
      std::size_t n = co_await fd.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return true;
      partial.append(buf.data(), n);
      std::size_t start = 0;
      for (;;) {
        auto nl = partial.find('\n', start);
        if (nl == std::string::npos) break;
        std::string line = partial.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = nl + 1;
        if (!on_line(std::move(line))) co_return false;
      }
      partial.erase(0, start);
    }
  }

  awaitable<void> read_stdout() {
    auto self = shared_from_this();
    co_await read_lines(out, [this](std::string line) {
      // Bytes that are not UTF-8 end the reading for good and fail the waiting requests. Lines
      // that are not JSON objects, or carry no usable id, are just skipped.
      if (!is_valid_utf8(line)) return false;
      auto parsed = parse_json(line);
      if (!parsed || !parsed->is_object()) return true;
      Json& v = *parsed;
      auto it = v.find("id");
      if (it == v.end() || !(it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))) {
        return true;
      }
      auto id = it->get<std::uint64_t>();
      auto r = replies.find(id);
      // An unknown id is normal here: the request may have timed out and removed its entry before
      // the answer came.
      if (r == replies.end()) return true;
      auto p = r->second;
      replies.erase(r);
      p->reply = HelperReply{std::move(v), std::move(line)};
      p->finish();
      return true;
    });
    end_of_output();
  }

  awaitable<void> read_stderr(std::function<void(std::string)> sink) {
    auto self = shared_from_this();
    co_await read_lines(err, [&sink](std::string line) {
      // Lines are read even when there is no sink; otherwise the pipe could fill up and block the
      // helper on its next write to stderr.
      if (sink) sink(replace_invalid_utf8(line));
      return true;
    });
  }

  // Must run on the strand. Requests may overlap, and their replies may come back in any order,
  // because each is found by its id. An "id" already in the request is overwritten.
  awaitable<std::expected<HelperReply, NetError>> request(Json request) {
    auto self = shared_from_this();
    if (!alive) co_return std::unexpected(crashed("not running"));
    std::uint64_t id = next_id++;
    request["id"] = id;
    // Keys in ascending byte order: the plain json type keeps its keys sorted.
    nlohmann::json sorted = nlohmann::json::parse(request.dump(-1, ' ', false, Json::error_handler_t::replace));
    // dump escapes newlines inside strings, so the one added here is the only one and marks the
    // end of the message.
    std::string line = sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    auto p = std::make_shared<Pending>(strand);
    // The entry is stored before the line is queued, so that a reply or a write error finds it.
    replies[id] = p;
    to_write.emplace_back(id, std::move(line));
    if (!writing) {
      writing = true;
      asio::co_spawn(strand, write_queue(), asio::detached);
    }
    // An outcome set before the wait begins has nothing to cancel, so waiting regardless would
    // last the full timeout.
    if (!p->reply && !p->error) {
      p->timer.expires_after(request_timeout);
      error_code ec;
      co_await p->timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    if (p->error) co_return std::unexpected(*p->error);
    if (!p->reply) {
      // Removing the entry makes read_stdout drop a late answer. The helper is not stopped, and
      // later requests can still be sent.
      replies.erase(id);
      co_return std::unexpected(crashed("stopped answering"));
    }
    const Json& v = p->reply->value;
    auto ok = v.find("ok");
    // Only the boolean true counts as success; a missing "ok", or a value like 1, is treated as a
    // refusal by the helper.
    if (ok != v.end() && ok->is_boolean() && ok->get<bool>()) co_return std::move(*p->reply);
    auto e = v.find("error");
    std::string detail = e != v.end() && e->is_string() ? e->get<std::string>() : "helper error";
    co_return std::unexpected(net_error(NetErrorKind::TunnelUnavailable, std::move(detail)));
  }
};

// The reading coroutines keep the Core alive by themselves, so letting go of it would not stop the
// process. The kill is posted because the pipes may only be touched on the strand, and it takes
// effect once the executor runs it.
TunnelHelper::~TunnelHelper() {
  auto core = core_;
  asio::post(core->strand, [core] { core->kill(); });
}

bool TunnelHelper::alive() const { return core_->alive.load(); }
pid_t TunnelHelper::pid() const { return core_->child.pid; }
// The reference points into the Core, so copy the target if it has to outlive the helper.
const DataChannelTarget& TunnelHelper::target() const { return core_->target; }
asio::any_io_executor TunnelHelper::strand() const { return core_->strand; }

// May be awaited from another executor: the request runs on the strand and the caller resumes on
// its own. The helper is taken by value so that the process is not killed halfway through a
// request.
awaitable<std::expected<HelperReply, NetError>> helper_request(std::shared_ptr<TunnelHelper> helper, Json request) {
  auto core = helper->core().shared_from_this();
  auto r = co_await asio::co_spawn(core->strand, core->request(std::move(request)), use_awaitable);
  co_return r;
}

namespace {

std::optional<std::uint64_t> non_negative(const Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

// Spawns the helper, starts the readers, then sends "hello" and "up" in that order. After the
// TunnelHelper exists, each early return drops its last reference, and the destructor ends the
// process.
awaitable<std::expected<std::shared_ptr<TunnelHelper>, NetError>> tunnel_helper_handshake(
    asio::any_io_executor strand, HelperLaunch launch, TunnelConfig config) {
  using Result = std::expected<std::shared_ptr<TunnelHelper>, NetError>;
  tools::SpawnOptions opts;
  opts.pipe_stdio = true;
  opts.pipe_stderr = true;
  auto child = tools::spawn_child(launch.path, {}, opts);
  if (!child) {
    co_return Result(std::unexpected(net_error(NetErrorKind::HelperMissing, launch.path + ": " + child.error())));
  }
  if (child->stdin_fd < 0 || child->stdout_fd < 0 || child->stderr_fd < 0) {
    const char* which = child->stdin_fd < 0 ? "no stdin" : child->stdout_fd < 0 ? "no stdout" : "no stderr";
    // There is no Core yet to do this, so the child has to be killed here.
    tools::kill_and_reap(*child);
    co_return Result(std::unexpected(net_error(NetErrorKind::HelperMissing, which)));
  }
  auto core = std::make_shared<TunnelHelper::Core>(strand, *child, launch.request_timeout);
  auto helper = std::make_shared<TunnelHelper>(core);
  // The readers start before the first request, as its reply could not be received without them.
  asio::co_spawn(strand, core->read_stdout(), asio::detached);
  asio::co_spawn(strand, core->read_stderr(launch.log_sink), asio::detached);
  std::string token = random_hex_token();
  register_secret(token);
  core->target = DataChannelTarget{token, 0};

  Json hello = Json::object();
  hello["op"] = "hello";
  hello["parentPid"] = static_cast<std::int64_t>(::getpid());
  hello["token"] = token;
  auto reply = co_await helper_request(helper, hello);
  if (!reply) co_return Result(std::unexpected(reply.error()));
  // A missing or negative protocol counts as 0, so a helper that does not state its version is
  // refused.
  std::uint64_t protocol = non_negative(reply->value, "protocol").value_or(0);
  if (protocol != 1) {
    co_return Result(std::unexpected(net_error(
        NetErrorKind::HelperMissing, "helper speaks protocol " + std::to_string(protocol) + ", Tovel needs 1")));
  }
  std::uint64_t port = non_negative(reply->value, "dataPort").value_or(0);
  // The handshake runs on the helper's strand, like every reader of the target.
  core->target = DataChannelTarget{token, static_cast<std::uint16_t>(port & 0xFFFF)};

  Json up = Json::object();
  up["op"] = "up";
  up["config"] = tunnel_config_json(config);
  auto upr = co_await helper_request(helper, up);
  if (!upr) co_return Result(std::unexpected(upr.error()));
  co_return Result(helper);
}

// Opens a connection to host and port through the helper: one JSON line out, one JSON line back,
// after which the same socket carries the tunnelled bytes. A single limit covers connecting,
// writing and reading the whole reply.
awaitable<std::expected<tcp::socket, NetError>> helper_data_channel(DataChannelTarget target, std::string host,
                                                                    std::uint16_t port,
                                                                    std::chrono::milliseconds limit) {
  using Result = std::expected<tcp::socket, NetError>;
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<tcp::socket>(ex);
  Deadline deadline(ex, limit, [sock] {
    error_code ignored;
    sock->close(ignored);
  });
  // To be checked after each await and before ec. When the deadline closes the socket, the pending
  // operation fails as well, and that would otherwise be reported as a crash of the helper.
  auto timed_out = [&]() -> std::optional<Result> {
    if (deadline.fired()) {
      return Result(std::unexpected(net_error(NetErrorKind::TunnelUnavailable, "no answer through the tunnel")));
    }
    return std::nullopt;
  };
  error_code ec;
  co_await sock->async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), target.port),
                               asio::redirect_error(use_awaitable, ec));
  if (auto t = timed_out()) co_return std::move(*t);
  if (ec) co_return Result(std::unexpected(crashed("data channel: " + ec.message())));
  Json req = Json::object();
  req["host"] = host;
  req["port"] = port;
  req["token"] = target.token;
  std::string line = req.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  co_await asio::async_write(*sock, asio::buffer(line), asio::redirect_error(use_awaitable, ec));
  if (auto t = timed_out()) co_return std::move(*t);
  if (ec) co_return Result(std::unexpected(crashed(ec.message())));
  std::string reply;
  for (;;) {
    char c = 0;
    // Reads one byte at a time because what follows the newline already belongs to the tunnelled
    // connection; a larger read could swallow its first bytes.
    co_await asio::async_read(*sock, asio::buffer(&c, 1), asio::redirect_error(use_awaitable, ec));
    if (auto t = timed_out()) co_return std::move(*t);
    if (ec) co_return Result(std::unexpected(crashed("data channel closed")));
    if (c == '\n') break;
    // A reply of exactly 4096 bytes plus its newline still passes; one more byte is refused, so a
    // missing newline cannot make the string grow without end.
    if (reply.size() == 4096) co_return Result(std::unexpected(crashed("oversized reply")));
    reply.push_back(c);
  }
  auto parsed = parse_json(reply);
  if (!parsed) co_return Result(std::unexpected(crashed("bad reply")));
  Json v = std::move(*parsed);
  if (v.is_object()) {
    auto ok = v.find("ok");
    if (ok != v.end() && ok->is_boolean() && ok->get<bool>()) {
      error_code ignored;
      sock->set_option(tcp::no_delay(true), ignored);
      // The socket is moved out of the shared object, so the deadline's handler no longer holds
      // the connection that the caller receives.
      co_return Result(std::move(*sock));
    }
  }
  std::string message, code;
  if (v.is_object()) {
    if (auto m = v.find("message"); m != v.end() && m->is_string()) message = m->get<std::string>();
    if (auto c = v.find("code"); c != v.end() && c->is_string()) code = c->get<std::string>();
  }
  error_code ignored;
  sock->close(ignored);
  // Known codes map to their own error kinds. An unknown or missing code, including a reply that
  // is not an object, becomes DialFailed, with an empty message if none was given.
  if (code == "notAllowed") co_return Result(std::unexpected(net_error(NetErrorKind::NotAllowed)));
  if (code == "tunnelDown") co_return Result(std::unexpected(net_error(NetErrorKind::TunnelUnavailable, message)));
  co_return Result(std::unexpected(net_error(NetErrorKind::DialFailed, message)));
}

namespace {

// Keeps its own copy of the port and token, so it does not depend on the TunnelHelper object. If
// the helper goes away, dialing fails with an error. Each dial opens a separate connection with
// the full limit.
class DataChannelDialer final : public TunnelDialer {
 public:
  DataChannelDialer(DataChannelTarget t, std::chrono::milliseconds limit) : target_(std::move(t)), limit_(limit) {}
  awaitable<std::expected<tcp::socket, NetError>> dial(std::string host, std::uint16_t port) override {
    co_return co_await helper_data_channel(target_, std::move(host), port, limit_);
  }

 private:
  DataChannelTarget target_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<TunnelDialer> make_data_channel_dialer(DataChannelTarget target, std::chrono::milliseconds limit) {
  return std::make_shared<DataChannelDialer>(std::move(target), limit);
}

}  // namespace tovel::net
