#pragma once
// Which files count as art assets, what kind each one is, and the content id
// derived from a file's hash. Pure functions of their arguments.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tovel::assets {

// The vault index's asset kinds, in their declared order.
enum class AssetKind { image, texture, model, layered, vector, substance, video, metahuman };

// "image", "texture", ... as stored in index records.
std::string_view to_string(AssetKind kind);

// The five extensions handled as 3D models.
inline constexpr std::array<std::string_view, 5> MODEL_EXTENSIONS{"glb", "gltf", "obj", "fbx", "stl"};

// True for one of the 23 allow-listed extensions (given without the dot).
// Only the ASCII letters A-Z are folded; any other byte must match exactly.
bool is_supported_asset_ext(std::string_view ext);

// The kind of an asset by its lower-case extension; channel_role tells
// whether a material channel role was recognised in the file's name.
AssetKind asset_kind_for_ext(std::string_view ext, bool channel_role);

// True when the lower-case extension is one of MODEL_EXTENSIONS.
bool is_model_ext(std::string_view ext);

// The extension of a file name: the text after the last dot of the last
// path component, when that dot is not the name's first character. Absent
// for names without such a dot or whose extension is not valid UTF-8; a name
// ending in a dot has the empty extension.
std::optional<std::string_view> file_extension(std::string_view name);

// Hidden entries (".x") and office lock files ("~$x") are never assets, and
// folders of such names are never entered.
bool is_hidden_or_lock_name(std::string_view name);

// A file name the vault indexes: not hidden or a lock file, and with an
// allow-listed extension.
bool is_asset_file_name(std::string_view name);

// "blake3:" followed by the 64-digit content hash.
std::string content_id(std::string_view hash_hex);

}  // namespace tovel::assets
