// Agent access requests: the input is the body of an authorised POST "/mcp"
// and goes through what the listener runs for it, the request reader and
// the dispatch, against an application signed in to a studio server whose
// confirmation of the session is still fresh (the server itself is a closed
// loopback port, so nothing leaves the machine).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "agent_mcp/agent_state.h"
#include "agent_mcp/rpc_methods.h"
#include "app.h"
#include "app_fuzz_support.h"
#include "runtime.h"
#include "tovel/core/log.h"

namespace {

using namespace tovel;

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
    app->manage<McpState>(st);
    st->gate_cache = GateCache{session_mode(*app), McpCaller{"ada", "Ada", std::nullopt, std::nullopt, false},
                               st->clock()};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Kept for the whole run: ending the application at exit would race the
  // fuzzer's own exit.
  static Host* host = new Host;
  auto request = mcp_read_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  (void)mcp_dispatch(*host->app, *host->st, *request);
  return 0;
}
