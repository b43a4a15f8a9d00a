/*
 * Builds the plug-in registry and engine at start-up and answers the calls the engine makes back
 * into the application. Start-up registers the shared objects first and hands the application
 * pointer to the host services last, since those services look the objects up through that
 * pointer. The pointer is guarded by the host's own mutex, while the module list and the sessions
 * have theirs. Bus requests go from one chip through the registry and module checks into the
 * engine again, and events leave through the engine event channel.
 */
#include "plugins_app.h"

#include <string_view>

#include "app_config.h"
#include "module_http.h"
#include "session.h"
#include "sessions/sessions.h"
#include "tovel/caps/capability.h"
#include "tovel/caps/roots_file.h"
#include "tovel/core/log.h"
#include "tovel/plugins/package.h"
#include "tovel/stores/store_io.h"

namespace tovel {

// Comparing string_views compares the text of the two constants, so the build stops if the
// application and the engine library name different API versions.
static_assert(std::string_view(kEngineApiVersion) == plugins::kEngineApiVersion);

namespace {

// Applying a module set drops the instances of chips that are switched off.
class EngineInstanceCache final : public PluginInstanceCache {
 public:
  explicit EngineInstanceCache(std::shared_ptr<plugins::PluginEngine> engine) : engine_(std::move(engine)) {}
  void unload_inactive(const std::set<std::string>& active_ids) override { engine_->unload_inactive(active_ids); }

 private:
  // Shared with the application's state, so the engine lives at least as long as this cache.
  std::shared_ptr<plugins::PluginEngine> engine_;
};

// Takes the pointer by reference so that it is read under the lock; passed by value it would be
// read before the lock is taken. The lock is released on return, so the caller's longer work runs
// without it.
App* attached(std::mutex& mu, App* const& app) {
  std::lock_guard lock(mu);
  return app;
}

}  // namespace

void install_plugin_services(App& app) {
  // Leftovers are swept before the registry scans, so the scan doesn't meet half-finished
  // installs.
  plugins::sweep_tmp_leftovers(plugins_dir());
  plugins::sweep_tmp_leftovers(plugins_sideload_dir());
  auto registry = std::make_shared<plugins::PluginRegistry>();
  registry->reload();
  // Compiled modules are kept beside the chips, keyed by V8 version, flags
  // and module digest; a stale entry is simply compiled again.
  wasm::set_code_cache_dir(data_dir() / "plugins-cache");
  auto host = std::make_shared<AppHostServices>();
  auto engine = std::make_shared<plugins::PluginEngine>(host, plugins_data_dir());
  // The engine gets its HTTP function before it is registered, so code that obtains it from the
  // application finds it already set.
  engine->set_http_facility(&module_http_request);
  app.manage<plugins::PluginRegistry>(registry);
  app.manage<plugins::PluginEngine>(engine);
  app.manage<AppHostServices>(host);
  app.manage<PluginInstanceCache>(std::make_shared<EngineInstanceCache>(engine));
  // Must stay after the registrations: once the pointer is set, bus_request dereferences the
  // registry and the engine without a null check.
  attach_plugin_host(app);
}

void attach_plugin_host(App& app) {
  if (auto host = app.get<AppHostServices>()) host->attach(&app);
}

std::shared_ptr<plugins::PluginRegistry> plugin_registry(App& app) { return app.get<plugins::PluginRegistry>(); }
std::shared_ptr<plugins::PluginEngine> plugin_engine(App& app) { return app.get<plugins::PluginEngine>(); }

void AppHostServices::attach(App* app) {
  std::lock_guard lock(mu_);
  app_ = app;
}

// Refuses every kind, so a plug-in gets an error naming the kind and no data.
std::expected<std::string, std::string> AppHostServices::store_read(std::string_view kind) {
  return std::unexpected("store kind '" + std::string(kind) + "' is not readable by plugins");
}

std::expected<std::string, std::string> AppHostServices::llm_generate(std::string_view) {
  return std::unexpected(std::string("ai_unavailable: AI provider not configured"));
}

// The mutex is held while the event is emitted, unlike in notify. It isn't recursive, so nothing
// reached from emit_engine_event on this thread may call back into these services.
void AppHostServices::emit(std::string_view plugin_id, const Json& payload) {
  std::lock_guard lock(mu_);
  if (app_ == nullptr) return;
  emit_engine_event(*app_, ev::PluginEvent{std::string(plugin_id), payload});
}

std::expected<void, std::string> AppHostServices::notify(std::string_view plugin_id, const Json& request) {
  App* app = attached(mu_, app_);
  if (app == nullptr) return std::unexpected(std::string("engine not ready"));
  auto session = require_server_session(app->state());
  if (!session) return std::unexpected(session.error().message);
  return send_notification(*session, std::string(plugin_id), request);
}

std::vector<std::pair<std::string, std::string>> AppHostServices::roots(std::string_view plugin_id) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& b : caps::read_root_bindings(plugin_id)) out.emplace_back(std::move(b.alias), std::move(b.path));
  return out;
}

// Runs the target chip's method and hands its answer to the requester. The target must be
// installed, enabled and declare the method in its manifest, checked in that order, so the error
// names the first condition that fails. The caller's id is not used.
std::expected<Json, std::string> AppHostServices::bus_request(std::string_view, std::string_view target,
                                                              std::string_view method, const Json& payload) {
  App* app = attached(mu_, app_);
  if (app == nullptr) return std::unexpected(std::string("engine not ready"));
  std::string t(target);
  auto entry = plugin_registry(*app)->find_installed_plugin(t);
  if (!entry) return std::unexpected("bus target '" + t + "' is not installed / not compatible");
  {
    // The lock covers only this check. It has to be released before the engine runs the target,
    // whose code may make a bus request of its own and need the same mutex.
    std::lock_guard lock(app->core().modules_mu);
    if (!module_is_active(app->core().modules.value.modules, t)) {
      return std::unexpected("bus target '" + t + "' is not enabled");
    }
  }
  if (!entry->manifest() || !plugins::plugin_serves(*entry->manifest(), method)) {
    return std::unexpected("bus target '" + t + "' does not serve '" + std::string(method) + "'");
  }
  // A payload that can't be serialised is sent as "null" and doesn't fail the request. An answer
  // that isn't strict JSON likewise reaches the requester as null.
  auto input = to_compact(payload);
  // Runs on this thread, the thread of the requesting chip's own call.
  auto out = plugin_engine(*app)->call(*entry, method, input ? *input : std::string("null"));
  if (!out) return std::unexpected(plugins::to_text(out.error()));
  auto parsed = parse_json_strict(*out);
  return parsed ? *parsed : Json(nullptr);
}

void AppHostServices::bus_publish(std::string_view recipient, const caps::BusMessage& message) {
  std::lock_guard lock(mu_);
  if (app_ == nullptr) return;
  publish_to_ui(*app_, recipient, message);
}

void publish_to_ui(App& app, std::string_view recipient, const caps::BusMessage& message) {
  Json payload = Json::object();
  // The wrapper key sets a bus message apart from the payloads that emit sends through the same
  // kind of event.
  payload["__tovelBus"] = caps::to_json(message);
  emit_engine_event(app, ev::PluginEvent{std::string(recipient), std::move(payload)});
}

bool declares_company_storage(App& app, const std::string& plugin) {
  auto entry = plugin_registry(app)->find_installed_plugin(plugin);
  // The manifest and both of its inner sections can be absent; a gap at any level answers false,
  // as does a chip that isn't installed.
  const auto* m = entry ? entry->manifest() : nullptr;
  return m != nullptr && m->capabilities && m->capabilities->storage && m->capabilities->storage->server == "company";
}

std::expected<ServerSession, ApiError> server_session_for_cap(App& app, const std::string& plugin, const char* cap) {
  auto registry = plugin_registry(app);
  // The grant is checked before any session is looked at, so a chip without it gets the capability
  // error whether or not anyone is signed in.
  if (auto g = caps::check_capability(*registry, plugin, cap); !g) return std::unexpected(g.error());
  AppState& st = app.state();
  {
    std::lock_guard lock(*st.server_session_mu);
    // Returns a copy made under the lock, so later changes to the shared session don't affect the
    // caller. This lock is released before the storage session's is taken; the two are never held
    // together.
    if (st.server_session->has_value()) return **st.server_session;
  }
  if (declares_company_storage(app, plugin)) {
    std::lock_guard lock(*st.storage_session_mu);
    if (st.storage_session->has_value()) return **st.storage_session;
  }
  return std::unexpected(team_server_not_signed_in());
}

}  // namespace tovel
