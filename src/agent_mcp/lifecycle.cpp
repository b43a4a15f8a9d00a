/*
 * Brings the host up and down as the agent switch and the signed-in account change. A start hops
 * between threads: app_mcp_start binds the socket on the runtime, discovery_task checks the
 * session and publishes the entry on the blocking pool, and a last runtime task records the
 * running host and hands the socket to mcp_listener. The state's starting flag admits one start at
 * a time, and running_mu guards the record of the host. Because the account can change during the
 * wait, the last task compares it again before serving.
 */
#include "lifecycle.h"

#include <fcntl.h>
#include <unistd.h>


#include "app_config.h"
#include "mcp_endpoint.h"
#include "mcp_host/discovery.h"
#include "session_gate.h"
#include "tovel/core/ids.h"
#include "tovel/core/log.h"
#include "tovel/core/time.h"
#include "tovel/stores/store_io.h"

namespace tovel {

namespace {

std::string strip_hyphens(std::string s) {
  std::erase(s, '-');
  return s;
}

}  // namespace

// A UUID's text has 36 characters, 4 of them hyphens, so each half gives 32 digits.
std::string new_mcp_token() { return strip_hyphens(new_uuid()) + strip_hyphens(new_uuid()); }

// A first filter that spares a pointless bind. The answers can be out of date by the time the task
// runs, so app_mcp_start looks for a running host again and discovery_task checks the sign-in
// again.
void start_app_mcp(App& app) {
  auto st = mcp_state(app);
  if (!st || !st->enabled.load()) return;
  if (host_is_running(*st)) return;
  if (!session_mode(app).signed_in()) return;
  App* a = &app;
  app.runtime().spawn([a] { app_mcp_start(*a); });
}

// Publishes after the gate has confirmed the session, so a refused or offline start leaves no
// entry behind. The mode it returns is the one written to the entry; app_mcp_start compares it
// with the current one before serving.
std::expected<SessionMode, std::string> discovery_task(App& app, std::uint16_t port, const std::string& token) {
  GateOutcome outcome = mcp_session_gate(app);
  if (std::holds_alternative<gate::NotSignedIn>(outcome)) return std::unexpected(std::string("signed out during start"));
  if (auto* r = std::get_if<gate::Refused>(&outcome)) return std::unexpected("session refused: " + r->message);
  if (auto* o = std::get_if<gate::Offline>(&outcome)) return std::unexpected("server unreachable: " + o->message);
  const McpCaller& caller = std::get<gate::Confirmed>(outcome).caller;
  // Read after the gate, which may have waited on the server while the user signed out.
  SessionMode mode = session_mode(app);
  if (!mode.signed_in()) return std::unexpected(std::string("signed out during start"));
  DiscoveryEntry e;
  e.pid = static_cast<std::uint32_t>(::getpid());
  e.buildType = "release";
  e.appVersion = app_version();
  e.port = port;
  e.token = token;
  e.loggedInUser = DiscoveryUser{caller.username, caller.displayName, caller.email};
  e.session = mode.label();
  if (mode.kind == SessionMode::Kind::Studio) {
    e.serverUrl = mode.text;
  } else if (auto link = app.get<CloudLink>()) {
    e.cloudUrl = link->base_url();
  } else {
    e.cloudUrl = std::string();
  }
  e.engineApi = kEngineApiVersion;
  e.startedAt = now_ms();
  if (auto p = publish_discovery_entry(agent_mcp_discovery_path(), std::move(e)); !p) return std::unexpected(p.error());
  return mode;
}

void app_mcp_start(App& app) {
  auto st = mcp_state(app);
  if (!st) return;
  bool expected = false;
  // Of several racing callers one gets past this exchange. Each way out from here on has to clear
  // the flag, or no later start could pass.
  if (!st->starting.compare_exchange_strong(expected, true)) return;
  auto fail = [st](const std::string& why) {
    log_error("app_mcp", "app-mcp start failed: " + why);
    st->starting.store(false);
  };
  // Looked up again now that the flag is held: another start may have finished since start_app_mcp
  // checked.
  if (host_is_running(*st)) {
    st->starting.store(false);
    return;
  }
  auto acceptor = bind_mcp_socket(app);
  if (!acceptor) return fail(acceptor.error());
  boost::system::error_code ec;
  // The socket was bound to port 0, so the port the system picked has to be read back for the
  // entry and the connection text.
  auto ep = acceptor->local_endpoint(ec);
  if (ec) return fail(ec.message());
  const std::uint16_t port = ep.port();
  std::string token = new_mcp_token();
  // Registered as soon as it exists, before a later step could log it.
  register_secret(token);

  // The gate and the file run on the blocking pool; the start goes on as a
  // task of the runtime once they are done, holding no runtime thread while
  // it waits.
  auto socket = std::make_shared<boost::asio::ip::tcp::acceptor>(std::move(*acceptor));
  App* a = &app;
  // The acceptor can't be copied, so both tasks share it through the pointer. It stays open while
  // the gate waits, and when the start fails it closes with the last closure that holds it.
  app.runtime().spawn_blocking([a, st, socket, port, token, fail] {
    std::expected<SessionMode, std::string> mode;
    // An exception becomes an error value here, so that it reaches fail below and the starting
    // flag is cleared.
    try {
      mode = discovery_task(*a, port, token);
    } catch (const std::exception& e) {
      mode = std::unexpected(std::string("discovery task: ") + e.what());
    } catch (...) {
      mode = std::unexpected(std::string("discovery task: unknown failure"));
    }
    a->runtime().spawn([a, st, socket, port, token, fail, mode] {
      if (!mode) return fail(mode.error());
      // Switched off, signed out or signed in as someone else while the
      // start waited for the server: the stop found no host to stop, so this
      // start must not leave one running. A start for the current account
      // follows when one is wanted.
      if (!st->enabled.load() || !session_mode(*a).same_account(*mode)) {
        a->runtime().spawn_blocking([port] { discovery_withdraw(agent_mcp_discovery_path(), port); });
        // Cleared before the new request, because app_mcp_start gives up while the flag is set.
        // When access is off or nobody is signed in, start_app_mcp does nothing.
        st->starting.store(false);
        start_app_mcp(*a);
        return;
      }
      ShutdownSender sender;
      auto receiver = sender.receiver();
      {
        std::lock_guard lock(st->running_mu);
        if (st->running) {
          st->starting.store(false);
          return;
        }
        // Recorded before the listener serves, since a session answers 404 to requests while no
        // host is on record.
        st->running = RunningHost{*mode, token, std::move(sender), port};
      }
      mcp_listener(*a, std::move(*socket), token, receiver);
      log_info("app_mcp", "app-mcp listening on 127.0.0.1:" + std::to_string(port));
      st->starting.store(false);
    });
  });
}

// Drops what was remembered about the old session first, then stops a host that belongs to another
// account, then asks for a start. If the account is unchanged, the running host stays and
// start_app_mcp returns early.
void mcp_on_session_change(App& app) {
  auto st = mcp_state(app);
  if (!st) return;
  SessionMode mode = session_mode(app);
  clear_gate_cache(*st);
  {
    // Looked up before company_mu is taken, so the lock is not held during the lookup. The chosen
    // company survives only while the same cloud user is signed in.
    auto user = linked_cloud_user(app);
    std::lock_guard lock(st->company_mu);
    if (st->cloud_company && (!user || st->cloud_company->userId != user->id)) st->cloud_company.reset();
  }
  // The mode is copied out so that the comparison and the stop below run without running_mu.
  std::optional<SessionMode> running;
  {
    std::lock_guard lock(st->running_mu);
    if (st->running) running = st->running->mode;
  }
  if (!mode.signed_in()) {
    app_mcp_stop(app, "signed out");
    return;
  }
  if (running && !running->same_account(mode)) app_mcp_stop(app, "signed-in account changed");
  start_app_mcp(app);
}

// The flag in memory changes first and requests read it on arrival, so the switch works at once. A
// failure to save the preference is logged and does not undo it for this run.
Json agent_mcp_set_enabled(App& app, bool enabled) {
  auto st = mcp_state(app);
  if (st) st->enabled.store(enabled);
  fs::path prefs = agent_mcp_prefs_path();
  std::error_code ec;
  fs::create_directories(prefs.parent_path(), ec);
  Json j = Json::object();
  j["enabled"] = enabled;
  std::string text = j.dump(2);
  int fd = ::open(prefs.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool ok = fd >= 0;
  // Saved at once, because later calls may overwrite errno.
  int err = errno;
  if (ok) {
    ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    err = errno;
    ::close(fd);
  }
  if (!ok) log_warn("app_mcp", "persist agent-mcp pref: " + os_error_text(std::error_code(err, std::system_category())));
  if (enabled) {
    start_app_mcp(app);
  } else {
    app_mcp_stop(app, "disabled from Settings");
  }
  return agent_mcp_status(app);
}

std::expected<std::string, ApiError> agent_mcp_connection_json(App& app) {
  auto st = mcp_state(app);
  std::optional<std::pair<std::uint16_t, std::string>> host;
  if (st) {
    std::lock_guard lock(st->running_mu);
    if (st->running) host.emplace(st->running->port, st->running->token);
  }
  if (!host) {
    return std::unexpected(ApiError{ApiErrorCode::InvalidArgument,
                                    "App MCP is not listening - enable Agent Access and sign in first", false});
  }
  Json server = Json::object();
  Json headers = Json::object();
  headers["Authorization"] = "Bearer " + host->second;
  server["headers"] = std::move(headers);
  server["type"] = "http";
  server["url"] = "http://127.0.0.1:" + std::to_string(host->first) + "/mcp";
  Json servers = Json::object();
  servers["tovel"] = std::move(server);
  Json root = Json::object();
  root["mcpServers"] = std::move(servers);
  auto text = to_pretty(root);
  if (!text) return std::unexpected(ApiError{ApiErrorCode::Internal, "encode: " + text.error(), false});
  return *text;
}

}  // namespace tovel
