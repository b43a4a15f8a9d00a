#pragma once
// Previews the interface rendered (3D models, video posters) become an
// asset's shared thumbnail: the PNG in the library's thumbnail pool, the
// thumb (and statistics) cells in this device's state document, and the
// index entry pointed at it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/core/state_doc.h"

namespace tovel::vault {

// The largest preview accepted. The chip sends 256 x 256 images; the pool is
// shared with every machine of the library, whose webviews load it.
inline constexpr std::size_t kMaxPreviewBytes = 8u * 1024 * 1024;

// Refuses, before anything is written, Base64 that does not decode ("bad
// base64: {}"), a preview above kMaxPreviewBytes and bytes that are not a PNG
// whose header reads ("not a PNG preview: {}"), all invalidArgument.
std::expected<void, ApiError> bake_preview(App& app, std::string_view plugin_id, const std::string& asset_id,
                                           std::string_view png_base64, const std::optional<VaultBakedStats>& stats);

}  // namespace tovel::vault
