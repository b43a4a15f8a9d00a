#pragma once
// The application handle: what every command, background thread and service
// reaches the running application through.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "runtime.h"
#include "tovel/core/engine_event.h"
#include "tovel/core/json.h"
#include "tovel/stores/device_profile.h"
#include "tovel/stores/knowledge_store.h"
#include "tovel/stores/modules_store.h"
#include "tovel/stores/settings_store.h"
#include "tovel/stores/vault_scopes.h"

namespace tovel {

// Delivers events to every open webview and native listener, and progress
// messages to the channel a call passed. Never fails for the caller.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& event, const Json& payload) = 0;
  virtual void channel_send(std::uint32_t channel_id, const Json& message) = 0;
  // The event for one webview only (by label). Sinks without webviews of
  // their own (the headless driver, tests) record it like any other.
  virtual void emit_to(const std::string& webview, const std::string& event, const Json& payload) {
    (void)webview;
    emit(event, payload);
  }
};

// Runs jobs on the main thread (windows, dialogs, applying settings).
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual void post(std::function<void()> job) = 0;
};

// Implemented by the plug-in engine and registered with App::manage: drops
// the cached instances of plug-ins whose module is not active (and their
// participation in the bus). Applying a module set calls it when present.
class PluginInstanceCache {
 public:
  virtual ~PluginInstanceCache() = default;
  virtual void unload_inactive(const std::set<std::string>& active_ids) = 0;
};

// The part of the state shared with background threads; each field behind
// its own lock. Lock order: settings before modules.
struct AppCore {
  std::mutex settings_mu;
  SettingsStore settings;
  std::mutex device_profile_mu;
  DeviceProfileStore device_profile;
  std::mutex modules_mu;
  ModulesStore modules;
  // The knowledge base: held only for store operations and their writes,
  // never while extracting text, walking folders or waiting.
  std::mutex knowledge_mu;
  KnowledgeStore knowledge;
  std::atomic<std::uint64_t> knowledge_revision{0};
  std::atomic<std::uint64_t> vault_revision{0};
  // The vault stores of every open scope, each behind its own lock.
  VaultScopes vault_scopes;
};

struct ServerSession {
  std::string server_url;
  std::string token;
};

struct AppState {
  std::shared_ptr<AppCore> core;
  std::shared_ptr<std::mutex> server_session_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<ServerSession>> server_session = std::make_shared<std::optional<ServerSession>>();
  std::shared_ptr<std::mutex> storage_session_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<ServerSession>> storage_session = std::make_shared<std::optional<ServerSession>>();
};

class App {
 public:
  App(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events, std::shared_ptr<MainThread> main_thread,
      std::shared_ptr<Runtime> runtime);

  AppState& state() { return *state_; }
  AppCore& core() { return *state_->core; }
  EventSink& events() { return *events_; }
  MainThread& main_thread() { return *main_thread_; }
  Runtime& runtime() { return *runtime_; }

  // Further state objects, one per type, registered at start-up. Registering a
  // type twice is a programming error and ends the process.
  template <class T>
  void manage(std::shared_ptr<T> object) {
    manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object)));
  }
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(get_erased(std::type_index(typeid(T))));
  }

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> object);
  std::shared_ptr<void> get_erased(std::type_index type) const;

  std::shared_ptr<AppState> state_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<MainThread> main_thread_;
  std::shared_ptr<Runtime> runtime_;
  mutable std::mutex states_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Serialises the event and hands it to every webview as "engine-event".
void emit_engine_event(App& app, const EngineEvent& event);
void emit_task_progress(App& app, const TaskProgress& task);

}  // namespace tovel
