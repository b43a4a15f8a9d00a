#pragma once
// Helpers for reading JSON objects into records: exact keys, typed members,
// "missing field `k`" for required ones, null counting as absent where the
// record allows it; a present field of the wrong type is reported with its
// name ("field `k`: invalid type: ...").
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tovel/core/json.h"

namespace tovel {

// "field `k`: ", the prefix of a field's own failure.
std::string field_label(std::string_view key);

// A field's read, its failure prefixed with the field's name.
template <class T>
std::expected<T, std::string> in_field(std::string_view key, std::expected<T, std::string> v) {
  if (!v) return std::unexpected(field_label(key) + v.error());
  return v;
}

class RecordReader {
 public:
  // Fails unless the value is an object ("invalid type: ..., expected struct {name}").
  static std::expected<RecordReader, std::string> open(const Json& v, std::string_view record_name);

  const Json* find(std::string_view key) const;
  std::expected<std::string, std::string> req_string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> opt_string(std::string_view key) const;
  std::expected<std::uint64_t, std::string> req_u64(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> opt_u64(std::string_view key) const;
  std::expected<bool, std::string> req_bool(std::string_view key) const;
  // A missing key gives `def`; present values (also null) must be booleans.
  std::expected<bool, std::string> bool_or(std::string_view key, bool def) const;

 private:
  explicit RecordReader(const Json& v) : obj_(&v) {}
  const Json* obj_;
};

// Prefixes a nested record's message with nothing: serde-like readers report
// the innermost failure.
#define TOVEL_TRY(var, expr)              \
  auto var##_r = (expr);                  \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

}  // namespace tovel
