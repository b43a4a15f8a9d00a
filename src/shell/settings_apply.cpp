/*
 * Turns a settings patch into stored settings, then brings the operating system and the interface
 * into line with them. The JSON reader builds a SettingsPatch, apply_settings merges it into the
 * held settings under settings_mu, and after the lock is released come the launch-at-login sync
 * and the change event. The main-thread variant queues that same work and passes the outcome on as
 * JSON.
 */
#include "tovel/core/log.h"
#include "tovel/stores/record_reader.h"
#include "shell_services.h"

namespace tovel {

std::expected<SettingsPatch, std::string> settings_patch_from_json(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "Settings"));
  SettingsPatch p;
  // A missing key and an explicit null both leave the field unset, which apply_settings takes as
  // no change.
  if (const Json* l = r.find("launchAtLogin"); l != nullptr && !l->is_null()) {
    TOVEL_TRY(b, read_bool(*l));
    p.launchAtLogin = b;
  }
  TOVEL_TRY(url, r.opt_string("serverUrl"));
  p.serverUrl = std::move(url);
  return p;
}

std::expected<SettingsView, ApiError> apply_settings(App& app, const SettingsPatch& patch) {
  AppCore& core = app.core();
  SettingsView view;
  {
    std::lock_guard lock(core.settings_mu);
    Settings next = core.settings.value;
    if (patch.launchAtLogin) next.launchAtLogin = *patch.launchAtLogin;
    // Written first and held only once stored: after a failed write the
    // held settings are still the stored ones.
    if (auto w = replace_settings(core.settings, std::move(next)); !w) {
      return std::unexpected(command_error(ApiErrorCode::Io, to_text(w.error())));
    }
    view = settings_view(core.settings.value);
  }
  // Must stay outside the block above, because this call takes settings_mu itself.
  sync_launch_at_login(app);
  emit_engine_event(app, ev::SettingsChanged{view});
  return view;
}

void sync_launch_at_login(App& app) {
  auto facility = app.get<LaunchAtLogin>();
  if (!facility) return;
  bool wanted = false;
  {
    // The lock covers just the read of the flag, so the calls into the facility run without it.
    std::lock_guard lock(app.core().settings_mu);
    wanted = app.core().settings.value.launchAtLogin;
  }
  auto now = facility->is_enabled();
  std::expected<void, std::string> changed;
  if (!now) {
    // An unanswered question counts as "off".
    if (!wanted) return;
    changed = facility->enable();
  } else if (*now == wanted) {
    return;
  } else {
    changed = wanted ? facility->enable() : facility->disable();
  }
  if (!changed) log_warn("host", "launch-at-login sync failed: " + changed.error());
}

void apply_settings_on_main_thread(App& app, SettingsPatch patch,
                                   std::function<void(std::expected<Json, ApiError>)> reply) {
  // The queued job keeps a bare pointer, so the App must still exist when the job runs.
  App* a = &app;
  app.main_thread().post([a, patch = std::move(patch), reply = std::move(reply)] {
    auto r = apply_settings(*a, patch);
    if (!r) {
      reply(std::unexpected(r.error()));
    } else {
      reply(to_json(*r));
    }
  });
}

}  // namespace tovel
