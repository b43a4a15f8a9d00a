#pragma once
// Reading JSON records the way chips write them: an object with exact keys
// (unknown keys ignored; a key given twice is refused by the strict parser)
// or, where allowed, an array giving the fields by position. A field of the
// wrong type is reported with its name ("field `opts.exts`: invalid type:
// ..."), so a chip's author sees which part of the request was wrong.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/json.h"
#include "tovel/stores/record_reader.h"

namespace tovel::plugins {

class Fields {
 public:
  // `names` lists the record's fields in their order (the positional order).
  static std::expected<Fields, std::string> open(const Json& v, std::string_view record,
                                                 std::vector<std::string_view> names, bool allow_array);

  // nullptr when the field is absent.
  const Json* find(std::string_view key) const;

  std::expected<std::string, std::string> req_string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> opt_string(std::string_view key) const;
  std::expected<std::uint64_t, std::string> req_u64(std::string_view key) const;
  std::expected<std::uint32_t, std::string> req_u32(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> opt_u64(std::string_view key) const;
  std::expected<std::optional<std::uint32_t>, std::string> opt_u32(std::string_view key) const;
  std::expected<bool, std::string> bool_or(std::string_view key, bool def) const;
  // A list of texts; absent (or null when `null_is_absent`) gives an empty list.
  std::expected<std::vector<std::string>, std::string> strings(std::string_view key, bool null_is_absent = false) const;
  // Any JSON value; required means present (null is a value).
  std::expected<Json, std::string> req_value(std::string_view key) const;
  Json value_or_null(std::string_view key) const;
  // A nested record; absent or null gives none. Its own failures name the
  // field through this one ("opts.maxEntries").
  std::expected<std::optional<Fields>, std::string> opt_record(std::string_view key, std::string_view record,
                                                               std::vector<std::string_view> names,
                                                               bool allow_array) const;

 private:
  template <class T>
  std::expected<T, std::string> named(std::string_view key, std::expected<T, std::string> v) const {
    return in_field(path_ + std::string(key), std::move(v));
  }
  std::string label(std::string_view key) const { return field_label(path_ + std::string(key)); }

  std::string record_;
  std::string path_;  // "outer." for a nested record
  std::vector<std::pair<std::string_view, const Json*>> fields_;
};

}  // namespace tovel::plugins
