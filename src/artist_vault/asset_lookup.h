#pragma once
// How other parts of the application turn a chip's asset id into a file:
// the id is looked up in the chip's own vault scope and the file's path is
// formed under the root whose index holds it. Callers use the path at once
// and hold no vault lock while they work on the file.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/stores/vault_store.h"

namespace tovel::vault {

// Where an asset lies and whether its bytes are here. `path` is empty when
// the entry's relPath cannot name a file under its root.
struct AssetPathInfo {
  std::string path;
  Hydration hydration = Hydration::hydrated;
};

// The root and the index entry that hold an id.
struct LocatedAsset {
  VaultRoot root;
  IndexEntry entry;
};

// The root's path with each "/"-separated piece of relPath appended as one
// component. None when a piece is empty, "." or "..", so that no entry ever
// names a file outside its root.
std::optional<std::filesystem::path> asset_file_path(std::string_view root_path, std::string_view rel_path);

// The first entry bearing the id (byte for byte), roots and entries in
// their stored order; loads a root's index on first use. The caller holds
// the store's lock.
std::optional<LocatedAsset> locate_asset(VaultStore& store, std::string_view asset_id);

// Looks the id up in the scope's store under its lock. notFound
// "no asset {id}" when no entry bears it.
std::expected<AssetPathInfo, ApiError> find_asset(App& app, std::string_view scope, std::string_view asset_id);

// The asset's file, for a chip's asset id: the chip's id is its scope
// (refused when reserved), then find_asset; a cloud-only placeholder, an
// entry with no usable path and a path that is no regular file (links
// followed) are refused. Tests no capability: callers gate first.
std::expected<std::string, ApiError> resolve_asset_path(App& app, std::string_view plugin_id,
                                                        std::string_view asset_id);

}  // namespace tovel::vault
