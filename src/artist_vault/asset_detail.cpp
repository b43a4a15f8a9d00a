/*
 * Builds the JSON answers about a single vault asset. get_asset joins the library entry, its path
 * on disk and the merged user state, while get_merged_state returns that state alone. Both check
 * access first, then open the store for the scope they were given and hold its lock until the
 * answer is built. The two shapes treat absent values differently: the merged state writes null,
 * while the asset detail and the slots leave the key out.
 */
#include "asset_detail.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "asset_lookup.h"
#include "tovel/core/exact_json.h"
#include "tovel/stores/vault_merge.h"
#include "vault_library.h"

namespace tovel::vault {

namespace {

// A single-precision value as the shortest decimal that reads back as it
// (0.1f answers 0.1, not 0.10000000149011612); null when not finite.
Json f32_json(float f) {
  if (!std::isfinite(f)) return Json(nullptr);
  return Json(std::stod(xjson::float_text(f)));
}

// The three plain flags are always written and the optional fields only when set, so a reader can
// tell a missing roughness from a roughness of 0.
Json slot_json(const SlotConfig& s) {
  Json j = Json::object();
  j["set"] = s.set;
  j["transparent"] = s.transparent;
  j["emissive"] = s.emissive;
  auto f = [&j](const char* key, const std::optional<float>& v) {
    if (v) j[key] = f32_json(*v);
  };
  f("emissiveStrength", s.emissiveStrength);
  f("roughness", s.roughness);
  f("normalScale", s.normalScale);
  f("opacity", s.opacity);
  if (s.flipNormalY) j["flipNormalY"] = *s.flipNormalY;
  // A map that is present but empty still gives "maps": {}, unlike one that is absent.
  if (s.maps) {
    Json maps = Json::object();
    for (const auto& [k, v] : *s.maps) maps[k] = v;
    j["maps"] = std::move(maps);
  }
  if (s.maskSource) j["maskSource"] = *s.maskSource;
  if (s.alphaClip) j["alphaClip"] = *s.alphaClip;
  f("alphaCutoff", s.alphaCutoff);
  f("metalness", s.metalness);
  f("aoIntensity", s.aoIntensity);
  f("uvTiling", s.uvTiling);
  if (s.tint) j["tint"] = *s.tint;
  return j;
}

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// A 64-bit FNV-1a hash of the key's bytes, so equal keys always give the same id; any change to it
// would change the ids of existing keys. The loop variable is unsigned so that bytes above 0x7f
// are not sign-extended. An empty key gives "matauto:cbf29ce484222325".
std::string auto_material_id(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // Sixteen hex digits, zero-padded, and the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return "matauto:" + std::string(hex);
}

Json slot_map_json(const std::map<std::string, SlotConfig>& slots) {
  Json j = Json::object();
  for (const auto& [name, s] : slots) j[name] = slot_json(s);
  return j;
}

Json merged_asset_state_json(const MergedAssetState& m) {
  Json j = Json::object();
  j["tags"] = m.tags;
  j["favorite"] = or_null(m.favorite);
  j["rating"] = or_null(m.rating);
  j["description"] = or_null(m.description);
  j["thumb"] = or_null(m.thumb);
  if (m.stats) {
    Json bbox = Json::array();
    for (float f : m.stats->bbox) bbox.push_back(f32_json(f));
    j["stats"] = Json{{"verts", m.stats->verts}, {"tris", m.stats->tris}, {"bbox", std::move(bbox)}};
  } else {
    j["stats"] = nullptr;
  }
  j["deleted"] = m.deleted;
  j["slots"] = slot_map_json(m.slots);
  return j;
}

std::expected<Json, ApiError> get_asset(App& app, std::string_view plugin_id, std::string_view asset_id) {
  auto scope = check_vault_access(app, plugin_id);
  if (!scope) return std::unexpected(scope.error());
  auto h = scope_store(app, *scope);
  // Declared after the handle, so the mutex is released before the handle that owns access to it
  // goes away.
  std::lock_guard lock(h->mu);
  const auto thumbs = library_thumbs_dir(h->store.roots);
  auto found = locate_asset(h->store, asset_id);
  if (!found) {
    return std::unexpected(ApiError{ApiErrorCode::NotFound, "no asset " + std::string(asset_id), std::nullopt});
  }
  const auto merged = load_merged_state_shared(h->store);
  // Points into `merged`, which must stay alive while `m` is used. The lookup goes by the id of
  // the entry found; null means no state is recorded, and then only empty tags are written.
  const MergedAssetState* m = merged_state_of(*merged, found->entry.id);
  Json j = Json::object();
  j["meta"] = vault_asset_json(vault_asset_from_entry(found->entry, found->root.id, thumbs));
  auto file = asset_disk_path(found->root.path, found->entry.relPath);
  // An entry without a resolvable path still gets the key, as an empty string.
  j["filePath"] = file ? path_text(*file) : std::string();
  j["tags"] = m != nullptr ? m->tags : std::vector<std::string>{};
  if (found->entry.materialKey) j["materialId"] = auto_material_id(*found->entry.materialKey);
  if (m != nullptr) {
    if (m->favorite) j["favorite"] = *m->favorite;
    if (m->rating) j["rating"] = *m->rating;
    if (m->description) j["description"] = *m->description;
    if (!m->slots.empty()) j["slotBindings"] = slot_map_json(m->slots);
  }
  return j;
}

std::expected<Json, ApiError> get_merged_state(App& app, std::string_view plugin_id, std::string_view asset_id) {
  auto scope = check_vault_access(app, plugin_id);
  if (!scope) return std::unexpected(scope.error());
  auto h = scope_store(app, *scope);
  std::lock_guard lock(h->mu);
  const auto merged = load_merged_state_shared(h->store);
  const MergedAssetState* m = merged_state_of(*merged, asset_id);
  // The asset itself is not looked up here, so an id without merged state answers null where
  // get_asset could answer NotFound.
  return m != nullptr ? merged_asset_state_json(*m) : Json(nullptr);
}

}  // namespace tovel::vault
