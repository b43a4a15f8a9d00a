#pragma once
// The studio network inside the application: NetHost (the managed state the
// net_* commands reach), the preference, the relay file, the network view
// and the start-up and setup-hook steps.
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "tovel/keystore/key_store.h"
#include "tovel/net/net_error.h"
#include "tovel/net/tunnel_config.h"
#include "tovel/net/tunnel_service.h"

namespace tovel {

class CommandTable;

struct NetHost {
  // Present only when the local gateway started at launch.
  std::shared_ptr<net::TunnelService> service;
  std::shared_ptr<net::TunnelKeyStore> key_store;
  std::mutex url_mu;
  std::optional<std::string> server_url;  // the team server
  std::string default_server_url;
  std::vector<std::string> allowed_ips;   // the configuration's, read at launch
  std::string relay_token;
  std::atomic<bool> restart_required{false};
  // The watcher and its platform source, kept for the life of the process.
  std::shared_ptr<net::NetWatch> watch;
  std::unique_ptr<net::ChangeSource> change_source;
  std::mutex event_mu;  // one "net-status" assembly at a time

  std::optional<std::string> team_server_url();
};

// The key store layer under the tunnel configuration: one item of the
// application's key store.
std::shared_ptr<net::TunnelKeyStore> make_tunnel_key_store(std::shared_ptr<KeyStore> store);

std::filesystem::path tunnel_prefs_path();
bool read_net_prefs();
void save_net_prefs(bool enabled);

// {LOCALAPPDATA, else the data directory}/Tovel/dcc-relay.json
std::filesystem::path dcc_relay_path();
void write_dcc_relay_file(NetHost& host);

// "socks5h://127.0.0.1:{port}" or "socks5://…"; nullopt until published.
void publish_gateway_port(std::uint16_t port);
std::optional<std::string> local_proxy_url(bool resolve_at_proxy);

Json build_net_view(NetHost& host);

// Brings the tunnel to the wanted condition (blocks the caller while the
// service's work runs on the runtime).
std::expected<void, net::NetError> tunnel_service_start(NetHost& host, bool enabled);

// The tunnel helper: "tovel-tunnel" beside the running executable, else in
// TOVEL_TUNNEL_HELPER_DIR.
std::filesystem::path resolve_helper_path();

// Start-up: relay token, stored configuration, gateway, proxy, service;
// registers NetHost. `on_proxy` receives the "socks5" form for the webview.
void start_studio_network(App& app, const std::function<void(const std::string&)>& on_proxy = {});
// The setup hook's network steps: relay file (or its removal), the
// "net-status" task, the watcher, the automatic start.
void setup_studio_network(App& app);
// A new team server from the interface's sign-in.
void net_team_server_changed(App& app, const std::string& url);

void register_net_commands(CommandTable& table);

}  // namespace tovel
