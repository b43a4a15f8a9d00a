#pragma once
// JSON for files that other machines and other versions read and write: the
// vault's store, index, manifest and state documents.
//
// The reader keeps every member as written, repeats included, so that the
// typed reader decides what a repeat means (an error in a record, the later
// value in a map). It keeps whether a number was written as an integer, and
// it is strict about framing: exactly one value, only space, tab, line feed
// and carriage return around it (a byte-order mark is refused), valid UTF-8,
// and a nesting limit.
//
// The writer produces the stored form: two spaces per level, "{}" and "[]"
// for empty containers, no final line break, and single- or double-precision
// numbers as the shortest text that reads back as the same value ("0.1",
// whole numbers with ".0").
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovel::xjson {

struct Value;
using Member = std::pair<std::string, Value>;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;   // Int: integers below zero
  std::uint64_t u = 0;  // UInt: integers from zero
  double f = 0;         // Float: every number written with a fraction or an exponent
  std::string s;
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, repeated keys kept

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool operator==(const Value&) const = default;
};

// Nesting limit of the stored files; the outermost value counts as level 1.
inline constexpr std::size_t kMaxDepth = 127;

// Parses one document. Errors read like "trailing characters at line 1
// column 3" or "recursion limit exceeded at line 1 column 128".
std::expected<Value, std::string> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// The shortest decimal text that reads back as the same value; ".0" is
// added to whole numbers. Only for finite values.
std::string float_text(float f);
std::string double_text(double d);

// Builds the stored form token by token.
class PrettyWriter {
 public:
  // base_depth > 0 renders a value that will sit inside containers of a
  // larger document at that depth (see raw()).
  explicit PrettyWriter(std::size_t base_depth = 0) : base_(base_depth) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void i64(std::int64_t n);
  void u64(std::uint64_t n);
  // Non-finite values cannot be written as numbers; f32 writes them as null.
  void f32(float f);
  void f64(double d);
  // A value rendered by a writer made with base_depth equal to this
  // writer's current depth.
  void raw(std::string_view rendered);
  // A value already in this two-space form at the outermost level (another
  // writer's text, or a JSON library's pretty form), indented to sit here.
  void nested(std::string_view rendered);
  // Room for a document of about this many bytes, for large rewrites.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // Any value: objects with their keys in byte order, a repeated key once
  // with its later value; numbers in their own form.
  void value(const Value& v);

  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  struct Frame {
    bool object;
    std::size_t count;
  };
  std::size_t base_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
  std::string out_;
};

// Appends s as a JSON string: quotation mark, backslash and control
// characters escaped, everything else as it is.
void append_quoted(std::string& out, std::string_view s);

// ---- typed reading -------------------------------------------------------
// Messages follow one pattern: "invalid type: string \"x\", expected u8",
// "invalid value: integer `256`, expected u8", "missing field `v`",
// "duplicate field `hlc`".

std::string describe(const Value& v);
std::string invalid_type(const Value& v, std::string_view expected);

std::expected<bool, std::string> read_bool(const Value& v);
std::expected<std::string, std::string> read_string(const Value& v);
std::expected<std::int64_t, std::string> read_i64(const Value& v);
std::expected<std::uint64_t, std::string> read_u64(const Value& v);
std::expected<std::uint32_t, std::string> read_u32(const Value& v);
std::expected<std::uint8_t, std::string> read_u8(const Value& v);
// Any number, narrowed to single precision.
std::expected<float, std::string> read_f32(const Value& v);

// Names where a nested failure happened: "field `a.b`: {innermost}".
std::string within(std::string_view key, const std::string& error);

// One member of a record: its key, whether it must be present, and what to
// do with its value.
struct Field {
  std::string_view key;
  bool required;
  std::function<std::expected<void, std::string>(const Value&)> read;
};

// Reads an object as the record `name`: members in document order, each
// listed key at most once, unlisted keys skipped; then the first missing
// required key in the order listed. `rest` (optional) receives the members
// that no field lists.
std::expected<void, std::string> read_record(const Value& v, std::string_view name, std::initializer_list<Field> fields,
                                             const std::function<void(const Member&)>& rest = {});

// Reads an object whose keys are data: a repeated key keeps its later value.
template <class T>
std::expected<std::map<std::string, T>, std::string> read_map(
    const Value& v, const std::function<std::expected<T, std::string>(const Value&)>& read) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (const auto& [k, item] : v.members) {
    auto r = read(item);
    if (!r) return std::unexpected(within(k, r.error()));
    out.insert_or_assign(k, std::move(*r));
  }
  return out;
}

template <class T>
std::expected<std::vector<T>, std::string> read_array(
    const Value& v, const std::function<std::expected<T, std::string>(const Value&)>& read) {
  if (v.kind != Value::Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = read(item);
    if (!r) return std::unexpected(within(std::to_string(out.size()), r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// Stores a member's value into `slot`; the usual body of a Field.
template <class T, class F>
std::function<std::expected<void, std::string>(const Value&)> into(T& slot, F read) {
  return [&slot, read](const Value& v) -> std::expected<void, std::string> {
    auto r = read(v);
    if (!r) return std::unexpected(r.error());
    slot = std::move(*r);
    return {};
  };
}
// The same for a member that may be missing or null.
template <class T, class F>
std::function<std::expected<void, std::string>(const Value&)> into_opt(std::optional<T>& slot, F read) {
  return [&slot, read](const Value& v) -> std::expected<void, std::string> {
    if (v.is_null()) {
      slot.reset();
      return {};
    }
    auto r = read(v);
    if (!r) return std::unexpected(r.error());
    slot = std::move(*r);
    return {};
  };
}

// "unknown variant `x`, expected one of `a`, `b`"
std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> names);

}  // namespace tovel::xjson
