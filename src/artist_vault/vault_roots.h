#pragma once
// The chips' management of their vault's folders, and the status record.
#include <expected>
#include <string>
#include <string_view>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/core/json.h"
#include "tovel/stores/vault_store.h"

namespace tovel::vault {

// {configured, roots, totalAssets, lastScanMs?, activeScanTaskId?, lastSyncedMs?}
Json vault_status(App& app, std::string_view scope);

// A scope whose library root went while other roots remain gets its first
// root as library root; then the status.
std::expected<Json, ApiError> files_status(App& app, std::string_view plugin_id);
// The first folder of a scope becomes its library root, later ones content.
std::expected<VaultRoot, ApiError> files_add_root(App& app, std::string_view plugin_id, std::string_view path);
// notFound "no root with id {}"; io when "roots.json" cannot be written.
std::expected<void, ApiError> files_remove_root(App& app, std::string_view plugin_id, std::string_view id);
std::expected<Json, ApiError> files_set_library_root(App& app, std::string_view plugin_id, std::string_view path);

}  // namespace tovel::vault
