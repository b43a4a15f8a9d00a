#pragma once
// The merged view of a library: the state documents of every device that
// shares it, cell by cell, the later stamp winning (on equal stamps the
// greater device id; on equal stamp and id the document read first).
// Computed on demand from parsed documents; nothing is stored.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/state_doc.h"

namespace tovel {

struct MergedAssetState {
  std::vector<std::string> tags;  // names whose winning cell is on, in byte order
  std::optional<bool> favorite;
  std::optional<std::uint8_t> rating;
  std::optional<std::string> description;
  std::optional<std::string> thumb;  // the winning thumbnail's value; its source is dropped
  std::optional<VaultBakedStats> stats;
  bool deleted = false;
  std::map<std::string, SlotConfig> slots;  // the winning slot map, whole
  bool operator==(const MergedAssetState&) const = default;
};

struct MergedActivity {
  std::string user;  // of the document the entry came from
  ActivityEntry entry;
  bool operator==(const MergedActivity&) const = default;
};

struct MergedState {
  std::vector<MergedActivity> activity;             // every entry, newest first
  std::map<std::string, MergedAssetState> assets;   // by resolved asset id
  std::map<std::string, std::string> aliases;       // alias key to the id it finally resolves to
  std::map<std::string, VaultMaterial> materials;   // the winning material of each key
};

// A cell held while merging: the value, its stamp and the writing device.
template <class T>
struct HeldCell {
  std::optional<T> v;
  std::int64_t hlc = 0;
  std::string device;
};

// The winner rule, the same for every kind of cell.
template <class T>
void lww_keep_newest(HeldCell<T>& held, const T& value, std::int64_t hlc, const std::string& device) {
  if (held.v && (hlc < held.hlc || (hlc == held.hlc && device <= held.device))) return;
  held.v = value;
  held.hlc = hlc;
  held.device = device;
}

// The id an asset is finally known by, following the alias table; a cycle
// resolves to the smallest id on the walk.
std::string resolve_alias(std::string_view id, const std::map<std::string, std::string>& table);

// The documents in reading order.
MergedState merge_state_docs(const std::vector<StateDoc>& docs);
// The same over documents held elsewhere.
MergedState merge_state_doc_ptrs(const std::vector<const StateDoc*>& docs);

// The record of an id (or of the id an alias key resolves to).
std::optional<MergedAssetState> merged_asset_state(const MergedState& merged, std::string_view id);

}  // namespace tovel
