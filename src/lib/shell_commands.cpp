/*
 * Registers the application-wide commands for settings, modules, device profile and the main
 * window. Bodies that read AppCore copy what they need under that part's mutex and build the JSON
 * after releasing it. Changes to settings and modules are left to apply_settings and
 * replace_active_modules, whose resulting view becomes the answer.
 */
#include "shell_commands.h"

#include "app_config.h"
#include "cloud/config.h"
#include "shell/shell_services.h"
#include "startup.h"

namespace tovel {

// Takes settings_mu itself. get_snapshot does not use this or current_modules_state, because it
// has to hold both locks at once.
SettingsView current_settings(AppCore& core) {
  std::lock_guard lock(core.settings_mu);
  return settings_view(core.settings.value);
}

ModulesState current_modules_state(AppCore& core) {
  std::lock_guard lock(core.modules_mu);
  return modules_state_view(core.modules.value);
}

void register_shell_commands(CommandTable& t) {
  t.add("engine_api_version", CommandKind::Handler, [](Call&) -> Reply { return Json(kEngineApiVersion); });

  // The cloud named here is the one every cloud command of this process
  // talks to (the settings' pair where it is valid), so the page's own
  // requests to the cloud, such as public downloads, reach the same one.
  t.add("get_host_config", CommandKind::Handler, [](Call& call) -> Reply {
    AppConfig config = app_config();
    CloudConfig cloud = cloud_config(call.app());
    // Only this local copy of the configuration is changed; the pair from cloud_config replaces
    // its URL and key in the answer.
    config.cloudUrl = std::move(cloud.url);
    config.cloudPublishableKey = std::move(cloud.key);
    Json j = Json::object();
    j["appConfig"] = to_json(config);
    return j;
  });

  t.add("get_snapshot", CommandKind::Handler, [](Call& call) -> Reply {
    AppCore& core = call.app().core();
    SettingsView settings;
    ModulesState modules;
    {
      // Settings before modules, always.
      std::lock_guard s(core.settings_mu);
      settings = settings_view(core.settings.value);
      // settings_mu is still held here, so the settings just copied cannot change before the
      // modules are read, and both halves of the snapshot describe one moment. Code that needs
      // both locks must take them in this order, or two threads could wait on each other for good.
      std::lock_guard m(core.modules_mu);
      modules = modules_state_view(core.modules.value);
    }
    Json j = Json::object();
    j["apiVersion"] = kEngineApiVersion;
    j["settings"] = to_json(settings);
    j["modules"] = to_json(modules);
    return j;
  });

  t.add("get_settings", CommandKind::Sync, [](Call& call) -> Reply { return to_json(current_settings(call.app().core())); });

  t.add("get_modules_state", CommandKind::Sync,
        [](Call& call) -> Reply { return to_json(current_modules_state(call.app().core())); });

  t.add("get_device_profile", CommandKind::Handler, [](Call& call) -> Reply {
    AppCore& core = call.app().core();
    std::optional<DeviceProfile> copy;
    {
      std::lock_guard lock(core.device_profile_mu);
      copy = core.device_profile.profile;
    }
    // No stored profile is a normal state, answered with null and not with an error.
    if (!copy) return Json(nullptr);
    return device_profile_json(*copy);
  });

  t.add("update_settings", CommandKind::Handler, [](Call& call) -> Reply {
    // arg_with refuses a missing key or a wrong shape itself; the reader given here supplies only
    // the reason placed in the "invalid args" text.
    auto patch = call.arg_with<SettingsPatch>("settings", settings_patch_from_json);
    if (!patch) return std::unexpected(patch.error());
    auto view = apply_settings(call.app(), *patch);
    // The two errors differ in type: patch.error() is already a Rejection and is passed on as it
    // is, while this one has to be wrapped by reject.
    if (!view) return reject(view.error());
    return to_json(*view);
  });

  t.add("set_active_modules", CommandKind::Handler, [](Call& call) -> Reply {
    auto set = call.arg_with<ActiveModuleSet>("set", active_module_set_from_json);
    if (!set) return std::unexpected(set.error());
    // The set is replaced as a whole and not merged, so the caller sends every module that is to
    // stay active.
    auto state = replace_active_modules(call.app(), std::move(*set));
    if (!state) return reject(state.error());
    return to_json(*state);
  });

  t.add("hub_open_surface", CommandKind::Sync, [](Call& call) -> Reply {
    auto surface = call.arg<std::string>("surface");
    if (!surface) return std::unexpected(surface.error());
    // Without a ShellHost the focus step is skipped, but the event is still emitted and the call
    // succeeds.
    if (auto host = call.app().get<ShellHost>()) host->focus_main_window();
    emit_engine_event(call.app(), ev::OpenSurface{*surface});
    return Json(nullptr);
  });

  t.add("net_restart", CommandKind::Sync, [](Call& call) -> Reply {
    auto host = call.app().get<ShellHost>();
    // Restarting depends on the window host, so a program without one refuses the call and keeps
    // running.
    if (!host) return reject(command_error(ApiErrorCode::InvalidState, "restart needs the desktop program; this one has no windows"));
    // The program starts anew; this call is never answered.
    host->restart();
    return Json(nullptr);
  });

  t.add("refresh_device_profile", CommandKind::Sync, [](Call& call) -> Reply {
    // Being a Sync command, this keeps the calling thread until the capture and the save are both
    // done. A failed save refuses the call even though the capture itself gave a profile.
    auto p = capture_and_store_device_profile(call.app().core());
    if (!p) return reject(command_error(ApiErrorCode::Internal, to_text(p.error())));
    return device_profile_json(*p);
  });
}

}  // namespace tovel
