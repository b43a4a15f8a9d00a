/*
 * Turns the XML members of an open package into graphs with their inputs, outputs and presets.
 * read_sbsar_description repairs and parses each member's text, and append_description_graphs adds
 * the graphs it finds to one vector shared by all members. Inputs, outputs and preset values
 * without the attributes they need are skipped, while an unreadable archive or malformed
 * description fails the whole read. Within a graph, inputs must be read before presets, because
 * preset values take their type from them.
 */
#include <tovel/sbsar/description_reader.h>

#include <charconv>
#include <optional>

#include <tovel/core/text.h>
#include <tovel/sbsar/archive.h>

namespace tovel::sbsar {

namespace {

struct TypeInfo {
  const char* type;
  // Zero for image and string, whose values parse_value returns as text before it looks at the
  // count.
  unsigned components;
  bool integer;
};

// Type codes 0 to 10.
constexpr TypeInfo kTypes[] = {
    {"float", 1, false}, {"float2", 2, false}, {"float3", 3, false}, {"float4", 4, false},
    {"int", 1, true},    {"image", 0, false},  {"string", 0, false}, {"string", 0, false},
    {"int2", 2, true},   {"int3", 3, true},    {"int4", 4, true},
};

// A decimal code with an optional leading "+", at most 10.
std::optional<TypeInfo> type_from_code(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t code = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), code);
  // The limit of 10 keeps the index inside the eleven entries of kTypes; text left after the
  // digits, as in "4x", is refused too.
  if (ec != std::errc() || end != s.data() + s.size() || code > 10) return std::nullopt;
  return kTypes[code];
}

// Takes whole numbers only: "12.0", leftover text and values beyond int64 give nothing, and "+-3"
// is refused instead of read as -3.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Treats a null element, a missing attribute and an empty one alike, so callers can chain a
// fallback without testing the element first.
std::optional<std::string_view> non_empty(const XmlElement* e, std::string_view name) {
  if (!e) return std::nullopt;
  auto v = attribute(*e, name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Takes the first readable number of a list, so a per-component range such as "0,0,0" yields the
// single limit 0.
std::optional<double> first_number(const XmlElement& e, std::string_view name) {
  auto v = attribute(e, name);
  if (!v) return std::nullopt;
  auto numbers = parse_numbers(*v);
  if (numbers.empty()) return std::nullopt;
  return numbers[0];
}

// Gives nothing without an identifier or a known type code; read_graph then leaves the input out.
// Everything else has a fallback.
std::optional<SbsInput> read_input(const XmlElement& e) {
  auto id = attribute(e, "identifier");
  if (!id) return std::nullopt;
  auto type_text = attribute(e, "type");
  if (!type_text) return std::nullopt;
  auto info = type_from_code(trim_unicode_ws(*type_text));
  if (!info) return std::nullopt;

  SbsInput in;
  in.id = std::string(*id);
  in.type = info->type;
  in.components = info->components;
  in.integer = info->integer;
  const XmlElement* gui = find_child(e, "inputgui");
  if (auto w = non_empty(gui, "widget")) in.widget = std::string(*w);
  if (in.widget) {
    // The widget refines the type name only; components and integer keep what the type code gave.
    // A float4 shown as "color" still has four numbers, and a combobox int still has a
    // whole-number default.
    const std::string& w = *in.widget;
    if ((in.type == "float3" || in.type == "float4") && w == "color") in.type = "color";
    if (in.type == "int" && w == "combobox") in.type = "enum";
    if (in.type == "int" && w == "togglebutton") in.type = "bool";
  }
  in.label = std::string(non_empty(gui, "label").value_or(in.id));
  if (gui) in.group = std::string(attribute(*gui, "group").value_or(""));
  // Must follow the retyping above: an int with a togglebutton and default "1" becomes true, not
  // 1.
  in.default_value = parse_value(in.type, in.components, in.integer, attribute(e, "default"));
  if (gui) {
    // When several of these elements are present, the last in this order sets all three fields,
    // clearing those it does not give.
    for (const char* range : {"guislider", "guiangle", "guiposition"}) {
      const XmlElement* r = find_child(*gui, range);
      if (!r) continue;
      in.min = first_number(*r, "min");
      in.max = first_number(*r, "max");
      in.step = first_number(*r, "step");
    }
  }
  if (in.widget && *in.widget == "angle") in.unit = "deg";
  if (gui) {
    if (const XmlElement* combo = find_child(*gui, "guicombobox")) {
      for (const auto& item : combo->children) {
        if (item.name != "guicomboboxitem") continue;
        auto value_text = attribute(item, "value");
        if (!value_text) continue;
        // An item whose value is not a whole number is dropped, while one without text is kept
        // with an empty label.
        auto value = parse_i64(trim_unicode_ws(*value_text));
        if (!value) continue;
        in.enum_items.push_back({*value, std::string(attribute(item, "text").value_or(""))});
      }
    }
  }
  return in;
}

std::optional<SbsOutput> read_output(const XmlElement& e) {
  auto id = attribute(e, "identifier");
  if (!id) return std::nullopt;
  SbsOutput out;
  out.id = std::string(*id);
  const XmlElement* gui = find_child(e, "outputgui");
  std::string_view channel;
  if (gui) {
    if (const XmlElement* channels = find_child(*gui, "channels")) {
      if (const XmlElement* ch = find_child(*channels, "channel")) {
        auto names = attribute(*ch, "names");
        // Only the first name counts: "basecolor;normal" gives "basecolor". Without a semicolon,
        // find returns npos and substr keeps the whole text.
        if (names) channel = names->substr(0, names->find(';'));
      }
    }
  }
  // With no channel name, the identifier goes through the same table, so an output called "Height"
  // still gets the usage "height".
  out.usage = sbs_usage_name(channel.empty() ? std::string_view(out.id) : channel);
  out.label = std::string(non_empty(gui, "label").value_or(out.id));
  return out;
}

SbsPreset read_preset(const XmlElement& e, const std::vector<SbsInput>& inputs) {
  SbsPreset p;
  p.label = std::string(attribute(e, "label").value_or(""));
  for (const auto& pi : e.children) {
    if (pi.name != "presetinput") continue;
    auto id = attribute(pi, "identifier");
    if (!id) continue;
    // The fallback for an identifier that matches no input and has no usable type of its own: one
    // float.
    std::string type = "float";
    unsigned components = 1;
    bool integer = false;
    const SbsInput* known = nullptr;
    for (const auto& in : inputs)
      if (in.id == *id) {
        known = &in;
        break;
      }
    // The input's refined type is used, so a preset value takes the same JSON form as that input's
    // default, such as true or false for a togglebutton.
    if (known) {
      type = known->type;
      components = known->components;
      integer = known->integer;
    } else if (auto t = attribute(pi, "type")) {
      if (auto info = type_from_code(*t)) {
        type = info->type;
        components = info->components;
        integer = info->integer;
      }
    }
    // When an identifier is repeated within a preset, the last value replaces the earlier ones.
    p.values[std::string(*id)] = parse_value(type, components, integer, attribute(pi, "value"));
  }
  return p;
}

}  // namespace

SbsGraph read_graph(const XmlElement& graph) {
  SbsGraph g;
  g.url = std::string(attribute(graph, "pkgurl").value_or(""));
  auto label = non_empty(&graph, "label");
  // An empty label counts as missing, and the last part of the package URL is used instead.
  g.label = label ? std::string(*label) : label_from_url(g.url);
  if (const XmlElement* inputs = find_child(graph, "inputs")) {
    for (const auto& c : inputs->children)
      if (c.name == "input")
        if (auto in = read_input(c)) g.inputs.push_back(std::move(*in));
  }
  if (const XmlElement* outputs = find_child(graph, "outputs")) {
    for (const auto& c : outputs->children)
      if (c.name == "output")
        if (auto out = read_output(c)) g.outputs.push_back(std::move(*out));
  }
  // Needs g.inputs complete, as read_preset looks up each value's type there. Presets are kept
  // even when they hold no values.
  if (const XmlElement* presets = find_child(graph, "sbspresets")) {
    for (const auto& c : presets->children)
      if (c.name == "sbspreset") g.presets.push_back(read_preset(c, g.inputs));
  }
  return g;
}

// Adds to graphs without clearing it, so several members can contribute; on failure the vector is
// unchanged.
std::expected<void, std::string> append_description_graphs(const XmlElement& root, std::vector<SbsGraph>& graphs) {
  const XmlElement* desc = find_child(root, "sbsdescription");
  if (!desc) return std::unexpected(std::string("xml: no <sbsdescription>"));
  const XmlElement* list = find_child(*desc, "graphs");
  if (!list) return std::unexpected(std::string("xml: no <graphs>"));
  for (const auto& c : list->children)
    if (c.name == "graph") graphs.push_back(read_graph(c));
  return {};
}

std::expected<std::vector<SbsGraph>, std::string> read_sbsar_description(int fd) {
  auto members = read_xml_members(fd);
  if (!members) return std::unexpected(std::move(members.error()));
  if (members->empty()) return std::unexpected(std::string("sbsar has no description XML"));
  std::vector<SbsGraph> graphs;
  for (const auto& m : *members) {
    const std::string text =
        replace_invalid_utf8(std::string_view(reinterpret_cast<const char*>(m.data.data()), m.data.size()));
    // A plain text test before parsing, so other XML members in the package are passed over and
    // cannot fail the read by being malformed.
    if (text.find("<sbsdescription") == std::string::npos) continue;
    auto root = parse_xml(text);
    if (!root) return std::unexpected(std::move(root.error()));
    if (auto ok = append_description_graphs(*root, graphs); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Reached when no member held a description, or when those that did had an empty graph list.
  if (graphs.empty()) return std::unexpected(std::string("sbsar description lists no graphs"));
  return graphs;
}

}  // namespace tovel::sbsar
