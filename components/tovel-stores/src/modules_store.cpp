/*
 * Loads and saves the active modules as a JSON file, together with their source, catalog revision
 * and update time. When loading gives no value, a default is made from what lies beside the file
 * and returned whether or not it could be saved. The remaining functions answer questions about a
 * loaded list.
 */
#include "tovel/stores/modules_store.h"

#include <dirent.h>

#include "tovel/stores/record_reader.h"

namespace tovel {

// Takes an object or an array of id and optional config, so ["graph"] and {"id": "graph"} give the
// same module. A null config counts as none in both forms.
std::expected<ActiveModule, std::string> active_module_from_json(const Json& v) {
  ActiveModule m;
  if (v.is_array()) {
    if (v.empty() || v.size() > 2) {
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct ActiveModule with 2 elements");
    }
    TOVEL_TRY(id, read_string(v[0]));
    m.id = std::move(id);
    if (v.size() == 2 && !v[1].is_null()) m.config = v[1];
    return m;
  }
  TOVEL_TRY(r, RecordReader::open(v, "ActiveModule"));
  TOVEL_TRY(id, r.req_string("id"));
  m.id = std::move(id);
  if (const Json* c = r.find("config"); c && !c->is_null()) m.config = *c;
  return m;
}

std::expected<std::vector<ActiveModule>, std::string> active_modules_from_json(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<ActiveModule> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    TOVEL_TRY(m, active_module_from_json(e));
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<ModulesFile, std::string> modules_file_from_json(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "ModulesFile"));
  ModulesFile f;
  const Json* mods = r.find("modules");
  if (!mods) return std::unexpected(missing_field("modules"));
  TOVEL_TRY(list, active_modules_from_json(*mods));
  TOVEL_TRY(source, r.req_string("source"));
  TOVEL_TRY(rev, r.opt_u64("catalogRevision"));
  // A missing updatedAt reads as 0, but one that is present must be readable as an unsigned number
  // or the whole file is refused.
  std::uint64_t updated = 0;
  if (const Json* u = r.find("updatedAt")) {
    TOVEL_TRY(n, read_u64(*u));
    updated = n;
  }
  f.modules = std::move(list);
  f.source = std::move(source);
  f.catalogRevision = rev;
  f.updatedAt = updated;
  return f;
}

Json modules_file_to_json(const ModulesFile& m) {
  Json j = Json::object();
  Json mods = Json::array();
  for (const auto& a : m.modules) {
    Json e = Json::object();
    e["id"] = a.id;
    // Without a config the key is left out, which active_module_from_json reads back as no config.
    if (a.config) e["config"] = *a.config;
    mods.push_back(std::move(e));
  }
  j["modules"] = std::move(mods);
  j["source"] = m.source;
  if (m.catalogRevision) j["catalogRevision"] = *m.catalogRevision;
  j["updatedAt"] = m.updatedAt;
  return j;
}

namespace {

// True when the folder can be listed and yields any entry at all.
bool folder_has_entries(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    // These two are listed even in an empty folder, so counting them would make every folder look
    // used.
    if (n == "." || n == "..") continue;
    any = true;
    break;
  }
  ::closedir(d);
  return any;
}

ModulesFile default_modules(const fs::path& path) {
  // A bare file name has no parent path, so the data folder is searched instead.
  fs::path folder = path.has_parent_path() ? path.parent_path() : data_dir();
  ModulesFile f;
  // The "graph" module starts active only where the knowledge folder already holds something;
  // otherwise the default list is empty.
  if (folder_has_entries(folder / "knowledge")) f.modules.push_back(ActiveModule{"graph", std::nullopt});
  f.source = "local";
  return f;
}

}  // namespace

ModulesStore load_modules_file(const fs::path& path) {
  // A loaded file is returned as it is; the default below is built and saved only when this gives
  // no value.
  if (auto v = load_json_store<ModulesFile>(path, modules_file_from_json)) return ModulesStore{path, std::move(*v)};
  ModulesFile def = default_modules(path);
  (void)save_modules_file(def, path);
  return ModulesStore{path, std::move(def)};
}

std::expected<void, StoreError> save_modules_file(const ModulesFile& m, const fs::path& path) {
  return write_json_store(path, modules_file_to_json(m));
}

bool module_is_active(const std::vector<ActiveModule>& modules, std::string_view id) {
  for (const auto& m : modules) {
    if (m.id == id) return true;
  }
  return false;
}

ModulesState modules_state_view(const ModulesFile& m) {
  ModulesState s;
  for (const auto& a : m.modules) s.active.push_back(a.id);
  s.source = m.source;
  s.catalogRevision = m.catalogRevision;
  s.updatedAt = m.updatedAt;
  return s;
}

}  // namespace tovel
