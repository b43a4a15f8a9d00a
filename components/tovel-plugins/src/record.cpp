/*
 * Pairs the names a record expects with the members of a JSON value and hands them out through
 * typed getters whose errors are plain text. open fills the list once, and each getter then goes
 * through find. The list holds pointers into the caller's JSON, not copies, so that document must
 * stay alive and unchanged for as long as the Fields is used.
 */
#include "tovel/plugins/record.h"

namespace tovel::plugins {

std::expected<Fields, std::string> Fields::open(const Json& v, std::string_view record,
                                                std::vector<std::string_view> names, bool allow_array) {
  Fields f;
  f.record_ = std::string(record);
  if (v.is_object()) {
    for (auto name : names) {
      auto it = v.find(std::string(name));
      // An absent key is stored as a null pointer, while a key holding JSON null keeps a pointer
      // to that value, so the getters can tell the two apart. Keys outside names are dropped
      // without an error.
      f.fields_.emplace_back(name, it == v.end() ? nullptr : &*it);
    }
    return f;
  }
  if (allow_array && v.is_array()) {
    // Array elements match names by position. With three names, two elements leave the third field
    // absent, while four elements are an error.
    if (v.size() > names.size()) {
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct " + f.record_ +
                             " with " + std::to_string(names.size()) + " elements");
    }
    for (std::size_t i = 0; i < names.size(); ++i) f.fields_.emplace_back(names[i], i < v.size() ? &v[i] : nullptr);
    return f;
  }
  return std::unexpected(invalid_type(v, "struct " + f.record_));
}

std::expected<std::optional<Fields>, std::string> Fields::opt_record(std::string_view key, std::string_view record,
                                                                     std::vector<std::string_view> names,
                                                                     bool allow_array) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<Fields>{};
  auto f = open(*v, record, std::move(names), allow_array);
  if (!f) return std::unexpected(label(key) + f.error());
  // Set only after open succeeds, which is why open's own error gets its label here. A parent path
  // "a." and key "b" give "a.b.".
  f->path_ = path_ + std::string(key) + ".";
  return std::optional<Fields>(std::move(*f));
}

const Json* Fields::find(std::string_view key) const {
  for (const auto& [k, v] : fields_) {
    // A name that was never passed to open gives the same null as an absent field, so a misspelt
    // key reads as missing.
    if (k == key) return v;
  }
  return nullptr;
}

std::expected<std::string, std::string> Fields::req_string(std::string_view key) const {
  const Json* v = find(key);
  // Only an absent key counts as missing; an explicit null goes on to read_string.
  if (!v) return std::unexpected(missing_field(key));
  return named(key, read_string(*v));
}

std::expected<std::optional<std::string>, std::string> Fields::opt_string(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  auto s = read_string(*v);
  if (!s) return std::unexpected(label(key) + s.error());
  return std::optional<std::string>(std::move(*s));
}

std::expected<std::uint64_t, std::string> Fields::req_u64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing_field(key));
  return named(key, read_u64(*v));
}

std::expected<std::uint32_t, std::string> Fields::req_u32(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing_field(key));
  return named(key, read_u32(*v));
}

std::expected<std::optional<std::uint64_t>, std::string> Fields::opt_u64(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  auto n = read_u64(*v);
  if (!n) return std::unexpected(label(key) + n.error());
  return std::optional<std::uint64_t>(*n);
}

std::expected<std::optional<std::uint32_t>, std::string> Fields::opt_u32(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::uint32_t>{};
  auto n = read_u32(*v);
  if (!n) return std::unexpected(label(key) + n.error());
  return std::optional<std::uint32_t>(*n);
}

std::expected<bool, std::string> Fields::bool_or(std::string_view key, bool def) const {
  const Json* v = find(key);
  // The default stands in for an absent key only, unlike the opt_ getters, which also accept null.
  if (!v) return def;
  return named(key, read_bool(*v));
}

std::expected<std::vector<std::string>, std::string> Fields::strings(std::string_view key, bool null_is_absent) const {
  const Json* v = find(key);
  std::vector<std::string> out;
  if (!v || (null_is_absent && v->is_null())) return out;
  if (!v->is_array()) return std::unexpected(label(key) + invalid_type(*v, "a sequence"));
  for (const auto& e : *v) {
    auto s = read_string(e);
    // One bad element fails the whole list, and the label names the field, not the element's
    // position.
    if (!s) return std::unexpected(label(key) + s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<Json, std::string> Fields::req_value(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing_field(key));
  return *v;
}

Json Fields::value_or_null(std::string_view key) const {
  const Json* v = find(key);
  // The caller cannot tell an absent key from an explicit null here.
  return v ? *v : Json(nullptr);
}

}  // namespace tovel::plugins
