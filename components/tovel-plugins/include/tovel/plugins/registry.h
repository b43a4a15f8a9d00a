#pragma once
// The in-memory list of chips found on disk (installed, side-loaded and, in
// development mode, development chips), each with its manifest or the reason
// it cannot be used. Replaced whole by every reload.
#include <filesystem>
#include <functional>
#include <set>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/caps/capability.h"
#include "tovel/plugins/manifest.h"

namespace tovel::plugins {

struct InstalledPlugin {
  LoadOutcome outcome;
  std::string id;
  std::string version;
  std::filesystem::path folder;
  bool dev = false;
  bool sideload = false;

  // The manifest when it parsed (ok and incompatible chips).
  const PluginManifest* manifest() const;
  const Json* document() const;
  bool usable() const { return std::holds_alternative<LoadOk>(outcome); }
};

struct PluginFolders {
  std::filesystem::path installed;  // "plugins"
  std::filesystem::path sideload;   // "plugins-sideload"
  std::filesystem::path dev;        // "plugins-dev"
};
// The folders under the data directory as it is now.
PluginFolders default_plugin_folders();

// TOVEL_PLUGIN_DEV set, valid Unicode, not empty and not exactly "0".
bool plugin_dev_mode();
std::string plugin_ui_url(std::string_view id, std::string_view middle, std::string_view ui);

using RegistryMap = std::map<std::string, InstalledPlugin>;  // byte order of ids
void load_current_plugins(const std::filesystem::path& root, bool sideload, RegistryMap& map);
std::vector<InstalledPlugin> scan_installed_plugins(const PluginFolders& folders);

// The record the interface reads for each entry.
Json plugin_status_json(const InstalledPlugin& p);

class PluginRegistry final : public caps::GrantSource {
 public:
  explicit PluginRegistry(std::function<PluginFolders()> folders = default_plugin_folders)
      : folders_(std::move(folders)) {}

  // Scans without the lock, then swaps the list in.
  void reload();
  void replace(std::vector<InstalledPlugin> list);
  // A copy of the usable entry of that id (none for incompatible or corrupt).
  std::optional<InstalledPlugin> find_installed_plugin(std::string_view id) const;
  std::vector<McpActionDecl> plugin_mcp_actions(std::string_view id) const;
  Json list_plugin_status() const;
  std::vector<InstalledPlugin> snapshot() const;

  std::optional<std::set<std::string>> usable_plugin_grants(std::string_view plugin_id) const override;

 private:
  std::function<PluginFolders()> folders_;
  mutable std::mutex mu_;
  std::vector<InstalledPlugin> list_;
};

}  // namespace tovel::plugins
