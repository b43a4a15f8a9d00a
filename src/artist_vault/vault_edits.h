#pragma once
// The chips' edits of their library's shared state: ratings, favourites,
// descriptions, tags, slot settings and materials, each one stamp of the
// device clock in this device's own state document.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/core/state_doc.h"

namespace tovel::vault {

struct MetaEdit {
  std::optional<bool> favorite;
  std::optional<std::uint8_t> rating;
  std::optional<std::string> description;
};

// Each: gate and scope, the edit under the store's lock, then the sync mark
// and the vault revision. io with the failure's text ("no library root
// configured", a save failure, a document of this device that does not parse).
std::expected<void, ApiError> set_asset_meta(App& app, std::string_view plugin_id, const std::string& id,
                                             const MetaEdit& edit);
std::expected<void, ApiError> set_asset_tags(App& app, std::string_view plugin_id,
                                             const std::vector<std::string>& asset_ids,
                                             const std::vector<std::string>& add,
                                             const std::vector<std::string>& remove);
std::expected<void, ApiError> set_asset_slots(App& app, std::string_view plugin_id, const std::string& id,
                                              const std::map<std::string, SlotConfig>& slots);
std::expected<void, ApiError> update_material(App& app, std::string_view plugin_id, const VaultMaterial& material);

}  // namespace tovel::vault
