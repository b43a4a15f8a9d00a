#pragma once
// The plug-in engine inside the application: the registry and the engine as
// state objects, the host services through which chips reach the
// application, and the commands of the engine.
#include <memory>
#include <mutex>

#include "app.h"
#include "handler.h"
#include "tovel/plugins/engine.h"
#include "tovel/plugins/registry.h"

namespace tovel {

// Start-up: sweeps leftovers of interrupted installs from "plugins" and
// "plugins-sideload", scans the installed chips, creates the engine with the
// application's host services and registers the registry, the engine and the
// engine's instance cache with the application.
void install_plugin_services(App& app);

// Gives the host services the application handle; until then notifications
// and bus requests answer "engine not ready" and events are dropped.
// install_plugin_services calls it last.
void attach_plugin_host(App& app);

std::shared_ptr<plugins::PluginRegistry> plugin_registry(App& app);
std::shared_ptr<plugins::PluginEngine> plugin_engine(App& app);

// The gate for services that work against the studio's team server: the
// chip's grant of `cap`, then the team-server session, or for a chip whose
// storage server is "company" the storage session while no team-server
// session is set; else "not signed in to a team server".
std::expected<ServerSession, ApiError> server_session_for_cap(App& app, const std::string& plugin, const char* cap);
// Whether the installed chip's manifest keeps its storage on the server "company".
bool declares_company_storage(App& app, const std::string& plugin);

void register_plugins_commands(CommandTable& t);

// The application's side of the engine's callbacks.
class AppHostServices final : public plugins::HostServices {
 public:
  std::expected<std::string, std::string> store_read(std::string_view kind) override;
  std::expected<std::string, std::string> llm_generate(std::string_view request) override;
  void emit(std::string_view plugin_id, const Json& payload) override;
  std::expected<void, std::string> notify(std::string_view plugin_id, const Json& request) override;
  std::vector<std::pair<std::string, std::string>> roots(std::string_view plugin_id) override;
  std::expected<Json, std::string> bus_request(std::string_view caller, std::string_view target,
                                               std::string_view method, const Json& payload) override;
  void bus_publish(std::string_view recipient, const caps::BusMessage& message) override;

  void attach(App* app);

 private:
  std::mutex mu_;
  App* app_ = nullptr;  // the application handle, once start-up has finished
};

// Emits a bus message to the recipient's web part as a pluginEvent.
void publish_to_ui(App& app, std::string_view recipient, const caps::BusMessage& message);

}  // namespace tovel
