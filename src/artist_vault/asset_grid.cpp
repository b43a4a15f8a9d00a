/*
 * Builds the grid answer for a vault scope while holding the store's lock. list_grid collects the
 * index entries that are not deleted as Items, takes every folder that directly holds a model as a
 * bundle folder, and hands each Item to the deepest such folder at or above its own, or else to
 * the loose list. Each group becomes a Bundle with its models ranked by format, and bundles and
 * loose entries are then written as JSON. Items, Bundles and the lookup tables hold pointers and
 * views into index entries, so none of them may outlive the lock.
 */
#include "asset_grid.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "asset_lookup.h"
#include "tovel/stores/vault_index.h"
#include "tovel/stores/vault_merge.h"
#include "vault_library.h"

namespace tovel::vault {

namespace {

// Borrows everything: folder is a view into entry->relPath, and rootId points into list_grid's own
// copy of the roots.
struct Item {
  const IndexEntry* entry;
  const std::string* rootId;
  std::string_view folder;
};

bool image_like(AssetKind k) {
  return k == AssetKind::image || k == AssetKind::texture || k == AssetKind::layered || k == AssetKind::vector;
}

struct Bundle {
  std::string key;
  std::string name;
  std::vector<const Item*> models, renders, textures;
  // Counts the whole group, also files of kinds that land in none of the three lists, so it can
  // exceed their sum.
  std::size_t members = 0;
  const Item* thumb_source = nullptr;
};

// The name of a bundle whose models lie directly in a root: the primary
// model's file name before its last ".".
std::string root_bundle_name(const Bundle& b) {
  if (b.models.empty()) return "Untitled";
  std::string_view name = last_segment(b.models.front()->entry->relPath);
  auto dot = name.rfind('.');
  // Testing dot > 0 keeps a name such as ".glb" whole instead of leaving the bundle with an empty
  // name.
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

}  // namespace

// The result is a view into rel, so the text behind it must outlive it.
std::string_view parent_folder(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string_view last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

int model_format_rank(std::string_view rel) {
  auto dot = rel.rfind('.');
  std::string ext(dot == std::string_view::npos ? rel : rel.substr(dot + 1));
  for (auto& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (ext == "glb" || ext == "gltf") return 0;
  if (ext == "obj") return 1;
  if (ext == "stl") return 2;
  if (ext == "fbx") return 3;
  return 4;
}

std::expected<Json, ApiError> list_grid(App& app, std::string_view plugin_id, const std::optional<std::string>& root_id) {
  auto scope = check_vault_access(app, plugin_id);
  if (!scope) return std::unexpected(scope.error());
  auto h = scope_store(app, *scope);
  std::lock_guard lock(h->mu);
  const std::vector<VaultRoot> roots = h->store.roots;
  const auto thumbs = library_thumbs_dir(roots);
  const auto merged = load_merged_state_shared(h->store);

  // Collect what is not deleted.
  std::vector<Item> items;
  for (const auto& root : roots) {
    if (root_id && root.id != *root_id) continue;
    for (const auto& e : load_vault_index(h->store, root.id)) {
      const MergedAssetState* m = merged_state_of(*merged, e.id);
      if (m != nullptr && m->deleted) continue;
      items.push_back(Item{&e, &root.id, parent_folder(e.relPath)});
    }
  }
  // The last kept entry of an id is the one whose thumbnail and record count.
  std::unordered_map<std::string_view, const Item*> by_id;
  // Pointers into items are taken from here on, so nothing may be added to items any more: growth
  // would move the elements.
  for (const auto& it : items) by_id[it.entry->id] = &it;

  // Bundle folders, deepest first for matching.
  std::vector<std::string_view> folders;
  for (const auto& it : items) {
    if (it.entry->kind == AssetKind::model) folders.push_back(it.folder);
  }
  // Sorting puts equal folders side by side, which unique needs to drop the duplicates.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::vector<std::string_view> matching = folders;
  // Longer folders come first, so the search below stops at the nearest bundle: with "props" and
  // "props/chair", the file "props/chair/tex/a.png" goes to "props/chair". The empty root folder
  // is the shortest, hence last, and takes whatever no other folder took.
  std::stable_sort(matching.begin(), matching.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });

  std::map<std::string_view, std::vector<const Item*>> groups;
  std::vector<const Item*> loose;
  for (const auto& it : items) {
    const std::string_view f = it.folder;
    // The test for "/" after the prefix keeps siblings apart: "props/chair2" starts with
    // "props/chair" but has "2" at that place, so it is not below it.
    auto hit = std::find_if(matching.begin(), matching.end(), [f](std::string_view b) {
      return b.empty() || f == b || (f.size() > b.size() && f.starts_with(b) && f[b.size()] == '/');
    });
    if (hit == matching.end()) {
      loose.push_back(&it);
    } else {
      groups[*hit].push_back(&it);
    }
  }

  std::vector<Bundle> bundles;
  for (auto& [folder, group] : groups) {
    std::stable_sort(group.begin(), group.end(),
                     [](const Item* a, const Item* b) { return a->entry->relPath < b->entry->relPath; });
    Bundle b;
    b.key = std::string(folder);
    b.members = group.size();
    for (const Item* it : group) {
      const AssetKind k = it->entry->kind;
      if (k == AssetKind::model) {
        b.models.push_back(it);
      } else if (image_like(k)) {
        (it->folder == folder ? b.renders : b.textures).push_back(it);
      }
    }
    // Stable, so models of equal rank stay in path order: "a.fbx", "b.glb", "c.glb" become
    // "b.glb", "c.glb", "a.fbx". The front one is the primary model, so this must run before the
    // name and the thumbnail are chosen.
    std::stable_sort(b.models.begin(), b.models.end(), [](const Item* a, const Item* c) {
      return model_format_rank(a->entry->relPath) < model_format_rank(c->entry->relPath);
    });
    b.name = folder.empty() ? root_bundle_name(b) : std::string(last_segment(folder));
    for (const Item* r : b.renders) {
      if (r->entry->thumbRel) {
        b.thumb_source = r;
        break;
      }
    }
    if (b.thumb_source == nullptr && !b.models.empty() && b.models.front()->entry->thumbRel) {
      b.thumb_source = b.models.front();
    }
    bundles.push_back(std::move(b));
  }

  // Unique names: bundles are in folder order already, so the first of a
  // name keeps it and the k-th becomes "{name} {k}".
  std::map<std::string, int> seen;
  std::vector<std::string> names;
  for (const auto& b : bundles) {
    const int k = ++seen[b.name];
    names.push_back(k == 1 ? b.name : b.name + " " + std::to_string(k));
  }

  Json out_bundles = Json::array();
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    const Bundle& b = bundles[i];
    auto ids = [](const std::vector<const Item*>& list) {
      Json a = Json::array();
      for (const Item* it : list) a.push_back(it->entry->id);
      return a;
    };
    Json j = Json::object();
    j["key"] = b.key;
    j["name"] = names[i];
    j["primaryModelId"] = b.models.empty() ? std::string() : b.models.front()->entry->id;
    j["modelIds"] = ids(b.models);
    j["renderIds"] = ids(b.renders);
    j["textureIds"] = ids(b.textures);
    j["memberCount"] = b.members;
    if (b.thumb_source != nullptr && thumbs) {
      // When two entries share an id, the last one's thumbnail is used. It may have none although
      // thumb_source had one, hence the second test.
      const Item* src = by_id.at(b.thumb_source->entry->id);
      if (src->entry->thumbRel) j["thumbPath"] = path_text(*thumbs / *src->entry->thumbRel);
    }
    out_bundles.push_back(std::move(j));
  }
  Json out_loose = Json::array();
  for (const Item* it : loose) {
    const Item* rec = by_id.at(it->entry->id);
    VaultAsset a = vault_asset_from_entry(*rec->entry, *rec->rootId, thumbs);
    a.tags = merged_tags(*merged, rec->entry->id);
    out_loose.push_back(vault_asset_json(a));
  }
  Json answer = Json::object();
  answer["bundles"] = std::move(out_bundles);
  answer["loose"] = std::move(out_loose);
  // Counts tiles, not files: a bundle of twelve files adds one.
  answer["total"] = bundles.size() + loose.size();
  return answer;
}

}  // namespace tovel::vault
