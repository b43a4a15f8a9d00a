/*
 * Writes the description structs as JSON and holds the text rules the XML reader uses for numbers,
 * typed values, labels and usage names. The to_json overloads nest from the description down to
 * the enum items. Unset optional fields of an input are left out, while an unset engine is written
 * as null. parse_value builds on parse_numbers and shapes its result by type and component count,
 * so short or unreadable text still gives a value of the expected form.
 */
#include <tovel/sbsar/description.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <tovel/core/text.h>

namespace tovel::sbsar {

Json to_json(const SbsEnumItem& v) {
  Json j = Json::object();
  j["value"] = v.value;
  j["label"] = v.label;
  return j;
}

Json to_json(const SbsInput& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["label"] = v.label;
  j["group"] = v.group;
  j["type"] = v.type;
  if (v.widget) j["widget"] = *v.widget;
  j["default"] = v.default_value;
  if (v.min) j["min"] = *v.min;
  if (v.max) j["max"] = *v.max;
  if (v.step) j["step"] = *v.step;
  if (v.unit) j["unit"] = *v.unit;
  if (!v.enum_items.empty()) {
    Json items = Json::array();
    for (const auto& item : v.enum_items) items.push_back(to_json(item));
    j["enumItems"] = std::move(items);
  }
  return j;
}

Json to_json(const SbsOutput& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["usage"] = v.usage;
  j["label"] = v.label;
  return j;
}

Json to_json(const SbsPreset& v) {
  Json j = Json::object();
  j["label"] = v.label;
  Json values = Json::object();
  for (const auto& [k, value] : v.values) values[k] = value;  // std::map iterates in byte order
  j["values"] = std::move(values);
  return j;
}

Json to_json(const SbsGraph& v) {
  Json j = Json::object();
  j["url"] = v.url;
  j["label"] = v.label;
  // Overload resolution on the item type picks the matching to_json; an empty list is still
  // written, as an empty array.
  auto list = [](const auto& items) {
    Json a = Json::array();
    for (const auto& item : items) a.push_back(to_json(item));
    return a;
  };
  j["inputs"] = list(v.inputs);
  j["outputs"] = list(v.outputs);
  j["presets"] = list(v.presets);
  return j;
}

Json to_json(const SbsDescription& v) {
  Json j = Json::object();
  Json graphs = Json::array();
  for (const auto& g : v.graphs) graphs.push_back(to_json(g));
  j["graphs"] = std::move(graphs);
  j["engine"] = v.engine ? Json(*v.engine) : Json(nullptr);
  j["maxSizeLog2"] = v.max_size_log2;
  j["source"] = v.source;
  return j;
}

namespace {

// Accepts a piece only if all of it is a finite number, so "1.5px" gives nothing. from_chars takes
// no leading plus, so one is removed first; the sign check then keeps "+-1" from reading as -1.
std::optional<double> parse_finite(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as (nearly) zero; overflow is not finite.
    const std::string copy(s);
    // from_chars leaves v untouched here and does not tell the two cases apart; strtod gives about
    // 0 for "1e-400" and infinity for "1e400".
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // Also drops "inf" and "nan", which from_chars accepts.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The first literal becomes 2^63 as a
// double, so >= catches the values whose cast to int64 would be undefined.
Json whole(double v) {
  const double r = std::round(v);
  if (r >= 9223372036854775807.0) return Json(INT64_MAX);
  if (r <= -9223372036854775808.0) return Json(INT64_MIN);
  return Json(static_cast<std::int64_t>(r));
}

}  // namespace

// Unreadable pieces are dropped, not read as zero, so later numbers move up: "1,x,3" gives {1, 3}.
std::vector<double> parse_numbers(std::string_view text) {
  std::vector<double> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        trim_unicode_ws(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (auto v = parse_finite(piece)) out.push_back(*v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Json parse_value(std::string_view type, unsigned components, bool integer, std::optional<std::string_view> text) {
  if (type == "image" || type == "string") return Json(text ? std::string(*text) : std::string());
  std::vector<double> numbers = text ? parse_numbers(*text) : std::vector<double>{};
  if (type == "bool") return Json(!numbers.empty() && numbers[0] != 0.0);
  // At least one, so numbers[0] exists below. Missing components become 0 and extra ones are
  // ignored: "0.5,1" with three components gives [0.5, 1, 0].
  const std::size_t want = components > 1 ? components : 1;
  if (numbers.size() < want) numbers.resize(want, 0.0);
  auto number = [&](double v) { return integer ? whole(v) : Json(v); };
  if (components > 1) {
    Json a = Json::array();
    for (std::size_t i = 0; i < components; ++i) a.push_back(number(numbers[i]));
    return a;
  }
  return number(numbers[0]);
}

std::string label_from_url(std::string_view url) {
  while (url.starts_with("pkg://")) url.remove_prefix(6);
  const std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Names outside the table come back trimmed and in lower case: " Metalness " gives "metallic",
// "Mask" gives "mask".
std::string sbs_usage_name(std::string_view name) {
  std::string s(trim_unicode_ws(name));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  struct Word {
    std::string_view name, usage;
  };
  // Compared with the already lowered name as a whole, so the keys must be lower case.
  static constexpr Word table[] = {
      {"ao", "ao"},           {"ambientocclusion", "ao"}, {"ambient_occlusion", "ao"}, {"basecolor", "basecolor"},
      {"base_color", "basecolor"}, {"normal", "normal"},   {"roughness", "roughness"},  {"metallic", "metallic"},
      {"metalness", "metallic"}, {"height", "height"},     {"displacement", "height"},  {"alpha", "opacity"},
      {"opacity", "opacity"}, {"emissive", "emissive"},    {"emission", "emissive"},
  };
  for (const auto& w : table)
    if (s == w.name) return std::string(w.usage);
  return s;
}

}  // namespace tovel::sbsar
