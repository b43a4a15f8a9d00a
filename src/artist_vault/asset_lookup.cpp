#include "asset_lookup.h"

#include <sys/stat.h>

#include <mutex>

#include "tovel/core/vault_scope.h"
#include "tovel/stores/vault_index.h"
#include "vault_library.h"

namespace tovel::vault {

std::optional<std::filesystem::path> asset_file_path(std::string_view root_path, std::string_view rel_path) {
  std::filesystem::path out{std::string(root_path)};
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel_path.find('/', start);
    const std::string_view piece =
        rel_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    out /= std::string(piece);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::optional<LocatedAsset> locate_asset(VaultStore& store, std::string_view asset_id) {
  const std::vector<VaultRoot> roots = store.roots;
  for (const auto& root : roots) {
    for (const auto& entry : load_vault_index(store, root.id)) {
      if (entry.id == asset_id) return LocatedAsset{root, entry};
    }
  }
  return std::nullopt;
}

std::expected<AssetPathInfo, ApiError> find_asset(App& app, std::string_view scope, std::string_view asset_id) {
  auto handle = scope_store(app, scope);
  std::lock_guard lock(handle->mu);
  auto found = locate_asset(handle->store, asset_id);
  if (!found) {
    return std::unexpected(ApiError{ApiErrorCode::NotFound, "no asset " + std::string(asset_id), std::nullopt});
  }
  auto file = asset_file_path(found->root.path, found->entry.relPath);
  return AssetPathInfo{file ? file->string() : std::string(), found->entry.hydration};
}

std::expected<std::string, ApiError> resolve_asset_path(App& app, std::string_view plugin_id,
                                                        std::string_view asset_id) {
  auto scope = check_vault_scope(plugin_id);
  if (!scope) return std::unexpected(scope.error());
  auto info = find_asset(app, *scope, asset_id);
  if (!info) return std::unexpected(info.error());
  const std::string id(asset_id);
  if (info->hydration == Hydration::placeholder) {
    return std::unexpected(
        ApiError{ApiErrorCode::InvalidState, "asset " + id + " is cloud-only (dataless) — hydrate it first", false});
  }
  if (info->path.empty()) {
    return std::unexpected(ApiError{ApiErrorCode::Internal, "asset " + id + " resolved to no path", false});
  }
  struct stat st {};
  if (::stat(info->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(ApiError{ApiErrorCode::NotFound, "asset " + id + " is not on disk", false});
  }
  return info->path;
}

}  // namespace tovel::vault
