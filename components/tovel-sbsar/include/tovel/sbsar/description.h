#pragma once
// The material description model: graphs, inputs, outputs and presets, and
// its JSON form (keys in field order; optional fields left out when unset).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tovel/core/json.h>

namespace tovel::sbsar {

struct SbsEnumItem {
  std::int64_t value = 0;
  std::string label;
};

struct SbsInput {
  std::string id;
  std::string label;
  std::string group;
  std::string type;  // float, float2..4, color, int, int2..4, bool, enum, image, string
  std::optional<std::string> widget;
  Json default_value;
  std::optional<double> min, max, step;
  std::optional<std::string> unit;
  std::vector<SbsEnumItem> enum_items;
  unsigned components = 0;  // never written
  bool integer = false;     // never written
};

struct SbsOutput {
  std::string id;
  std::string usage;
  std::string label;
};

struct SbsPreset {
  std::string label;
  std::map<std::string, Json> values;  // written in ascending key order
};

struct SbsGraph {
  std::string url;
  std::string label;
  std::vector<SbsInput> inputs;
  std::vector<SbsOutput> outputs;
  std::vector<SbsPreset> presets;
};

struct SbsDescription {
  std::vector<SbsGraph> graphs;
  std::optional<std::string> engine;  // never set in this version
  std::uint32_t max_size_log2 = 13;
  std::string source;  // "xml" or "sbsrender"
};

Json to_json(const SbsEnumItem& v);
Json to_json(const SbsInput& v);
Json to_json(const SbsOutput& v);
Json to_json(const SbsPreset& v);
Json to_json(const SbsGraph& v);
Json to_json(const SbsDescription& v);

// A value shaped by its type: text for "image" and "string", a boolean for
// "bool", otherwise one number or an array of `components` numbers (whole
// numbers rounded half away from zero when `integer`).
Json parse_value(std::string_view type, unsigned components, bool integer, std::optional<std::string_view> text);
// The finite numbers of a comma-separated list; other pieces are dropped.
std::vector<double> parse_numbers(std::string_view text);
// The last path segment after every leading "pkg://" is removed.
std::string label_from_url(std::string_view url);
// The canonical map name of a channel or output name.
std::string sbs_usage_name(std::string_view name);

}  // namespace tovel::sbsar
