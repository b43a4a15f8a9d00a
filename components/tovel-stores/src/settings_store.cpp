/*
 * Converts Settings to and from JSON and keeps a loaded copy together with its file path in a
 * SettingsStore. Loading falls back to default settings, and writing goes through
 * write_json_store, so the file is replaced whole.
 */
#include "tovel/stores/settings_store.h"

#include "tovel/stores/record_reader.h"

namespace tovel {

std::expected<Settings, std::string> settings_from_json(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "Settings"));
  Settings s;
  TOVEL_TRY(launch, r.bool_or("launchAtLogin", false));
  TOVEL_TRY(server, r.opt_string("serverUrl"));
  TOVEL_TRY(cloud, r.opt_string("cloudUrl"));
  TOVEL_TRY(key, r.opt_string("cloudPublishableKey"));
  s.launchAtLogin = launch;
  s.serverUrl = std::move(server);
  s.cloudUrl = std::move(cloud);
  s.cloudPublishableKey = std::move(key);
  return s;
}

Json settings_to_json(const Settings& s) {
  Json j = Json::object();
  j["launchAtLogin"] = s.launchAtLogin;
  // Unset options are left out rather than written as null; opt_string reads an absent key back as
  // unset, so a round trip keeps them.
  if (s.serverUrl) j["serverUrl"] = *s.serverUrl;
  if (s.cloudUrl) j["cloudUrl"] = *s.cloudUrl;
  if (s.cloudPublishableKey) j["cloudPublishableKey"] = *s.cloudPublishableKey;
  return j;
}

SettingsStore load_settings(const fs::path& path) {
  auto v = load_json_store<Settings>(path, settings_from_json);
  return SettingsStore{path, v.value_or(Settings{})};
}

std::expected<void, StoreError> save_settings(const SettingsStore& store) {
  return write_json_store(store.path, settings_to_json(store.value));
}

std::expected<void, StoreError> replace_settings(SettingsStore& store, Settings next) {
  // Disk first, memory second: if the write fails, store.value still holds the old settings and
  // the caller gets the error.
  if (auto r = write_json_store(store.path, settings_to_json(next)); !r) return r;
  store.value = std::move(next);
  return {};
}

SettingsView settings_view(const Settings& s) { return SettingsView{s.launchAtLogin, s.serverUrl}; }

}  // namespace tovel
