#pragma once
// One asset in full for the detail pane, and the merged cross-device state
// of any asset id.
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/core/json.h"
#include "tovel/core/state_merge.h"

namespace tovel::vault {

// "matauto:" and the 64-bit FNV-1a hash of the key's bytes in 16 hex digits.
std::string auto_material_id(std::string_view material_key);

// Slot names in byte order, each slot as the state document writes it
// (non-finite numbers as null).
Json slot_map_json(const std::map<std::string, SlotConfig>& slots);
// Every key written: tags, favorite, rating, description, thumb, stats,
// deleted, slots.
Json merged_asset_state_json(const MergedAssetState& m);

// caps_files_get_asset: {meta, filePath, tags, materialId?, favorite?,
// rating?, description?, slotBindings?}; notFound "no asset {}".
std::expected<Json, ApiError> get_asset(App& app, std::string_view plugin_id, std::string_view asset_id);
// caps_files_get_merged_state: the merged state of any id, or null.
std::expected<Json, ApiError> get_merged_state(App& app, std::string_view plugin_id, std::string_view asset_id);

}  // namespace tovel::vault
