#pragma once
// "modules.json": the switched-on feature modules and where the choice came from.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/engine_event.h"
#include "tovel/stores/store_io.h"

namespace tovel {

struct ActiveModule {
  std::string id;
  std::optional<Json> config;  // a JSON null reads as absent
  friend bool operator==(const ActiveModule&, const ActiveModule&) = default;
};

struct ModulesFile {
  std::vector<ActiveModule> modules;
  std::string source;
  std::optional<std::uint64_t> catalogRevision;
  std::uint64_t updatedAt = 0;
  friend bool operator==(const ModulesFile&, const ModulesFile&) = default;
};

// An entry is an object {id, config?} or an array [id] / [id, config].
std::expected<ActiveModule, std::string> active_module_from_json(const Json& v);
std::expected<std::vector<ActiveModule>, std::string> active_modules_from_json(const Json& v);
std::expected<ModulesFile, std::string> modules_file_from_json(const Json& v);
Json modules_file_to_json(const ModulesFile& m);

struct ModulesStore {
  fs::path path;
  ModulesFile value;
};

// Never fails. When the file is absent, unreadable or unparsable, the default
// set ("graph" when the data directory's "knowledge" folder holds anything,
// else empty) is used and written at once.
ModulesStore load_modules_file(const fs::path& path);
std::expected<void, StoreError> save_modules_file(const ModulesFile& m, const fs::path& path);

bool module_is_active(const std::vector<ActiveModule>& modules, std::string_view id);
ModulesState modules_state_view(const ModulesFile& m);

}  // namespace tovel
