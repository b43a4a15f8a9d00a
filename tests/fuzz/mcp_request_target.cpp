// Agent access requests through the listener itself: each input goes over a
// loopback connection to the real "/mcp" endpoint, which reads the HTTP
// request (limits, route, method, origin, bearer token), reads the body as a
// JSON-RPC request and dispatches it. An input that starts like a request
// line ("POST /mcp HTTP/1.1" ...) is sent as it is, headers and all, and may
// hold several pipelined requests; any other input is the body of an
// authorised POST "/mcp".
//
// In the project's build the dispatch reaches the application's real session
// gate (signed in to a studio server whose confirmation is still fresh; the
// server itself is a closed loopback port, so nothing leaves the machine),
// host facts and tools. The clang build links the endpoint and method files
// alone with small stand-ins for those (mcp_request_standins.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agent_mcp/agent_state.h"
#include "agent_mcp/mcp_endpoint.h"
#include "app.h"
#include "app_fuzz_support.h"
#include "runtime.h"
#include "tovel/core/log.h"

namespace {

using namespace tovel;

constexpr const char* kToken = "fuzz-token";

class NullSink : public EventSink {
 public:
  void emit(const std::string&, const Json&) override {}
  void channel_send(std::uint32_t, const Json&) override {}
};

class InlineMainThread : public MainThread {
 public:
  void post(std::function<void()> job) override { job(); }
};

struct Host {
  std::unique_ptr<App> app;
  std::shared_ptr<McpState> st;
  std::uint16_t port = 0;

  Host() {
    const auto& dir = fuzz::scratch_dir("mcp_request");
    init_logging();
    auto state = std::make_shared<AppState>();
    state->core = std::make_shared<AppCore>();
    state->core->settings.path = dir / "data" / "settings.json";
    app = std::make_unique<App>(state, std::make_shared<NullSink>(), std::make_shared<InlineMainThread>(),
                                std::make_shared<Runtime>(1, 1));
    *state->server_session = ServerSession{"http://127.0.0.1:1", "fuzz-token"};
    st = std::make_shared<McpState>(true, 1);
    st->clock = [] { return std::uint64_t{1'000'000}; };
    st->bridge_timeout = std::chrono::milliseconds(1);
    st->settings_timeout = std::chrono::milliseconds(1);
    // The listener's session re-check waits a long while, so it never runs
    // between inputs.
    st->recheck_interval = std::chrono::hours(24);
    app->manage<McpState>(st);
    st->gate_cache = GateCache{session_mode(*app), McpCaller{"ada", "Ada", std::nullopt, std::nullopt, false},
                               st->clock()};
    auto acceptor = bind_mcp_socket(*app);
    if (!acceptor) {
      std::fprintf(stderr, "mcp_request: %s\n", acceptor.error().c_str());
      std::abort();
    }
    port = acceptor->local_endpoint().port();
    RunningHost running;
    running.mode = session_mode(*app);
    running.token = kToken;
    running.port = port;
    auto shutdown = running.shutdown.receiver();
    {
      std::lock_guard lock(st->running_mu);
      st->running = std::move(running);
    }
    mcp_listener(*app, std::move(*acceptor), kToken, shutdown);
  }
};

bool starts_like_a_request(std::string_view in) {
  for (std::string_view verb : {"POST ", "GET ", "PUT ", "HEAD ", "DELETE ", "OPTIONS ", "PATCH "}) {
    if (in.starts_with(verb)) return true;
  }
  return false;
}

// Sends `bytes` on a fresh connection, ends the sending side and reads what
// comes back until the endpoint closes (or 10 s pass: a hang is a finding).
void send_and_read(std::uint16_t port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EAGAIN) {
      std::fprintf(stderr, "mcp_request: the endpoint neither answered nor closed within 10 s\n");
      std::abort();
    }
    break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Kept for the whole run: ending the application at exit would race the
  // fuzzer's own exit.
  static Host* host = new Host;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (starts_like_a_request(in)) {
    send_and_read(host->port, in);
    return 0;
  }
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kToken) +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(size) + "\r\n\r\n";
  request.append(in);
  send_and_read(host->port, request);
  return 0;
}
