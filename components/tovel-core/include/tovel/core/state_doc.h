#pragma once
// The state document: one device's edits of a shared library (ratings,
// favourites, descriptions, tags, slots, baked previews, materials), in the
// library's "state" folder under "{deviceId}.json". Other machines and other
// versions read and write the same files, so the format is exact: every key,
// its order and omission, what a reader puts in place of a missing member,
// and the bytes the writer produces.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/exact_json.h"

namespace tovel {

// A last-writer-wins cell: the value and the stamp of the device clock that
// set it.
template <class T>
struct Lww {
  T v{};
  std::int64_t hlc = 0;
  bool operator==(const Lww&) const = default;
};

struct TagCell {
  bool on = false;
  std::int64_t hlc = 0;
  bool operator==(const TagCell&) const = default;
};

struct ThumbCell {
  std::string v;
  std::int64_t hlc = 0;
  std::string source;
  bool operator==(const ThumbCell&) const = default;
};

struct VaultBakedStats {
  std::uint64_t verts = 0;
  std::uint64_t tris = 0;
  std::array<float, 3> bbox{};
  bool operator==(const VaultBakedStats&) const = default;
};

using StatsCell = Lww<VaultBakedStats>;

struct VaultChannelMap {
  std::optional<std::string> r, g, b, a;
  bool operator==(const VaultChannelMap&) const = default;
};

struct VaultMaterial {
  std::string id;
  std::string key;
  std::string name;
  std::map<std::string, std::string> maps;
  std::map<std::string, VaultChannelMap> packing;  // left out when empty
  std::string source;
  std::optional<std::string> normalConvention;
  bool operator==(const VaultMaterial&) const = default;
};

using MaterialCell = Lww<VaultMaterial>;

struct SlotConfig {
  std::string set;  // the bound texture set; empty for none
  bool transparent = false;
  bool emissive = false;
  std::optional<float> emissiveStrength;
  std::optional<float> roughness;
  std::optional<float> normalScale;
  std::optional<float> opacity;
  std::optional<bool> flipNormalY;
  std::optional<std::map<std::string, std::string>> maps;
  std::optional<std::string> maskSource;
  std::optional<bool> alphaClip;
  std::optional<float> alphaCutoff;
  std::optional<float> metalness;
  std::optional<float> aoIntensity;
  std::optional<float> uvTiling;
  std::optional<std::string> tint;
  bool operator==(const SlotConfig&) const = default;
};

struct AssetFields {
  std::optional<Lww<std::uint8_t>> rating;
  std::optional<Lww<bool>> favorite;
  std::optional<Lww<std::string>> description;
  std::optional<Lww<std::map<std::string, SlotConfig>>> slots;
  bool operator==(const AssetFields&) const = default;
};

struct AssetState {
  AssetFields fields;
  std::map<std::string, TagCell> tags;
  std::optional<ThumbCell> thumb;
  std::optional<StatsCell> stats;
  Lww<bool> deleted{false, 0};
  bool operator==(const AssetState&) const = default;
};

using AliasCell = Lww<std::string>;

struct ActivityEntry {
  std::string op;
  std::string e;
  std::optional<std::string> d;
  std::int64_t hlc = 0;
  std::int64_t ts = 0;
  bool operator==(const ActivityEntry&) const = default;
};

struct StateDoc {
  std::uint32_t v = 1;
  std::string deviceId;
  std::string user;
  std::int64_t hlc = 0;
  std::map<std::string, AssetState> assets;
  std::map<std::string, AliasCell> aliases;
  std::map<std::string, MaterialCell> materials;
  std::map<std::string, xjson::Value> drawovers;
  std::vector<ActivityEntry> activity;  // oldest first
  // Top-level members this version does not know, kept as read.
  std::map<std::string, xjson::Value> extra;
  bool operator==(const StateDoc&) const = default;
};

// The stored bytes.
std::string state_doc_serialize(const StateDoc& doc);
// The document, or the text of the first error.
std::expected<StateDoc, std::string> state_doc_deserialize(std::string_view bytes);

// The records chips send in commands, read by the document's own rules.
std::expected<SlotConfig, std::string> read_slot_config(const xjson::Value& v);
std::expected<std::map<std::string, SlotConfig>, std::string> read_slot_map(const xjson::Value& v);
std::expected<VaultMaterial, std::string> read_vault_material(const xjson::Value& v);
std::expected<VaultBakedStats, std::string> read_baked_stats(const xjson::Value& v);

// The largest stamp the document carries: its own and those of every cell,
// alias, material and activity entry.
std::int64_t max_stamp(const StateDoc& doc);

}  // namespace tovel
