/*
 * Runs the studio network inside the application. start_studio_network builds the NetHost and, if
 * a stored configuration loads, the loopback gateway and the tunnel service. setup_studio_network
 * has to follow it, since it looks that host up to write the relay file, send status events and
 * start the tunnel. Later changes arrive through the commands or net_team_server_changed and end
 * in tunnel_service_start and write_dcc_relay_file. A null host.service means that no gateway
 * runs, and the functions here test for it. The preference is read from disk at each use, so it
 * must be saved before the steps that depend on it.
 */
#include "net_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "app_config.h"
#include "key_store_access.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/http/http_client.h"
#include "tovel/stores/store_io.h"

#ifndef TOVEL_WEBKIT_EXEC_DIR
#define TOVEL_WEBKIT_EXEC_DIR ""
#endif

namespace tovel {

using net::NetError;
using net::NetErrorKind;

// Returns a copy made under the lock, because net_team_server_changed may replace the string from
// another thread.
std::optional<std::string> NetHost::team_server_url() {
  std::lock_guard lock(url_mu);
  return server_url;
}

// ------------------------------------------------------------- key store

namespace {

// Adapts the application's key store to the interface the tunnel code expects. The whole
// configuration is one text item, found by the application identifier plus "/tunnel" and the
// account "config"; changing either would orphan an item already stored.
class AppTunnelKeyStore final : public net::TunnelKeyStore {
 public:
  explicit AppTunnelKeyStore(std::shared_ptr<KeyStore> s) : store_(std::move(s)), service_(app_identifier() + "/tunnel") {}
  std::expected<void, NetError> write(std::string_view text) override {
    auto r = store_->write(service_, kAccount, text);
    if (!r) return std::unexpected(unavailable(r.error()));
    return {};
  }
  std::expected<std::optional<std::string>, NetError> read() override {
    auto r = store_->read(service_, kAccount);
    if (!r) return std::unexpected(unavailable(r.error()));
    return std::move(*r);
  }
  std::expected<void, NetError> remove() override {
    auto r = store_->remove(service_, kAccount);
    if (!r) return std::unexpected(unavailable(r.error()));
    return {};
  }

 private:
  static constexpr std::string_view kAccount = "config";
  // Whatever went wrong in the key store becomes the one kind KeyStoreUnavailable, with the
  // original text kept for the message.
  static NetError unavailable(const KeyStoreError& e) { return net::net_error(NetErrorKind::KeyStoreUnavailable, e.text); }
  std::shared_ptr<KeyStore> store_;
  std::string service_;
};

}  // namespace

std::shared_ptr<net::TunnelKeyStore> make_tunnel_key_store(std::shared_ptr<KeyStore> store) {
  return std::make_shared<AppTunnelKeyStore>(std::move(store));
}

// ------------------------------------------------------------ preference

fs::path tunnel_prefs_path() { return data_dir() / "tunnel.json"; }

// Anything but a readable object with a boolean "enabled" counts as off: a missing file, broken
// JSON, or {"enabled":1}.
bool read_net_prefs() {
  std::ifstream in(tunnel_prefs_path(), std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A second "enabled" makes the file invalid: the strict reader refuses it.
  auto j = parse_json_strict(text);
  if (!j || !j->is_object()) return false;
  auto it = j->find("enabled");
  if (it == j->end() || !it->is_boolean()) return false;
  return it->get<bool>();
}

void save_net_prefs(bool enabled) {
  (void)ensure_dir(tunnel_prefs_path().parent_path());
  std::ofstream out(tunnel_prefs_path(), std::ios::binary | std::ios::trunc);
  out << (enabled ? R"({"enabled":true})" : R"({"enabled":false})");
}

// ------------------------------------------------------------ relay file

fs::path dcc_relay_path() {
  const char* local = std::getenv("LOCALAPPDATA");
  // A value that isn't valid UTF-8 is passed over for the data directory, since the path is later
  // put into messages as text.
  fs::path base = local != nullptr && is_valid_utf8(local) ? fs::path(local) : data_dir();
  return base / "Tovel" / "dcc-relay.json";
}

namespace {

std::expected<void, std::string> write_owner_only(const fs::path& path, const std::string& text) {
  // Reads errno at the moment it is called, so it has to run before ::close, which may overwrite
  // errno. The error branches below keep that order.
  auto sys = [&](const std::string& what) {
    return std::unexpected(what + " " + path.string() + ": " + os_error_text(std::error_code(errno, std::system_category())));
  };
  if (auto d = ensure_dir(path.parent_path()); !d) {
    return std::unexpected("create " + path.parent_path().string() + ": " + os_error_text(d.error()));
  }
  // Created 0600 and narrowed before the first byte, so the token is never
  // readable by others, even in a file left by an older run.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sys("open");
  // The mode given to open counts only when the file is created; one that already exists keeps its
  // wider bits until this call.
  if (::fchmod(fd, 0600) != 0) {
    auto e = sys("chmod");
    ::close(fd);
    return e;
  }
  std::size_t done = 0;
  // write may take only part of the text. Of 200 bytes with 120 accepted, the next round starts at
  // offset 120 and offers the remaining 80.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // Interrupted by a signal before anything was written, so the same piece is tried again.
      if (errno == EINTR) continue;
      auto e = sys("write");
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that was delayed, so its result decides whether the file counts
  // as written.
  if (::close(fd) != 0) return sys("close");
  return chmod_600(path);
}

}  // namespace

// Tells other local programs how to reach the relay, and tells the gateway which token and server
// to accept for it. Without a service, a team server URL or a parsable address it returns early
// and changes nothing.
void write_dcc_relay_file(NetHost& host) {
  if (!host.service) return;
  auto url = host.team_server_url();
  if (!url) return;
  auto hp = net::parse_server_address(*url);
  if (!hp) return;
  auto& gw = host.service->gateway();
  // Set before the file appears, so a reader of the file finds the gateway already prepared for
  // the token it has read.
  gw.set_relay_target(net::RelayTarget{host.relay_token, hp->host, hp->port});
  Json j = Json::object();
  j["version"] = 1;
  j["port"] = host.service->gateway_port();
  j["token"] = host.relay_token;
  j["serverUrl"] = *url;
  j["vpnRequired"] = read_net_prefs();
  j["pid"] = static_cast<std::int64_t>(::getpid());
  const fs::path path = dcc_relay_path();
  std::expected<void, std::string> r;
  if (auto text = to_pretty(j)) {
    r = write_owner_only(path, *text);
  } else {
    r = std::unexpected(text.error());
  }
  // File and relay target go together: if the file can't be written, a partial or older one is
  // removed and the target is withdrawn.
  if (!r) {
    (void)::unlink(path.c_str());
    gw.set_relay_target(std::nullopt);
    log_warn("net", "DCC relay disabled: " + r.error());
  }
}

// ------------------------------------------------------------ proxy port

namespace {
std::atomic<std::uint32_t> g_gateway_port{0};  // 0: not published
}

void publish_gateway_port(std::uint16_t port) { g_gateway_port = port; }

std::optional<std::string> local_proxy_url(bool resolve_at_proxy) {
  std::uint32_t port = g_gateway_port.load();
  if (port == 0) return std::nullopt;
  // In curl's naming, "socks5h" leaves resolving the host name to the proxy, while "socks5" has
  // the client resolve it first.
  return std::string(resolve_at_proxy ? "socks5h" : "socks5") + "://127.0.0.1:" + std::to_string(port);
}

// ------------------------------------------------------------------ view

Json build_net_view(NetHost& host) {
  std::optional<net::TunnelConfig> cfg;
  if (host.key_store) {
    // A load error leaves `cfg` empty, so an unreadable key store looks the same in the view as no
    // configuration.
    if (auto c = net::load_tunnel_config(*host.key_store)) cfg = std::move(*c);
  }
  Json j = Json::object();
  j["configured"] = cfg.has_value();
  // "active" tells whether the gateway came up at launch, "enabled" what the preference says. The
  // two can differ, for example after the tunnel is switched off.
  j["active"] = host.service != nullptr;
  j["enabled"] = read_net_prefs();
  j["restartRequired"] = host.restart_required.load();
  j["summary"] = cfg ? net::summarize_tunnel_config(*cfg) : Json(nullptr);
  if (host.service) {
    j["status"] = net::tunnel_status_json(host.service->status().snapshot());
    j["gatewayRejected"] = host.service->gateway().rejected.load();
    std::uint32_t pid = host.service->gateway().last_rejected_pid.load();
    // Pid 0 stands for no rejected process and is shown as null.
    j["gatewayLastRejectedPid"] = pid == 0 ? Json(nullptr) : Json(pid);
  } else {
    // A default status keeps the view's set of keys the same with and without a service.
    j["status"] = net::tunnel_status_json(net::TunnelStatus{});
    j["gatewayRejected"] = 0;
    j["gatewayLastRejectedPid"] = nullptr;
  }
  return j;
}

// ----------------------------------------------------------------- start

std::expected<void, NetError> tunnel_service_start(NetHost& host, bool enabled) {
  auto svc = host.service;
  // Success, not an error: with no service there is nothing to start or stop.
  if (!svc) return {};
  if (!enabled) {
    // get() blocks until the coroutine has finished on the service's strand and rethrows what it
    // threw. Calling this function from that strand would wait forever.
    net::asio::co_spawn(svc->strand(), net::tunnel_service_stop(svc), net::asio::use_future).get();
    return {};
  }
  // Loaded anew at each start, so a configuration imported a moment ago is used without a restart.
  auto cfg = net::load_tunnel_config(*host.key_store);
  if (!cfg) return std::unexpected(cfg.error());
  std::string url = host.team_server_url().value_or(host.default_server_url);
  auto server = net::parse_server_address(url);
  if (!server) return std::unexpected(net::net_error(NetErrorKind::ConfInvalid, "bad server URL " + url));
  return net::asio::co_spawn(svc->strand(), net::tunnel_service_bring_up(svc, std::move(*cfg), std::move(*server)),
                             net::asio::use_future)
      .get();
}

fs::path resolve_helper_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // With /opt/tovel/bin/tovel running, this is /opt/tovel/bin/tovel-tunnel. If the link can't be
  // read, only the bare name is left.
  fs::path beside = ec ? fs::path("tovel-tunnel") : exe.parent_path() / "tovel-tunnel";
  if (!ec && fs::exists(beside, ec)) return beside;
  const char* dir = std::getenv("TOVEL_TUNNEL_HELPER_DIR");
  if (dir != nullptr && !is_blank(dir)) return fs::path(dir) / "tovel-tunnel";
  // Returned even though it wasn't found, so a missing helper shows up when it is started and not
  // here.
  return beside;
}

// -------------------------------------------------------------- start-up

void start_studio_network(App& app, const std::function<void(const std::string&)>& on_proxy) {
  auto host = std::make_shared<NetHost>();
  host->relay_token = net::random_hex_token();
  register_secret(host->relay_token);
  host->key_store = make_tunnel_key_store(app_key_store(app));
  host->default_server_url = app_config().defaultServerUrl;
  {
    std::lock_guard lock(app.core().settings_mu);
    // Written without url_mu, since no other thread can reach the host before app.manage below.
    host->server_url = app.core().settings.value.serverUrl;
  }
  auto cfg = net::load_tunnel_config(*host->key_store);
  if (!cfg) {
    // Having no configuration is the normal state before an import, so it isn't logged.
    if (cfg.error().kind != NetErrorKind::NotConfigured) {
      log_warn("net", "studio VPN config unreadable: " + net::describe_net_error(cfg.error()));
    }
  } else {
    // Kept so that net_team_server_changed can work out the gateway's address list again for a new
    // URL.
    host->allowed_ips = cfg->allowedIPs;
    // Gathers the steps that can fail into one result. An early return leaves host->service null,
    // and start-up goes on without the gateway.
    auto started = [&]() -> std::expected<void, std::string> {
      auto list = net::parse_address_ranges(cfg->allowedIPs, host->server_url);
      if (!list) return std::unexpected(net::describe_net_error(list.error()));
      auto acceptor = net::loopback_any_port(app.runtime().io());
      if (!acceptor) return std::unexpected(acceptor.error());
      auto [shared, port] = net::gateway_serve(std::move(*acceptor), std::move(*list),
                                               net::make_own_process_peer_check(TOVEL_WEBKIT_EXEC_DIR));
      // The port is known only once the gateway is serving. Publishing it must come before the two
      // local_proxy_url calls, whose results would otherwise be empty.
      publish_gateway_port(port);
      set_app_proxy(local_proxy_url(true));
      if (on_proxy) on_proxy(*local_proxy_url(false));
      // Created last, so a service that is present implies a listening gateway and a published
      // port.
      host->service = std::make_shared<net::TunnelService>(
          app.runtime().io(), resolve_helper_path().string(), shared, port,
          [](std::string line) { log_info("tovel-tunnel", line); });
      return {};
    }();
    if (!started) log_warn("net", "studio VPN gateway failed to start: " + started.error());
  }
  // Registered even when nothing started, because the commands need the host and its key store to
  // import a configuration.
  app.manage<NetHost>(host);
}

void setup_studio_network(App& app) {
  auto host = app.get<NetHost>();
  // A relay file left by an earlier run names a port and token that no longer apply, so it is
  // removed.
  if (!host || !host->service) {
    (void)::unlink(dcc_relay_path().c_str());
    return;
  }
  write_dcc_relay_file(*host);
  App* a = &app;
  // The host owns the service whose status holds this callback; a shared_ptr here would form a
  // cycle and keep both alive.
  std::weak_ptr<NetHost> weak = host;
  host->service->status().watch([a, weak](std::uint64_t) {
    // Building the view reads the key store and the preference file, so it is moved off the thread
    // that reports the change.
    a->runtime().spawn_blocking([a, weak] {
      auto h = weak.lock();
      if (!h) return;
      // Held across both building and sending, so notices on several threads can't deliver an
      // older view after a newer one.
      std::lock_guard lock(h->event_mu);
      try {
        a->events().emit("net-status", build_net_view(*h));
      } catch (...) {
      }
    });
  });
  // The watcher must exist before the source is opened, as the source's callback notifies it.
  host->watch = std::make_shared<net::NetWatch>(host->service);
  host->watch->start();
  auto watch = host->watch;
  auto source = net::open_rtnetlink_source(app.runtime().io(), [watch] { watch->notify(); });
  if (source) {
    host->change_source = std::move(*source);
  } else {
    log_warn("net", "network change notices unavailable: " + source.error());
    // With no source nothing would ever notify the watcher, so it is closed.
    watch->close();
  }
  if (read_net_prefs()) {
    // Starting blocks until the tunnel work is finished, so it runs on a blocking thread. The
    // captured host stays alive meanwhile.
    app.runtime().spawn_blocking([host] { (void)tunnel_service_start(*host, true); });
  }
}

void net_team_server_changed(App& app, const std::string& url) {
  if (url.empty()) return;
  auto host = app.get<NetHost>();
  if (!host) return;
  bool changed = false;
  {
    std::lock_guard lock(host->url_mu);
    // Compared and replaced under one lock, so of two simultaneous calls with the same new URL
    // only one sees a change.
    changed = host->server_url != url;
    host->server_url = url;
  }
  if (!changed || !host->service) return;
  // The address list depends on the server URL, so it is renewed before the tunnel starts again.
  // If it doesn't parse, the gateway keeps its present list.
  if (auto list = net::parse_address_ranges(host->allowed_ips, url)) {
    host->service->gateway().set_studio_addresses(std::move(*list));
  }
  write_dcc_relay_file(*host);
  if (read_net_prefs()) {
    app.runtime().spawn_blocking([host] { (void)tunnel_service_start(*host, true); });
  }
}

}  // namespace tovel
