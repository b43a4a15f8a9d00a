/*
 * Creates, reports on and tears down the state of agent access. install_agent_mcp_services
 * registers one McpState per application; the stop, status and company functions fetch it through
 * mcp_state and cope with its absence. The running host, the gate cache and the company each have
 * their own mutex, held only briefly: a stop takes the host out under running_mu and does the rest
 * after releasing it.
 */
#include "agent_state.h"

#include <fstream>
#include <sstream>

#include "mcp_host/discovery.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/core/time.h"
#include "tovel/stores/store_io.h"

namespace tovel {

McpState::McpState(bool enabled_pref, unsigned dispatch_threads)
    : clock([] { return now_ms(); }), dispatch_pool(std::make_unique<boost::asio::thread_pool>(dispatch_threads)) {
  enabled.store(enabled_pref);
}

McpState::~McpState() {
  // stop keeps queued jobs from starting and join waits for those already running, so no job is
  // left using the members when they are destroyed.
  dispatch_pool->stop();
  dispatch_pool->join();
}

bool read_agent_mcp_prefs(const std::string& text) {
  auto j = parse_json_strict(text);
  if (!j || !j->is_object()) return false;
  auto it = j->find("enabled");
  if (it == j->end() || !it->is_boolean()) return false;
  return it->get<bool>();
}

bool load_agent_mcp_enabled() {
  std::ifstream in(agent_mcp_prefs_path(), std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return false;
  return read_agent_mcp_prefs(s.str());
}

void install_agent_mcp_services(App& app) {
  // A second call must not replace the state, which may already hold a running host and waiting
  // replies.
  if (app.get<McpState>()) return;
  app.manage<McpState>(std::make_shared<McpState>(load_agent_mcp_enabled()));
}

std::shared_ptr<McpState> mcp_state(App& app) { return app.get<McpState>(); }

std::optional<CloudUser> linked_cloud_user(App& app) {
  auto link = app.get<CloudLink>();
  if (!link) return std::nullopt;
  return link->signed_in_user();
}

SessionMode session_mode(App& app) {
  {
    // A studio session wins over a cloud sign-in. The lock ends with this block, before the cloud
    // link is asked.
    std::lock_guard lock(*app.state().server_session_mu);
    if (app.state().server_session->has_value()) {
      return {SessionMode::Kind::Studio, (*app.state().server_session)->server_url};
    }
  }
  if (auto user = linked_cloud_user(app)) return {SessionMode::Kind::Cloud, user->id};
  return SessionMode::signed_out();
}

bool host_is_running(McpState& st) {
  std::lock_guard lock(st.running_mu);
  return st.running.has_value();
}

void clear_gate_cache(McpState& st) {
  std::lock_guard lock(st.gate_mu);
  st.gate_cache = GateCache{};
}

namespace {

void stop_host(App& app, McpState& st, std::optional<RunningHost> host, const std::string& reason) {
  if (host) {
    host->shutdown.send();
    log_info("app_mcp", "app-mcp stopped: " + reason);
    // The port is copied because host is reset below, while the background job may run later.
    const std::uint16_t port = host->port;
    app.runtime().spawn_blocking([port] { discovery_withdraw(agent_mcp_discovery_path(), port); });
    host.reset();
  }
  clear_gate_cache(st);
}

}  // namespace

void app_mcp_stop(App& app, const std::string& reason) {
  auto st = mcp_state(app);
  if (!st) return;
  std::optional<RunningHost> host;
  {
    std::lock_guard lock(st->running_mu);
    host.swap(st->running);
  }
  stop_host(app, *st, std::move(host), reason);
}

void app_mcp_stop_port(App& app, std::uint16_t port, const std::string& reason) {
  auto st = mcp_state(app);
  if (!st) return;
  std::optional<RunningHost> host;
  {
    std::lock_guard lock(st->running_mu);
    // A mismatch leaves the gate cache alone too: a late stop for port 5001 changes nothing once a
    // host on 5002 is running.
    if (!st->running || st->running->port != port) return;
    host.swap(st->running);
  }
  stop_host(app, *st, std::move(host), reason);
}

Json agent_mcp_status(App& app) {
  auto st = mcp_state(app);
  Json j = Json::object();
  j["enabled"] = st && st->enabled.load();
  std::optional<std::uint16_t> port;
  if (st) {
    std::lock_guard lock(st->running_mu);
    if (st->running) port = st->running->port;
  }
  j["listening"] = port.has_value();
  if (port) j["port"] = *port;
  SessionMode mode = session_mode(app);
  j["signedIn"] = mode.signed_in();
  if (mode.signed_in()) j["session"] = mode.label();
  j["discoveryFile"] = discovery_file_text();
  return j;
}

std::string discovery_file_text() { return replace_invalid_utf8(agent_mcp_discovery_path().string()); }

void set_cloud_company(App& app, const std::optional<std::string>& org_id, std::optional<std::string> name,
                       std::optional<std::string> role) {
  auto st = mcp_state(app);
  if (!st) return;
  auto user = linked_cloud_user(app);
  std::optional<CloudCompany> next;
  // A missing or blank orgId, or nobody signed in, leaves next empty and so clears the company. "
  // acme " is stored as "acme", with the user id beside it to tie the choice to that account.
  if (org_id && !is_blank(*org_id) && user) {
    next = CloudCompany{user->id, std::string(trim_unicode_ws(*org_id)), std::move(name), std::move(role)};
  }
  std::lock_guard lock(st->company_mu);
  st->cloud_company = std::move(next);
}

}  // namespace tovel
