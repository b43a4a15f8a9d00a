#include "tovel/core/json.h"
#include "tovel/core/exact_json.h"
#include "tovel/core/json_depth.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace tovel {

namespace {

std::string strip_library_prefix(std::string what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 1: ..." -> the part after "] "
  if (auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != std::string::npos) {
    return what.substr(pos + 2);
  }
  return what;
}

// "recursion limit exceeded at line {l} column {c}", placed on the bracket
// that opens the first level past the limit, as the exact reader places it.
// The parser has accepted everything before that bracket, so counting
// brackets outside strings finds it.
std::string depth_error(std::string_view text) {
  std::size_t depth = 0, line = 1, line_start = 0;
  bool in_string = false, escaped = false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '\n') {
      ++line;
      line_start = k + 1;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth) {
        return "recursion limit exceeded at line " + std::to_string(line) + " column " + std::to_string(k + 1 - line_start);
      }
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return "recursion limit exceeded";
}

// Stands in for the document builder where a text is only checked: every
// value is accepted and nothing is kept.
struct NoDocument {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
};

// Builds the document as the library's own reader does (or, with NoDocument,
// only reads it), refusing a level past the limit and, when asked, a key
// repeated within one object.
template <class Dom>
class LimitedSax {
 public:
  LimitedSax(Dom dom, bool unique_keys) : dom_(std::move(dom)), unique_keys_(unique_keys) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t n) {
    if (!enter()) return false;
    if (unique_keys_) keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    if (unique_keys_ && !keys_.back().insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    if (unique_keys_) keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = strip_library_prefix(e.what());
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kJsonMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  Dom dom_;
  bool unique_keys_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::vector<std::set<std::string>> keys_;
  std::string error_;
};

template <class Dom>
std::expected<void, std::string> read_limited(std::string_view text, Dom dom, bool unique_keys) {
  LimitedSax<Dom> sax(std::move(dom), unique_keys);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(strip_library_prefix(e.what()));
  }
  if (sax.too_deep()) return std::unexpected(depth_error(text));
  if (!ok) return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return {};
}

std::expected<Json, std::string> parse_limited(std::string_view text, bool unique_keys) {
  Json root;
  auto read = read_limited(text, nlohmann::detail::json_sax_dom_parser<Json>(root, /*allow_exceptions=*/false),
                           unique_keys);
  if (!read) return std::unexpected(std::move(read.error()));
  return root;
}

// Whether a parsed object repeats a key (keys compared as decoded text).
bool repeats_a_key(std::vector<std::string_view>& keys) {
  if (keys.size() < 2) return false;
  if (keys.size() <= 16) {
    for (std::size_t i = 1; i < keys.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (keys[i] == keys[j]) return true;
    return false;
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// A quick yes to "is this one sound document": simdjson reads it, then the
// tree is walked for the two rules simdjson does not apply (the nesting limit
// and no repeated key). It only ever says yes to a text the strict reader
// accepts; anything it refuses (a big integer, a byte order mark, a real
// fault) goes to the strict reader, which has the last word and the words
// for the error.
bool quick_check(std::string_view text) {
  // A parser keeps up to about 14 bytes per byte of the largest text it has read;
  // each thread keeps one for texts up to 128 KiB (the usual answers) and a
  // larger text gets a parser of its own, so no thread holds more than
  // about 2 MB for this.
  constexpr std::size_t kKeptParserLimit = std::size_t{128} << 10;
  thread_local simdjson::dom::parser kept;
  std::optional<simdjson::dom::parser> own;
  simdjson::dom::parser* parser = &kept;
  if (text.size() > kKeptParserLimit) parser = &own.emplace();
  simdjson::dom::element root;
  if (parser->parse(text.data(), text.size(), /*realloc_if_needed=*/true).get(root)) return false;
  std::vector<std::pair<simdjson::dom::element, std::size_t>> todo{{root, 0}};
  std::vector<std::string_view> keys;
  while (!todo.empty()) {
    const simdjson::dom::element e = todo.back().first;
    const std::size_t depth = todo.back().second;
    todo.pop_back();
    const auto type = e.type();
    if (type != simdjson::dom::element_type::ARRAY && type != simdjson::dom::element_type::OBJECT) continue;
    if (depth + 1 > kJsonMaxDepth) return false;
    auto nested = [&](simdjson::dom::element child) {
      const auto t = child.type();
      if (t == simdjson::dom::element_type::ARRAY || t == simdjson::dom::element_type::OBJECT) todo.emplace_back(child, depth + 1);
    };
    if (type == simdjson::dom::element_type::ARRAY) {
      simdjson::dom::array a;
      if (e.get_array().get(a)) return false;
      for (simdjson::dom::element child : a) nested(child);
    } else {
      simdjson::dom::object o;
      if (e.get_object().get(o)) return false;
      keys.clear();
      for (simdjson::dom::key_value_pair field : o) {
        keys.push_back(field.key);
        nested(field.value);
      }
      if (repeats_a_key(keys)) return false;
    }
  }
  return true;
}

// Appends a string as the library writes it (ensure_ascii off: the same
// escapes as the exact writer's); false for text that is not UTF-8, which
// the library refuses with its own words.
bool write_string(std::string& out, const std::string& s) {
  if (!simdjson::validate_utf8(s.data(), s.size())) return false;
  xjson::append_quoted(out, s);
  return true;
}

// The compact form, written byte for byte as the library's dump() writes it
// but with plain runs of a string passed over eight bytes at a time, and
// without recursion.
// Numbers with a fraction, binary values and anything else go through the
// library's own writer. False where the library would refuse (text that is
// not UTF-8).
bool write_compact(const Json& root, std::string& out) {
  struct Level {
    const Json* value;
    Json::const_iterator next;
    bool first;
  };
  std::vector<Level> levels;
  std::optional<nlohmann::detail::serializer<Json>> library;
  auto value = [&](const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        out.append("null");
        return true;
      case Json::value_t::boolean:
        out.append(v.get_ref<const bool&>() ? "true" : "false");
        return true;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned: {
        char digits[24];
        auto r = v.is_number_unsigned() ? std::to_chars(digits, digits + sizeof digits, v.get_ref<const Json::number_unsigned_t&>())
                                        : std::to_chars(digits, digits + sizeof digits, v.get_ref<const Json::number_integer_t&>());
        out.append(digits, r.ptr);
        return true;
      }
      case Json::value_t::string:
        return write_string(out, v.get_ref<const Json::string_t&>());
      case Json::value_t::object:
      case Json::value_t::array:
        out.push_back(v.is_object() ? '{' : '[');
        levels.push_back({&v, v.cbegin(), true});
        return true;
      default:
        // The library's writer hands each value's text straight to the
        // string, so it can share `out` with the code above.
        if (!library) library.emplace(nlohmann::detail::output_adapter<char>(out), ' ');
        library->dump(v, false, false, 0);
        return true;
    }
  };
  if (!value(root)) return false;
  while (!levels.empty()) {
    Level& level = levels.back();
    const bool object = level.value->is_object();
    if (level.next == level.value->cend()) {
      out.push_back(object ? '}' : ']');
      levels.pop_back();
      continue;
    }
    if (!level.first) out.push_back(',');
    level.first = false;
    const Json& child = *level.next;
    if (object) {
      if (!write_string(out, level.next.key())) return false;
      out.push_back(':');
    }
    ++level.next;
    if (!value(child)) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> check_json_strict(std::string_view text) {
  if (quick_check(text)) return {};
  return read_limited(text, NoDocument{}, true);
}

std::expected<Json, std::string> parse_json_strict(std::string_view text) { return parse_limited(text, true); }

std::expected<Json, std::string> parse_json(std::string_view text) { return parse_limited(text, false); }

std::size_t json_depth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo{{&value, 1}};
  while (!todo.empty()) {
    auto [v, level] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, level);
    if (v->is_structured())
      for (const auto& child : *v) todo.emplace_back(&child, level + 1);
  }
  return deepest;
}

std::expected<std::string, std::string> to_compact(const Json& value) {
  std::string out;
  if (write_compact(value, out)) return out;
  // Refused: the library says why in its own words.
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(strip_library_prefix(e.what()));
  }
}

std::expected<std::string, std::string> to_pretty(const Json& value) {
  try {
    return value.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(strip_library_prefix(e.what()));
  }
}

std::string json_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + json_unexpected(value) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

namespace {
std::expected<std::uint64_t, std::string> read_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
  std::string expected(name);
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " + expected);
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " + expected);
    }
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(v, expected));
}
}  // namespace

std::expected<std::uint64_t, std::string> read_u64(const Json& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}
std::expected<std::uint32_t, std::string> read_u32(const Json& v) {
  auto n = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint32_t>(*n);
}
std::expected<std::uint8_t, std::string> read_u8(const Json& v) {
  auto n = read_unsigned(v, 255, "u8");
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint8_t>(*n);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

Json sorted_json(const Json& v) {
  if (v.is_object()) {
    std::map<std::string, const Json*> m;
    for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = &it.value();
    Json o = Json::object();
    for (auto& [k, x] : m) o[k] = sorted_json(*x);
    return o;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (auto& x : v) a.push_back(sorted_json(x));
    return a;
  }
  return v;
}

}  // namespace tovel
