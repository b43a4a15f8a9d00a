#pragma once
// Browsing a scope's library: one page of asset records, filtered, searched
// and sorted with the merged tags and deletions of every device.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/core/json.h"
#include "tovel/stores/index_entry.h"

namespace tovel::vault {

inline constexpr std::uint32_t kDefaultPageLimit = 200;
inline constexpr std::uint32_t kMaxPageLimit = 500;

struct VaultAssetQuery {
  std::optional<std::string> text;
  std::vector<std::string> tags;  // empty: no tag test
  std::vector<AssetKind> kinds;   // empty: no kind test
  std::vector<std::string> exts;  // empty: no extension test
  std::optional<std::uint32_t> minWidth, maxWidth, minHeight, maxHeight;
  std::optional<Hydration> hydration;
  std::optional<std::string> rootId;
  std::optional<std::string> materialKey;
  std::optional<std::string> sort;     // "size", "mtime", "resolution"; else by name
  std::optional<std::string> sortDir;  // exactly "desc" sorts descending
  std::uint64_t offset = 0;
  std::optional<std::uint32_t> limit;
};

// The query argument of the listing and the grid. Null counts as absent for
// every field but `offset`; unknown keys are ignored. The error names the
// field and what was expected.
std::expected<VaultAssetQuery, std::string> parse_vault_asset_query(const Json& v);

// The body of caps_files_list_assets: {items, total, offset}.
std::expected<Json, ApiError> list_assets(App& app, std::string_view plugin_id, const VaultAssetQuery& query);

}  // namespace tovel::vault
