/*
 * Decides from a name alone whether a file counts as an asset and which kind it is, and builds
 * content ids from hashes. The name check drops the directories, refuses hidden and lock names,
 * then tests the extension against a fixed list. Only that list test folds case; the kind lookup
 * compares exactly and expects lower-case extensions without the dot.
 */
#include "tovel/assets/file_rules.h"

#include <algorithm>

#include <tovel/core/text.h>

namespace tovel::assets {
namespace {

// The size must match the entries: a larger one would leave empty views at the end, and a name
// ending in a dot would then be accepted.
constexpr std::array<std::string_view, 23> kAllowed{
    "png", "jpg",  "jpeg", "exr", "hdr",   "tga", "glb", "gltf", "obj", "fbx", "stl",  "svg",
    "psd", "sbs",  "sbsar", "spp", "mp4",  "mov", "avi", "mkv",  "m4v", "webm", "mhpkg"};

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

std::string_view to_string(AssetKind kind) {
  switch (kind) {
    case AssetKind::image: return "image";
    case AssetKind::texture: return "texture";
    case AssetKind::model: return "model";
    case AssetKind::layered: return "layered";
    case AssetKind::vector: return "vector";
    case AssetKind::substance: return "substance";
    case AssetKind::video: return "video";
    case AssetKind::metahuman: return "metahuman";
  }
  return "image";
}

bool is_supported_asset_ext(std::string_view ext) {
  std::string lower(ext);
  for (char& c : lower) {
    // Folds ASCII letters only, independent of the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kAllowed.begin(), kAllowed.end(), lower) != kAllowed.end();
}

// The role is looked at last, so it cannot turn a model or a psd into a texture. A jpg is a
// texture with the role and an image without it; an unknown extension also ends as image.
AssetKind asset_kind_for_ext(std::string_view ext, bool channel_role) {
  if (is_model_ext(ext)) return AssetKind::model;
  if (one_of(ext, {"sbsar", "sbs", "spp"})) return AssetKind::substance;
  if (one_of(ext, {"mp4", "mov", "avi", "webm", "mkv", "m4v"})) return AssetKind::video;
  if (ext == "psd") return AssetKind::layered;
  if (ext == "svg") return AssetKind::vector;
  if (ext == "mhpkg") return AssetKind::metahuman;
  if (channel_role || ext == "tga") return AssetKind::texture;
  return AssetKind::image;
}

bool is_model_ext(std::string_view ext) {
  return std::find(MODEL_EXTENSIONS.begin(), MODEL_EXTENSIONS.end(), ext) != MODEL_EXTENSIONS.end();
}

std::optional<std::string_view> file_extension(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".png" has none, "a.b.png" gives "png"
  // and "a." gives an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

// Tests the start of the string as given, so a path must lose its directories first.
bool is_hidden_or_lock_name(std::string_view name) {
  return name.starts_with('.') || name.starts_with("~$");
}

bool is_asset_file_name(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (is_hidden_or_lock_name(name)) return false;
  auto ext = file_extension(name);
  return ext && is_supported_asset_ext(*ext);
}

std::string content_id(std::string_view hash_hex) {
  constexpr std::string_view kPrefix = "blake3:";
  std::string id;
  id.reserve(kPrefix.size() + hash_hex.size());
  id += kPrefix;
  id += hash_hex;
  return id;
}

}  // namespace tovel::assets
