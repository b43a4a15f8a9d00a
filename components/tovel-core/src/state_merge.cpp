/*
 * Folds the state documents of several devices into one result: aliases, assets and materials cell
 * by cell through lww_keep_newest, activity entries by gathering and sorting them. Aliases must
 * come first, because the asset pass files its cells under resolved ids and needs the finished
 * table. The held cells live for one merge and collect the winners across the documents.
 * merged_asset_state reads the result with a single alias step, which suffices because the stored
 * aliases are already resolved.
 */
#include "tovel/core/state_merge.h"

#include <algorithm>
#include <tuple>

namespace tovel {

// Follows the table from id to id until it meets one with no entry or one that maps to itself.
// path remembers the ids seen, so a loop ends the walk, and the smallest id in path is the answer.
// With a->b and b->a, both a and b resolve to a.
std::string resolve_alias(std::string_view id, const std::map<std::string, std::string>& table) {
  std::string current(id);
  std::vector<std::string> path{current};
  std::size_t moves = 0;
  for (;;) {
    auto it = table.find(current);
    if (it == table.end() || it->second == current) return current;
    const std::string& target = it->second;
    if (std::find(path.begin(), path.end(), target) != path.end()) {
      path.push_back(target);
      return *std::min_element(path.begin(), path.end());
    }
    current = target;
    path.push_back(target);
    if (moves >= table.size()) return current;
    ++moves;
  }
}

namespace {

struct HeldAsset {
  HeldCell<bool> favorite;
  HeldCell<std::uint8_t> rating;
  HeldCell<std::string> description;
  HeldCell<std::map<std::string, SlotConfig>> slots;
  HeldCell<std::string> thumb;
  HeldCell<VaultBakedStats> stats;
  HeldCell<bool> deleted;
  std::map<std::string, HeldCell<bool>> tags;
};

// Points into the documents, which must outlive the rows; sorting then moves three pointers, not
// whole entries.
struct ActivityRow {
  const std::string* device;
  const std::string* user;
  const ActivityEntry* entry;
};

// Newest first: stamp, device id, op, entity, detail (absent lowest), time.
bool newer(const ActivityRow& a, const ActivityRow& b) {
  const ActivityEntry& x = *a.entry;
  const ActivityEntry& y = *b.entry;
  auto key = [](const ActivityRow& r) {
    return std::tie(r.entry->hlc, *r.device, r.entry->op, r.entry->e);
  };
  if (key(a) != key(b)) return key(a) > key(b);
  if (x.d != y.d) return x.d > y.d;  // an absent detail compares below any text
  return x.ts > y.ts;
}

}  // namespace

MergedState merge_state_docs(const std::vector<StateDoc>& list) {
  std::vector<const StateDoc*> docs;
  docs.reserve(list.size());
  for (const auto& d : list) docs.push_back(&d);
  return merge_state_doc_ptrs(docs);
}

MergedState merge_state_doc_ptrs(const std::vector<const StateDoc*>& docs) {
  MergedState out;

  // Pass 1: aliases.
  std::map<std::string, HeldCell<std::string>> held_aliases;
  for (const StateDoc* dp : docs) {
    const StateDoc& d = *dp;
    for (const auto& [key, cell] : d.aliases) lww_keep_newest(held_aliases[key], cell.v, cell.hlc, d.deviceId);
  }
  std::map<std::string, std::string> table;
  // Each held cell was created by the call that fills it, so the dereference relies on
  // lww_keep_newest leaving a value in an empty cell.
  for (const auto& [key, cell] : held_aliases) table.emplace(key, *cell.v);
  for (const auto& [key, target] : table) out.aliases.emplace(key, resolve_alias(key, table));

  // Pass 2: assets, each cell under the winner rule.
  std::map<std::string, HeldAsset> held;
  for (const StateDoc* dp : docs) {
    const StateDoc& d = *dp;
    const std::string& dev = d.deviceId;
    for (const auto& [id, a] : d.assets) {
      // Ids that resolve to the same id share one held asset, so with a->b a rating stored under a
      // competes with one stored under b.
      HeldAsset& h = held[resolve_alias(id, table)];
      if (a.fields.favorite) lww_keep_newest(h.favorite, a.fields.favorite->v, a.fields.favorite->hlc, dev);
      if (a.fields.rating) lww_keep_newest(h.rating, a.fields.rating->v, a.fields.rating->hlc, dev);
      if (a.fields.description) {
        lww_keep_newest(h.description, a.fields.description->v, a.fields.description->hlc, dev);
      }
      if (a.fields.slots) lww_keep_newest(h.slots, a.fields.slots->v, a.fields.slots->hlc, dev);
      if (a.thumb) lww_keep_newest(h.thumb, a.thumb->v, a.thumb->hlc, dev);
      if (a.stats) lww_keep_newest(h.stats, a.stats->v, a.stats->hlc, dev);
      lww_keep_newest(h.deleted, a.deleted.v, a.deleted.hlc, dev);
      for (const auto& [tag, cell] : a.tags) lww_keep_newest(h.tags[tag], cell.on, cell.hlc, dev);
    }
  }
  for (auto& [id, h] : held) {
    MergedAssetState m;
    // A tag that is off stays in the held map so that it can outrank an older on; just the names
    // that end up on are copied out.
    for (const auto& [tag, cell] : h.tags) {
      if (*cell.v) m.tags.push_back(tag);  // the map keeps names sorted and unique
    }
    m.favorite = h.favorite.v;
    m.rating = h.rating.v;
    m.description = std::move(h.description.v);
    m.thumb = std::move(h.thumb.v);
    m.stats = h.stats.v;
    m.deleted = h.deleted.v.value_or(false);
    if (h.slots.v) m.slots = std::move(*h.slots.v);
    out.assets.emplace(id, std::move(m));
  }

  // Pass 3: materials, never through aliases.
  std::map<std::string, HeldCell<VaultMaterial>> held_materials;
  for (const StateDoc* dp : docs) {
    const StateDoc& d = *dp;
    for (const auto& [key, cell] : d.materials) lww_keep_newest(held_materials[key], cell.v, cell.hlc, d.deviceId);
  }
  for (auto& [key, cell] : held_materials) out.materials.emplace(key, std::move(*cell.v));

  // Pass 4: every activity entry, newest first.
  std::vector<ActivityRow> rows;
  for (const StateDoc* dp : docs) {
    const StateDoc& d = *dp;
    for (const auto& e : d.activity) rows.push_back(ActivityRow{&d.deviceId, &d.user, &e});
  }
  // Rows that tie on everything newer compares keep the order of docs.
  std::stable_sort(rows.begin(), rows.end(), newer);
  out.activity.reserve(rows.size());
  for (const auto& r : rows) out.activity.push_back(MergedActivity{*r.user, *r.entry});
  return out;
}

// A deleted asset is still returned, with its flag set; nullopt means the merge holds no asset
// under the resolved id.
std::optional<MergedAssetState> merged_asset_state(const MergedState& merged, std::string_view id) {
  std::string key(id);
  if (auto a = merged.aliases.find(key); a != merged.aliases.end()) key = a->second;
  auto it = merged.assets.find(key);
  if (it == merged.assets.end()) return std::nullopt;
  return it->second;
}

}  // namespace tovel
