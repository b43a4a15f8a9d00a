/*
 * Reads typed fields out of one JSON object. RecordReader::open accepts nothing but an object, and
 * each later read goes through find and then a read_* conversion, so an absent key and a value of
 * the wrong type give different errors. Failures come back as text, not exceptions.
 */
#include "tovel/stores/record_reader.h"

namespace tovel {

std::string field_label(std::string_view key) { return "field `" + std::string(key) + "`: "; }

std::expected<RecordReader, std::string> RecordReader::open(const Json& v, std::string_view record_name) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct " + std::string(record_name)));
  return RecordReader(v);
}

// Null means the key is absent; a JSON null comes back as a pointer to that value. The pointer
// leads into the object itself, so it holds only while that object lives unchanged.
const Json* RecordReader::find(std::string_view key) const {
  auto it = obj_->find(std::string(key));
  return it == obj_->end() ? nullptr : &*it;
}

std::expected<std::string, std::string> RecordReader::req_string(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing_field(key));
  return in_field(key, read_string(*v));
}

std::expected<std::optional<std::string>, std::string> RecordReader::opt_string(std::string_view key) const {
  const Json* v = find(key);
  // Absent and null both count as "not set"; any other value must convert.
  if (!v || v->is_null()) return std::optional<std::string>{};
  auto s = read_string(*v);
  if (!s) return std::unexpected(field_label(key) + s.error());
  return std::optional<std::string>(std::move(*s));
}

std::expected<std::uint64_t, std::string> RecordReader::req_u64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing_field(key));
  return in_field(key, read_u64(*v));
}

std::expected<std::optional<std::uint64_t>, std::string> RecordReader::opt_u64(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  auto n = read_u64(*v);
  if (!n) return std::unexpected(field_label(key) + n.error());
  return std::optional<std::uint64_t>(*n);
}

std::expected<bool, std::string> RecordReader::req_bool(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing_field(key));
  return in_field(key, read_bool(*v));
}

std::expected<bool, std::string> RecordReader::bool_or(std::string_view key, bool def) const {
  const Json* v = find(key);
  // Only an absent key takes the default. An explicit null goes on to read_bool.
  if (!v) return def;
  return in_field(key, read_bool(*v));
}

}  // namespace tovel
