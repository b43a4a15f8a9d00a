#include "tovel/core/json.h"

#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace tovel {

namespace {

struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string strip_library_prefix(std::string what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 1: ..." -> the part after "] "
  if (auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != std::string::npos) {
    return what.substr(pos + 2);
  }
  return what;
}

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  auto cb = [&keys](int /*depth*/, Json::parse_event_t ev, Json& parsed) -> bool {
    switch (ev) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        if (!keys.empty() && !keys.back().insert(k).second) {
          throw DuplicateKey("duplicate field `" + k + "`");
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(strip_library_prefix(e.what()));
  }
}

std::expected<std::string, std::string> to_compact(const Json& value) {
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
