#pragma once
// The library as grid tiles: one bundle per folder that holds a 3D model
// (with the renders beside it and the textures below it) and every file that
// belongs to no bundle on its own.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel::vault {

// The folder of a relPath: up to, not including, its last "/"; empty at the root.
std::string_view parent_folder(std::string_view rel_path);
// The part after the last "/", or the whole text.
std::string_view last_segment(std::string_view path);
// 0 for glb and gltf, 1 obj, 2 stl, 3 fbx, 4 anything else (by the text after
// the last ".", ASCII case ignored).
int model_format_rank(std::string_view rel_path);

// The body of caps_files_list_grid: {bundles, loose, total} of the whole
// scope, or of one root.
std::expected<Json, ApiError> list_grid(App& app, std::string_view plugin_id, const std::optional<std::string>& root_id);

}  // namespace tovel::vault
