#pragma once
// The shell's state objects and the operations behind its commands.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app.h"
#include "shell_host.h"
#include "tovel/core/api_error.h"

namespace tovel {

// The services whose start applying the module set has undertaken, by key
// ("knowledgeWatch", "vaultScopes"). A key stays recorded for the life of the
// process, whether or not its start succeeded.
struct ModuleHost {
  std::mutex mu;
  std::set<std::string> recorded;
};

inline constexpr const char* kKnowledgeWatchKey = "knowledgeWatch";
inline constexpr const char* kVaultScopesKey = "vaultScopes";

// Registers ModuleHost and the launch-at-login facility.
void install_shell_services(App& app);
std::shared_ptr<LaunchAtLogin> make_launch_at_login();

// The `set` argument of set_active_modules.
struct ActiveModuleSet {
  std::vector<ActiveModule> modules;
  std::string source;
  std::optional<std::uint64_t> catalogRevision;
};
std::expected<ActiveModuleSet, std::string> active_module_set_from_json(const Json& v);

// Brings the running services in line with the held module set. Never fails.
void apply_active_modules(App& app);
// Stores the set and, only when that worked, makes it the held set, applies
// it and tells the interface.
std::expected<ModulesState, ApiError> replace_active_modules(App& app, ActiveModuleSet set);

// The `settings` argument of update_settings: only launchAtLogin is applied;
// serverUrl is read and ignored (the team-server session sets it).
struct SettingsPatch {
  std::optional<bool> launchAtLogin;
  std::optional<std::string> serverUrl;
};
std::expected<SettingsPatch, std::string> settings_patch_from_json(const Json& v);

std::expected<SettingsView, ApiError> apply_settings(App& app, const SettingsPatch& patch);
// Brings the launch-at-login registration in line with the held setting.
// Never fails; a failed change is logged.
void sync_launch_at_login(App& app);
// For callers off the main thread that must apply settings there: runs
// apply_settings as a main-thread job and hands the outcome to `reply`.
void apply_settings_on_main_thread(App& app, SettingsPatch patch,
                                   std::function<void(std::expected<Json, ApiError>)> reply);

}  // namespace tovel
