/*
 * Reads JSON text into a Value tree, writes indented JSON, and reads typed fields out of a tree
 * with descriptive errors. parse checks the UTF-8 and then runs Parser, a recursive descent over
 * one cursor whose failures are stored in err_ and passed up as false. PrettyWriter places commas
 * and line breaks in before_value, so its calls must follow the nesting of the document.
 * read_record matches an object's members to a field list, and within adds the key to an error on
 * its way outward.
 */
#include "tovel/core/exact_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "tovel/core/text.h"

namespace tovel::xjson {

namespace {

// Holds a view of the text, which must outlive the parser. The cursor p_ only moves forward: a
// parse method starts with it on the first byte of its construct and, on success, leaves it just
// past the last. Nothing resets it, so an instance serves one document.
class Parser {
 public:
  Parser(std::string_view text, std::size_t max_depth) : t_(text), max_depth_(max_depth) {}

  std::expected<Value, std::string> document() {
    skip_ws();
    Value v;
    if (!parse_value(v, 0)) return std::unexpected(err_);
    skip_ws();
    if (p_ < t_.size()) {
      ++p_;
      return std::unexpected(at("trailing characters"));
    }
    return v;
  }

 private:
  // "{msg} at line {l} column {c}", the column counting the bytes consumed
  // on that line.
  std::string at(std::string_view msg) const {
    std::size_t line = 1, start = 0;
    for (std::size_t k = 0; k < p_ && k < t_.size(); ++k) {
      if (t_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    return std::string(msg) + " at line " + std::to_string(line) + " column " + std::to_string(p_ - start);
  }
  // Returns false so that callers can fail in one statement. It fits the end of the text and cases
  // where the offending byte has already been consumed; otherwise fail_here is the one to use.
  bool fail(std::string_view msg) {
    err_ = at(msg);
    return false;
  }
  // Fails on the byte under the cursor, which counts as consumed.
  bool fail_here(std::string_view msg) {
    if (p_ < t_.size()) ++p_;
    return fail(msg);
  }

  void skip_ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }

  // Does not look past the word: "nullx" succeeds here, and the caller then fails on the x.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (p_ >= t_.size()) return fail("EOF while parsing a value");
      if (t_[p_] != c) return fail_here("expected ident");
      ++p_;
    }
    return true;
  }

  // depth is the number of containers around this value; only arrays and objects add to it. The
  // kind is set before the value is complete, so v means nothing after a false result.
  bool parse_value(Value& v, std::size_t depth) {
    if (p_ >= t_.size()) return fail("EOF while parsing a value");
    char c = t_[p_];
    switch (c) {
      case 'n':
        v.kind = Value::Kind::Null;
        return literal("null");
      case 't':
        v.kind = Value::Kind::Bool;
        v.b = true;
        return literal("true");
      case 'f':
        v.kind = Value::Kind::Bool;
        v.b = false;
        return literal("false");
      case '"':
        v.kind = Value::Kind::String;
        return parse_string(v.s);
      case '[':
        return parse_array(v, depth + 1);
      case '{':
        return parse_object(v, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(v);
        return fail_here("expected value");
    }
  }

  bool enter(std::size_t depth) {
    // With max_depth_ 1, "[1]" parses and "[[1]]" fails. The limit bounds the recursion, and with
    // it the stack that deeply nested input can use up.
    if (depth > max_depth_) return fail_here("recursion limit exceeded");
    return true;
  }

  bool parse_array(Value& v, std::size_t depth) {
    if (!enter(depth)) return false;
    v.kind = Value::Kind::Array;
    ++p_;
    skip_ws();
    if (p_ < t_.size() && t_[p_] == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      Value item;
      if (!parse_value(item, depth)) return false;
      v.items.push_back(std::move(item));
      skip_ws();
      if (p_ >= t_.size()) return fail("EOF while parsing a list");
      if (t_[p_] == ',') {
        ++p_;
        skip_ws();
        if (p_ < t_.size() && t_[p_] == ']') return fail_here("trailing comma");
        continue;
      }
      if (t_[p_] == ']') {
        ++p_;
        return true;
      }
      return fail_here("expected `,` or `]`");
    }
  }

  bool parse_object(Value& v, std::size_t depth) {
    if (!enter(depth)) return false;
    v.kind = Value::Kind::Object;
    ++p_;
    skip_ws();
    if (p_ < t_.size() && t_[p_] == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ >= t_.size()) return fail("EOF while parsing an object");
      if (t_[p_] != '"') return fail_here("key must be a string");
      // Built from its two halves: clang 14 does not see the pair of a
      // still-incomplete Value as default-constructible.
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (p_ >= t_.size()) return fail("EOF while parsing an object");
      if (t_[p_] != ':') return fail_here("expected `:`");
      ++p_;
      skip_ws();
      Value member;
      if (!parse_value(member, depth)) return false;
      // Members stay in document order and repeated keys are kept. PrettyWriter::value uses the
      // last of them, while read_record refuses a repeat of a field it knows.
      v.members.emplace_back(std::move(key), std::move(member));
      skip_ws();
      if (p_ >= t_.size()) return fail("EOF while parsing an object");
      if (t_[p_] == ',') {
        ++p_;
        skip_ws();
        // Without this check the next round would report the brace as "key must be a string".
        if (p_ < t_.size() && t_[p_] == '}') return fail_here("trailing comma");
        continue;
      }
      if (t_[p_] == '}') {
        ++p_;
        return true;
      }
      return fail_here("expected `,` or `}`");
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (p_ >= t_.size()) return fail("EOF while parsing a string");
      int h = hex(t_[p_]);
      if (h < 0) return fail_here("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(h);
      ++p_;
    }
    return true;
  }

  // Needs a code point up to 0x10FFFF that is no surrogate; parse_string sees to both before it
  // calls.
  static void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool parse_string(std::string& out) {
    ++p_;  // the opening quote
    for (;;) {
      // Plain bytes are copied a run at a time, up to a quote, a backslash or a control byte. The
      // cast to unsigned in the loop lets bytes from 0x80 up through; where char is signed they
      // would otherwise compare as less than 0x20.
      std::size_t run = p_;
      while (p_ < t_.size() && t_[p_] != '"' && t_[p_] != '\\' && static_cast<unsigned char>(t_[p_]) >= 0x20) ++p_;
      out.append(t_.substr(run, p_ - run));
      if (p_ >= t_.size()) return fail("EOF while parsing a string");
      char c = t_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      ++p_;
      if (p_ >= t_.size()) return fail("EOF while parsing a string");
      // The escape letter is consumed here, which is why the default case uses fail: fail_here
      // would count one byte too many.
      char e = t_[p_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p_ + 1 >= t_.size() || t_[p_] != '\\' || t_[p_ + 1] != 'u') {
              return fail("unexpected end of hex escape");
            }
            p_ += 2;
            std::uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Each half of the pair supplies ten bits. For D83D and DE00 this is 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  // Walks the JSON number grammar by hand and converts afterwards, because from_chars alone would
  // also take forms such as "01". The caller guarantees a minus sign or a digit under the cursor.
  bool parse_number(Value& v) {
    std::size_t start = p_;
    bool neg = false;
    if (t_[p_] == '-') {
      neg = true;
      ++p_;
    }
    if (p_ >= t_.size()) return fail("EOF while parsing a value");
    if (t_[p_] == '0') {
      ++p_;
      if (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') return fail_here("invalid number");
    } else if (t_[p_] >= '1' && t_[p_] <= '9') {
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    } else {
      return fail_here("invalid number");
    }
    // A fraction or an exponent makes the number a Float even if its value is whole, so read_i64
    // refuses 1.0 and 1e2.
    bool integral = true;
    if (p_ < t_.size() && t_[p_] == '.') {
      integral = false;
      ++p_;
      if (p_ >= t_.size()) return fail("EOF while parsing a value");
      if (t_[p_] < '0' || t_[p_] > '9') return fail_here("invalid number");
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      integral = false;
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (p_ >= t_.size()) return fail("EOF while parsing a value");
      if (t_[p_] < '0' || t_[p_] > '9') return fail_here("invalid number");
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    }
    std::string_view lit = t_.substr(start, p_ - start);
    // The digits are already checked, so from_chars can fail here only on range.
    // 18446744073709551615 is still a UInt; one more falls through and becomes a Float.
    if (integral) {
      if (neg) {
        std::int64_t n = 0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n);
        if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
          if (n == 0) {
            v.kind = Value::Kind::UInt;  // "-0" is the integer zero
            v.u = 0;
          } else {
            v.kind = Value::Kind::Int;
            v.i = n;
          }
          return true;
        }
      } else {
        std::uint64_t n = 0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n);
        if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
          v.kind = Value::Kind::UInt;
          v.u = n;
          return true;
        }
      }
      // Integers beyond 64 bits read as floating point, like any other number.
    }
    double d = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small reads as zero; too large has no finite value.
      auto e = lit.find_first_of("eE");
      bool tiny = e != std::string_view::npos ? (e + 1 < lit.size() && lit[e + 1] == '-')
                                               : lit.substr(neg ? 1 : 0).starts_with("0");
      if (!tiny) return fail("number out of range");
      // The sign survives, so -1e-400 reads as -0.0.
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
      return fail("number out of range");
    }
    v.kind = Value::Kind::Float;
    v.f = d;
    return true;
  }

  std::string_view t_;
  std::size_t max_depth_;
  std::size_t p_ = 0;
  std::string err_;
};

// Gives the fewest digits that read back as the same value. A whole number gains ".0", so 3 is
// written "3.0" and parses as a Float again, not as a UInt; "1e+20" already has an exponent and
// stays as it is. The writer's f32 and f64 pass finite values only.
template <class F>
std::string shortest(F x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text, std::size_t max_depth) {
  // Checked once for the whole text, so the parser may copy non-ASCII bytes as they are. Unlike
  // the parser's own errors, this one carries no line or column.
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return Parser(text, max_depth).document();
}

std::string float_text(float f) { return shortest(f); }
std::string double_text(double d) { return shortest(d); }

namespace {

// Whether 8 bytes hold a quote, a backslash or a control byte (the bytes a
// JSON string escapes).
bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  // For a zero byte, 0 - 1 borrows and sets the top bit, while & ~x drops bytes whose top bit was
  // set to begin with. XOR with a repeated character turns the bytes equal to it into zero, so the
  // same test finds quotes and backslashes.
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & high; };
  // The first term marks bytes below 0x20 in the same way. A borrow may also mark a byte above a
  // true match, but never without one, so comparing the whole word with zero is exact.
  return (((w - ones * 0x20) & ~w & high) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  // run is the first byte not yet written. Plain bytes only move k on, and they are appended
  // together when an escape or the end of the text is reached.
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    // Plain runs, most of most strings, are passed over eight bytes at a time.
    while (s.size() - k >= 8) {
      std::uint64_t w;
      // memcpy reads eight bytes at any alignment. Their order in the word does not matter, as the
      // test only asks whether one of them matches.
      std::memcpy(&w, s.data() + k, 8);
      // The byte to escape may lie further on in the word. The code below handles one byte, and
      // the next round tries the eight bytes from there.
      if (word_needs_escape(w)) break;
      k += 8;
    }
    // The skip can end exactly at the end of the text, where s[k] must not be read.
    if (k == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, k - run));
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

// ---- writer ----------------------------------------------------------------

void PrettyWriter::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

// Runs before the text of every value and key. After a key, the comma and the indent are already
// out, so only the flag is cleared. At the top level nothing is written. Otherwise the entry is
// counted, gets a comma if it is not the first, and starts a line indented by base_ plus the
// number of open containers.
void PrettyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.count++ > 0) out_ += ',';
  newline_indent(base_ + stack_.size());
}

void PrettyWriter::begin_object() {
  before_value();
  out_ += '{';
  // Pushed after before_value has run, so the object counts as an entry of its parent and is
  // indented at the parent's level.
  stack_.push_back({true, 0});
}

void PrettyWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, 0});
}

void PrettyWriter::end_object() {
  // Needs an open container on the stack. The frame is popped before the indent is computed, which
  // lines the brace up with the line that opened the object; an object without entries stays "{}".
  Frame f = stack_.back();
  stack_.pop_back();
  if (f.count > 0) newline_indent(base_ + stack_.size());
  out_ += '}';
}

void PrettyWriter::end_array() {
  Frame f = stack_.back();
  stack_.pop_back();
  if (f.count > 0) newline_indent(base_ + stack_.size());
  out_ += ']';
}

void PrettyWriter::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += ": ";
  // The pair was counted as one entry when the key was written. The flag keeps the value on the
  // same line and stops it from being counted again, so exactly one value must follow each key.
  after_key_ = true;
}

void PrettyWriter::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void PrettyWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void PrettyWriter::null() {
  before_value();
  out_ += "null";
}

void PrettyWriter::i64(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
}

void PrettyWriter::u64(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
}

void PrettyWriter::f32(float f) {
  before_value();
  // JSON has no spelling for NaN or infinity. The float overload matters for the rest: 0.1f is
  // written as 0.1, where widening it to double first would give 0.10000000149011612.
  out_ += std::isfinite(f) ? float_text(f) : "null";
}

void PrettyWriter::f64(double d) {
  before_value();
  out_ += std::isfinite(d) ? double_text(d) : "null";
}

void PrettyWriter::raw(std::string_view rendered) {
  // The text goes out unchanged, so any further lines in it keep their own indentation; nested
  // shifts them to the current level.
  before_value();
  out_.append(rendered);
}

// Takes text rendered from level zero and moves every line but the first, which continues the
// current one. Inside one open object with base_ 0 the pad is 2: a member line goes from two
// spaces to four, and the closing brace from none to two.
void PrettyWriter::nested(std::string_view rendered) {
  before_value();
  // Line breaks inside strings are escaped, so every one here is structural.
  const std::size_t pad = 2 * (base_ + stack_.size());
  std::size_t from = 0;
  for (std::size_t nl = rendered.find('\n'); nl != std::string_view::npos; nl = rendered.find('\n', from)) {
    out_.append(rendered.substr(from, nl + 1 - from));
    out_.append(pad, ' ');
    from = nl + 1;
  }
  out_.append(rendered.substr(from));
}

void PrettyWriter::value(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: null(); return;
    case Value::Kind::Bool: boolean(v.b); return;
    case Value::Kind::Int: i64(v.i); return;
    case Value::Kind::UInt: u64(v.u); return;
    case Value::Kind::Float: f64(v.f); return;
    case Value::Kind::String: string(v.s); return;
    case Value::Kind::Array:
      begin_array();
      for (const auto& item : v.items) value(item);
      end_array();
      return;
    case Value::Kind::Object: {
      // Keys in byte order; of a repeated key the later value.
      std::map<std::string_view, const Value*> sorted;
      // The map holds views and pointers into v, so v must stay unchanged while it is written.
      // Members b: 1, a: 2, b: 3 come out as a: 2, b: 3.
      for (const auto& [k, item] : v.members) sorted.insert_or_assign(k, &item);
      begin_object();
      for (const auto& [k, item] : sorted) {
        key(k);
        value(*item);
      }
      end_object();
      return;
    }
  }
}

// ---- typed reading -----------------------------------------------------------

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return std::string("boolean `") + (v.b ? "true" : "false") + "`";
    case Value::Kind::Int: return "integer `" + std::to_string(v.i) + "`";
    case Value::Kind::UInt: return "integer `" + std::to_string(v.u) + "`";
    case Value::Kind::Float: return "floating point `" + double_text(v.f) + "`";
    case Value::Kind::String: {
      // Quoted and escaped, so a line break in the input cannot split the message.
      std::string s = "string ";
      append_quoted(s, v.s);
      return s;
    }
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::expected<bool, std::string> read_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.b;
}

std::expected<std::string, std::string> read_string(const Value& v) {
  if (v.kind != Value::Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return v.s;
}

std::expected<std::int64_t, std::string> read_i64(const Value& v) {
  // The parser uses Int for negative numbers only and UInt for the rest, so a signed read has to
  // take both kinds.
  if (v.kind == Value::Kind::Int) return v.i;
  if (v.kind == Value::Kind::UInt) {
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected("invalid value: integer `" + std::to_string(v.u) + "`, expected i64");
    }
    return static_cast<std::int64_t>(v.u);
  }
  return std::unexpected(invalid_type(v, "i64"));
}

namespace {
std::expected<std::uint64_t, std::string> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
  if (v.kind == Value::Kind::UInt) {
    if (v.u > max) {
      return std::unexpected("invalid value: integer `" + std::to_string(v.u) + "`, expected " + std::string(name));
    }
    return v.u;
  }
  // From the parser an Int is negative, so this is a value out of range and not a wrong type:
  // reading -1 as u8 gives "invalid value: integer `-1`, expected u8".
  if (v.kind == Value::Kind::Int) {
    return std::unexpected("invalid value: integer `" + std::to_string(v.i) + "`, expected " + std::string(name));
  }
  return std::unexpected(invalid_type(v, name));
}
}  // namespace

std::expected<std::uint64_t, std::string> read_u64(const Value& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}
std::expected<std::uint32_t, std::string> read_u32(const Value& v) {
  auto n = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint32_t>(*n);
}
std::expected<std::uint8_t, std::string> read_u8(const Value& v) {
  auto n = read_unsigned(v, 255, "u8");
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint8_t>(*n);
}

std::expected<float, std::string> read_f32(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Float: return static_cast<float>(v.f);
    // Integers are taken as well, because the parser stores "3" as a UInt. Those with more digits
    // than a float can hold are rounded.
    case Value::Kind::Int: return static_cast<float>(v.i);
    case Value::Kind::UInt: return static_cast<float>(v.u);
    default: return std::unexpected(invalid_type(v, "f32"));
  }
}

// Builds the path from the inside out. An error "field `b`: x" wrapped with the key a becomes
// "field `a.b`: x"; an error without that prefix, such as "missing field `c`", becomes "field `a`:
// missing field `c`".
std::string within(std::string_view key, const std::string& error) {
  static constexpr std::string_view kPrefix = "field `";
  if (error.starts_with(kPrefix)) return std::string(kPrefix) + std::string(key) + "." + error.substr(kPrefix.size());
  return std::string(kPrefix) + std::string(key) + "`: " + error;
}

// Goes through the members in document order and calls the reader of the field with the same key.
// The first failure ends the run, when the readers of earlier members have already been called, so
// a caller should not use what they filled in after an error.
std::expected<void, std::string> read_record(const Value& v, std::string_view name, std::initializer_list<Field> fields,
                                             const std::function<void(const Member&)>& rest) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct " + std::string(name)));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : v.members) {
    std::size_t idx = 0;
    const Field* hit = nullptr;
    for (const auto& f : fields) {
      if (f.key == m.first) {
        hit = &f;
        break;
      }
      ++idx;
    }
    if (hit == nullptr) {
      // Unknown members go to rest, or are ignored when rest is empty; a repeated unknown key is
      // no error.
      if (rest) rest(m);
      continue;
    }
    // idx stopped at the matching field, so it also serves as the index into seen. The check comes
    // before the reader, which therefore runs at most once per field.
    if (seen[idx]) return std::unexpected("duplicate field `" + m.first + "`");
    seen[idx] = true;
    if (auto r = hit->read(m.second); !r) return std::unexpected(within(m.first, r.error()));
  }
  // Absence is known only once all members have been seen. The error names the first missing field
  // in the order of the list, not of the document.
  std::size_t idx = 0;
  for (const auto& f : fields) {
    if (f.required && !seen[idx]) return std::unexpected("missing field `" + std::string(f.key) + "`");
    ++idx;
  }
  return {};
}

// For "x" with the names a and b the text is "unknown variant `x`, expected one of `a`, `b`".
std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> names) {
  std::string s = "unknown variant `" + std::string(got) + "`, expected one of ";
  bool first = true;
  for (auto n : names) {
    if (!first) s += ", ";
    first = false;
    s += "`" + std::string(n) + "`";
  }
  return s;
}

}  // namespace tovel::xjson
