#pragma once
// "settings.json": launch at login, the team-server URL and the cloud overrides.
#include <expected>
#include <optional>
#include <string>

#include "tovel/core/engine_event.h"
#include "tovel/stores/store_io.h"

namespace tovel {

struct Settings {
  bool launchAtLogin = false;
  std::optional<std::string> serverUrl;
  std::optional<std::string> cloudUrl;
  std::optional<std::string> cloudPublishableKey;
  friend bool operator==(const Settings&, const Settings&) = default;
};

std::expected<Settings, std::string> settings_from_json(const Json& v);
Json settings_to_json(const Settings& s);

// A loaded store: the path it was read from and its value.
struct SettingsStore {
  fs::path path;
  Settings value;
};

SettingsStore load_settings(const fs::path& path);
std::expected<void, StoreError> save_settings(const SettingsStore& store);
// Writes `next` and only then makes it the held value, so that memory never
// reports settings that are not stored.
std::expected<void, StoreError> replace_settings(SettingsStore& store, Settings next);

SettingsView settings_view(const Settings& s);

}  // namespace tovel
