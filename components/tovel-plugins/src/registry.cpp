/*
 * Scans the plug-in folders on disk, keeps the result as a list behind a mutex and answers queries
 * from it. A scan gathers entries by id from the installed, sideload and, in dev mode, dev
 * folders, and reload then swaps the new list in. Queries return copies or freshly built values,
 * so a later reload cannot invalidate them. Entries that failed to load stay in the list for the
 * status report, but the lookups by id treat them as not there.
 */
#include "tovel/plugins/registry.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tovel/core/text.h"
#include "tovel/stores/store_io.h"

namespace tovel::plugins {

namespace fs = std::filesystem;

// An incompatible plug-in has a manifest too, so a non-null result does not mean the plug-in is
// usable. The pointer leads into outcome and must not outlive this entry.
const PluginManifest* InstalledPlugin::manifest() const {
  if (auto* ok = std::get_if<LoadOk>(&outcome)) return &ok->manifest;
  if (auto* inc = std::get_if<LoadIncompatible>(&outcome)) return &inc->manifest;
  return nullptr;
}

const Json* InstalledPlugin::document() const {
  if (auto* ok = std::get_if<LoadOk>(&outcome)) return &ok->document;
  if (auto* inc = std::get_if<LoadIncompatible>(&outcome)) return &inc->document;
  return nullptr;
}

PluginFolders default_plugin_folders() { return {plugins_dir(), plugins_sideload_dir(), plugins_dev_dir()}; }

bool plugin_dev_mode() {
  const char* v = std::getenv("TOVEL_PLUGIN_DEV");
  if (v == nullptr) return false;
  std::string_view s(v);
  // Any other text switches dev mode on, even "false".
  return !s.empty() && s != "0" && is_valid_utf8(s);
}

std::string plugin_ui_url(std::string_view id, std::string_view middle, std::string_view ui) {
  return "tovel-plugin://localhost/" + std::string(id) + "/" + std::string(middle) + "/" + std::string(ui);
}

namespace {

bool is_real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  // is_directory follows links, so the second test is what leaves out a link to a directory.
  return e.is_directory(ec) && !e.is_symlink(ec);
}

// Prefers the folder named by the "current" file and falls back to the highest version among the
// subfolders. Gives nothing when neither yields a folder.
std::optional<fs::path> choose_version_folder(const fs::path& chip) {
  std::ifstream in(chip / "current", std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::string t(trim_unicode_ws(text));
    if (!t.empty()) {
      // The file may hold a bare folder name or a JSON object: 1.2.0 and {"version": "1.2.0"} pick
      // the same folder. JSON of another shape is tried as a name just as it stands.
      std::string name = t;
      auto j = parse_json_strict(t);
      if (j && j->is_object() && j->contains("version") && (*j)["version"].is_string()) {
        name = (*j)["version"].get<std::string>();
      }
      std::error_code ec;
      // The name has to be a direct child of the chip folder. One that is not, or that names no
      // existing directory, is no error: the scan below decides instead.
      if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
          fs::is_directory(chip / name, ec)) {
        return chip / name;
      }
    }
  }
  std::optional<std::pair<Version, fs::path>> best;
  std::error_code ec;
  fs::directory_iterator it(chip, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_real_dir(*it)) continue;
    auto v = parse_version(it->path().filename().string());
    // Folders compare as parsed versions, not as text, and names that do not parse are skipped.
    if (v && (!best || *v > best->first)) best = std::make_pair(*v, it->path());
  }
  if (!best) return std::nullopt;
  return best->second;
}

// The entry for a chip folder. Its id is the folder's name as text; a name
// that is not UTF-8 is listed under its lossy text as a corrupt entry (no
// manifest id can equal bytes that are not text), so one odd folder never
// keeps the status list from being written.
InstalledPlugin load_entry(const fs::path& folder, const std::string& name, std::string version, bool dev,
                           bool sideload) {
  LoadOutcome outcome = load_plugin_dir(folder, name);
  std::string id = replace_invalid_utf8(name);
  // A difference means the name was not valid UTF-8. An entry that is already corrupt keeps its
  // own reason; one that loaded gets the general one.
  if (id != name) {
    auto* corrupt = std::get_if<LoadCorrupt>(&outcome);
    outcome = LoadCorrupt{replace_invalid_utf8(corrupt != nullptr ? corrupt->reason
                                                                  : "manifest id does not match its folder name")};
  }
  return InstalledPlugin{std::move(outcome), std::move(id), replace_invalid_utf8(version), folder, dev, sideload};
}

}  // namespace

void load_current_plugins(const fs::path& root, bool sideload, RegistryMap& map) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A root that does not exist or cannot be opened adds no entries and is not reported.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!is_real_dir(*it)) continue;
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    auto folder = choose_version_folder(it->path());
    // A chip folder without a version to choose is left out entirely, not listed as corrupt.
    if (!folder) continue;
    InstalledPlugin p = load_entry(*folder, name, folder->filename().string(), false, sideload);
    std::string id = p.id;
    map.insert_or_assign(std::move(id), std::move(p));
  }
}

// The order of the passes sets the precedence: for the same id, sideload replaces installed and
// dev replaces both. This holds even when the replacing entry is corrupt and the earlier one was
// usable.
std::vector<InstalledPlugin> scan_installed_plugins(const PluginFolders& folders) {
  bool dev = plugin_dev_mode();
  RegistryMap map;
  load_current_plugins(folders.installed, false, map);
  load_current_plugins(folders.sideload, true, map);
  if (dev) {
    std::error_code ec;
    fs::directory_iterator it(folders.dev, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!is_real_dir(*it)) continue;
      std::string name = it->path().filename().string();
      if (name.empty() || name.front() == '.') continue;
      std::error_code mec;
      // A dev plug-in lies directly in its named folder, with no version level. Without a manifest
      // file it is skipped, not listed as corrupt.
      if (!fs::is_regular_file(it->path() / "manifest.json", mec)) continue;
      InstalledPlugin p = load_entry(it->path(), name, "dev", true, false);
      // "dev" stays as the version only when no manifest could be read.
      if (const PluginManifest* m = p.manifest()) p.version = m->version;
      std::string id = p.id;
      map.insert_or_assign(std::move(id), std::move(p));
    }
  }
  std::vector<InstalledPlugin> out;
  out.reserve(map.size());
  for (auto& [_, p] : map) out.push_back(std::move(p));
  return out;
}

Json plugin_status_json(const InstalledPlugin& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["version"] = p.version;
  std::optional<std::string> reason;
  if (auto* inc = std::get_if<LoadIncompatible>(&p.outcome)) reason = inc->reason;
  if (auto* cor = std::get_if<LoadCorrupt>(&p.outcome)) reason = cor->reason;
  j["status"] = p.usable() ? "ok" : (std::holds_alternative<LoadIncompatible>(p.outcome) ? "incompatible" : "corrupt");
  if (reason) j["reason"] = *reason;
  // An entry carries either a reason or the URL and manifest, not both, although an incompatible
  // plug-in does have a manifest.
  if (!reason) {
    const PluginManifest* m = p.manifest();
    if (m) {
      // For version 1.0 the middle part is "1.0" when installed, "__side__/1.0" when sideloaded
      // and "__dev__" in dev, where the version plays no part.
      std::string middle = p.dev ? "__dev__" : p.sideload ? "__side__/" + p.version : p.version;
      j["uiUrl"] = plugin_ui_url(p.id, middle, m->entry.ui);
    }
    if (const Json* doc = p.document()) j["manifest"] = *doc;
  }
  j["sideload"] = p.sideload;
  return j;
}

// The scan finishes before replace takes the lock, so queries do not wait for the disk. The
// folders are asked for anew on each reload.
void PluginRegistry::reload() { replace(scan_installed_plugins(folders_())); }

void PluginRegistry::replace(std::vector<InstalledPlugin> list) {
  std::vector<InstalledPlugin> old;
  {
    std::lock_guard lock(mu_);
    old.swap(list_);
    list_ = std::move(list);
  }
  // `old` is freed after the lock is released.
}

std::optional<InstalledPlugin> PluginRegistry::find_installed_plugin(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& p : list_) {
    // An unusable match ends the search and looks to the caller like an unknown id.
    if (p.id == id) return p.usable() ? std::optional<InstalledPlugin>(p) : std::nullopt;
  }
  return std::nullopt;
}

std::vector<McpActionDecl> PluginRegistry::plugin_mcp_actions(std::string_view id) const {
  // Works on its own copy, so the manifest is read without holding the lock.
  auto p = find_installed_plugin(id);
  if (!p || !p->manifest() || !p->manifest()->capabilities) return {};
  return p->manifest()->capabilities->mcpExport;
}

Json PluginRegistry::list_plugin_status() const {
  std::lock_guard lock(mu_);
  Json arr = Json::array();
  for (const auto& p : list_) arr.push_back(plugin_status_json(p));
  return arr;
}

std::vector<InstalledPlugin> PluginRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  return list_;
}

std::optional<std::set<std::string>> PluginRegistry::usable_plugin_grants(std::string_view plugin_id) const {
  std::lock_guard lock(mu_);
  for (const auto& p : list_) {
    if (p.id != plugin_id) continue;
    if (!p.usable()) return std::nullopt;
    // An empty set means usable without grants, while no value means unknown or unusable. The
    // unchecked dereference relies on usable() being true only for entries with a manifest.
    return granted_capabilities(*p.manifest());
  }
  return std::nullopt;
}

}  // namespace tovel::plugins
