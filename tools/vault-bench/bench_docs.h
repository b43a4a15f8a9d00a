#pragma once
// The state documents the vault benchmarks generate: one device's edits of
// `assets` assets ("blake3:" and the asset's number in 64 hex digits), each
// with a rating, tags and a slot map, and 300 activity entries.
#include <cstdio>
#include <map>
#include <string>

#include "tovel/core/state_doc.h"

namespace tovel::bench {

inline std::string bench_asset_id(int i) {
  char id[80];
  std::snprintf(id, sizeof id, "blake3:%064x", i);
  return id;
}

inline StateDoc make_doc(const std::string& device, int assets) {
  StateDoc d;
  d.deviceId = device;
  d.user = "bench";
  d.hlc = 1'800'000'000'000;
  for (int i = 0; i < assets; ++i) {
    AssetState& a = d.assets[bench_asset_id(i)];
    a.fields.rating = Lww<std::uint8_t>{static_cast<std::uint8_t>(i % 6), d.hlc - i};
    a.tags["tag" + std::to_string(i % 7)] = TagCell{true, d.hlc - i};
    a.tags["wip"] = TagCell{i % 2 == 0, d.hlc - i};
    SlotConfig s;
    s.set = "set" + std::to_string(i % 13);
    s.roughness = 0.5f;
    s.uvTiling = 2.0f;
    a.fields.slots = Lww<std::map<std::string, SlotConfig>>{{{"body", s}, {"trim", s}}, d.hlc - i};
  }
  for (int i = 0; i < 300; ++i) d.activity.push_back(ActivityEntry{"meta.set", "blake3:a", "rating=3", d.hlc - i, d.hlc - i});
  return d;
}

}  // namespace tovel::bench
