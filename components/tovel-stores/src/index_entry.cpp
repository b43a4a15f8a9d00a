/*
 * Turns index entries into JSON text and back. Reading parses the whole text and then takes each
 * entry through a table of fields, while writing puts each entry's text together by hand at its
 * final indentation. Entries rendered earlier and entries rendered on the spot go through the same
 * array framing, so both ways of writing give the same bytes. The keys in the reader's table and
 * the keys in the renderer are separate lists and must be changed together.
 */
#include "tovel/stores/index_entry.h"

#include <charconv>
#include <cstdint>

#include "tovel/core/exact_json.h"

namespace tovel {

namespace {

using xjson::Field;
using xjson::into;
using xjson::into_opt;
using xjson::Value;

constexpr AssetKind kKinds[] = {AssetKind::image,     AssetKind::texture, AssetKind::model, AssetKind::layered,
                                AssetKind::vector,    AssetKind::substance, AssetKind::video, AssetKind::metahuman};
constexpr Hydration kHydrations[] = {Hydration::hydrated, Hydration::placeholder, Hydration::pinned};
constexpr ThumbState kThumbStates[] = {ThumbState::ready, ThumbState::pending, ThumbState::failed,
                                       ThumbState::cloudOnly, ThumbState::shellCache};

// Compares with the names to_string gives, so reader and writer share one spelling. A value left
// out of the `all` table is refused here even though the renderer can write it, so a new
// enumerator belongs in both places. A miss names the choices: unknown variant `x`, expected one
// of `hydrated`, `placeholder`, `pinned`.
template <class E, std::size_t N>
std::expected<E, std::string> read_enum(const Value& v, const E (&all)[N]) {
  if (v.kind != Value::Kind::String) return std::unexpected(xjson::invalid_type(v, "a string"));
  for (E e : all) {
    if (to_string(e) == v.s) return e;
  }
  std::string names;
  for (E e : all) names += (names.empty() ? "`" : ", `") + std::string(to_string(e)) + "`";
  return std::unexpected("unknown variant `" + v.s + "`, expected one of " + names);
}

// Each Field holds the key, whether it must be present, and a reader that stores straight into
// `e`. A failure may leave `e` partly filled, so it is handed back only once the whole table has
// been read.
std::expected<IndexEntry, std::string> read_entry(const Value& v) {
  IndexEntry e;
  // read_enum needs its table as a second argument; these lambdas give it the one-argument form
  // that into() is used with.
  auto kind = [](const Value& x) { return read_enum(x, kKinds); };
  auto hyd = [](const Value& x) { return read_enum(x, kHydrations); };
  auto thumb = [](const Value& x) { return read_enum(x, kThumbStates); };
  auto r = xjson::read_record(
      v, "IndexEntry",
      {
          Field{"id", true, into(e.id, xjson::read_string)},
          Field{"relPath", true, into(e.relPath, xjson::read_string)},
          Field{"sizeBytes", true, into(e.sizeBytes, xjson::read_u64)},
          Field{"mtimeMs", true, into(e.mtimeMs, xjson::read_i64)},
          Field{"hydration", true, into(e.hydration, hyd)},
          Field{"kind", true, into(e.kind, kind)},
          Field{"ext", true, into(e.ext, xjson::read_string)},
          Field{"thumbState", true, into(e.thumbState, thumb)},
          Field{"width", false, into_opt(e.width, xjson::read_u32)},
          Field{"height", false, into_opt(e.height, xjson::read_u32)},
          Field{"channels", false, into_opt(e.channels, xjson::read_u8)},
          Field{"bitDepth", false, into_opt(e.bitDepth, xjson::read_u8)},
          Field{"hdr", false, into_opt(e.hdr, xjson::read_bool)},
          Field{"triCount", false, into_opt(e.triCount, xjson::read_u64)},
          Field{"meshCount", false, into_opt(e.meshCount, xjson::read_u32)},
          Field{"channelRole", false, into_opt(e.channelRole, xjson::read_string)},
          Field{"materialKey", false, into_opt(e.materialKey, xjson::read_string)},
          Field{"thumbRel", false, into_opt(e.thumbRel, xjson::read_string)},
          Field{"fileIdHint", false, into_opt(e.fileIdHint, xjson::read_string)},
          Field{"hashedAtMs", false, into_opt(e.hashedAtMs, xjson::read_i64)},
          Field{"indexedAtMs", false, into_opt(e.indexedAtMs, xjson::read_i64)},
          Field{"error", false, into_opt(e.error, xjson::read_string)},
      });
  if (!r) return std::unexpected(r.error());
  return e;
}

}  // namespace

std::string_view to_string(Hydration h) {
  switch (h) {
    case Hydration::hydrated: return "hydrated";
    case Hydration::placeholder: return "placeholder";
    case Hydration::pinned: return "pinned";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. Leaving out a
  // default label lets the compiler warn when a new enumerator has no case.
  return "hydrated";
}

std::string_view to_string(ThumbState t) {
  switch (t) {
    case ThumbState::ready: return "ready";
    case ThumbState::pending: return "pending";
    case ThumbState::failed: return "failed";
    case ThumbState::cloudOnly: return "cloudOnly";
    case ThumbState::shellCache: return "shellCache";
  }
  return "pending";
}

// The text of one entry as the index file holds it (pretty JSON at depth
// one), put together directly: a scan renders every entry it makes, and a
// general writer's bookkeeping per key (the frame, the comma, the key's
// escape check) was most of the cost.
std::string render_index_entry(const IndexEntry& e) {
  // Room for the keys, the numbers and the texts at once: a scan keeps every
  // entry's text while it runs, and a text grown by doubling would keep
  // almost twice its size (and be copied several times on the way).
  std::size_t texts = e.id.size() + e.relPath.size() + e.ext.size();
  // Pointers, because a braced list of the optionals themselves would copy every string just to
  // measure it.
  for (const auto* s : {&e.channelRole, &e.materialKey, &e.thumbRel, &e.fileIdHint, &e.error}) {
    if (*s) texts += (*s)->size();
  }
  std::string out;
  // An estimate, not a limit: escaping can make a text longer than its size, and the string then
  // grows as usual.
  out.reserve(480 + texts);
  auto number = [&out](auto n) {
    // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, both take 20
    // characters, so 24 bytes are enough and the error code of to_chars needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
  };
  auto text = [&out](std::string_view v) { xjson::append_quoted(out, v); };
  // Keys stand four spaces in and the closing brace two, as the entry lies inside the array. The
  // two spaces before this opening brace come from framed_index, not from here.
  out += "{\n    \"id\": ";
  text(e.id);
  out += ",\n    \"relPath\": ";
  text(e.relPath);
  out += ",\n    \"sizeBytes\": ";
  number(e.sizeBytes);
  out += ",\n    \"mtimeMs\": ";
  number(e.mtimeMs);
  out += ",\n    \"hydration\": ";
  text(to_string(e.hydration));
  out += ",\n    \"kind\": ";
  text(assets::to_string(e.kind));
  out += ",\n    \"ext\": ";
  text(e.ext);
  out += ",\n    \"thumbState\": ";
  text(to_string(e.thumbState));
  // An absent value leaves its key out altogether instead of writing null. The key text brings its
  // own leading comma, which is right because the eight required fields are written before any
  // optional one.
  auto opt_number = [&](std::string_view key, const auto& v) {
    if (!v) return;
    out += key;
    number(static_cast<std::uint64_t>(*v));
  };
  // Signed times need their own path: the unsigned cast in opt_number would write -1 as
  // 18446744073709551615.
  auto opt_signed = [&](std::string_view key, const std::optional<std::int64_t>& v) {
    if (!v) return;
    out += key;
    number(*v);
  };
  auto opt_text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    out += key;
    text(*v);
  };
  opt_number(",\n    \"width\": ", e.width);
  opt_number(",\n    \"height\": ", e.height);
  opt_number(",\n    \"channels\": ", e.channels);
  opt_number(",\n    \"bitDepth\": ", e.bitDepth);
  if (e.hdr) out += *e.hdr ? ",\n    \"hdr\": true" : ",\n    \"hdr\": false";
  opt_number(",\n    \"triCount\": ", e.triCount);
  opt_number(",\n    \"meshCount\": ", e.meshCount);
  opt_text(",\n    \"channelRole\": ", e.channelRole);
  opt_text(",\n    \"materialKey\": ", e.materialKey);
  opt_text(",\n    \"thumbRel\": ", e.thumbRel);
  opt_text(",\n    \"fileIdHint\": ", e.fileIdHint);
  opt_signed(",\n    \"hashedAtMs\": ", e.hashedAtMs);
  opt_signed(",\n    \"indexedAtMs\": ", e.indexedAtMs);
  opt_text(",\n    \"error\": ", e.error);
  out += "\n  }";
  return out;
}

namespace {

// The index file around its entries' texts (the array of pretty JSON at
// depth zero), the texts put in by add(out, i); room is what they take.
template <class Add>
std::string framed_index(std::size_t count, std::size_t room, Add&& add) {
  if (count == 0) return "[]";
  std::string out;
  // A record costs at most four framing characters (",\n  "; the first takes three), and the last
  // 4 cover the brackets and the final line break. Two records need 1 + 3 + 4 + 2 = 10 of the 12
  // reserved.
  out.reserve(room + 4 * count + 4);
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    add(out, i);
  }
  out += "\n]";
  return out;
}

}  // namespace

// Expects texts as render_index_entry gives them: they are copied in without any check, so a
// malformed one would spoil the whole file. The viewed strings must live until this returns.
std::string join_index_texts(const std::vector<std::string_view>& texts) {
  std::size_t room = 0;
  for (auto t : texts) room += t.size();
  return framed_index(texts.size(), room, [&](std::string& out, std::size_t i) { out.append(texts[i]); });
}

std::string serialize_vault_index(const std::vector<IndexEntry>& entries) {
  // The room is given as 0 because the entries' sizes are not known until they are rendered; the
  // output grows as they are added.
  return framed_index(entries.size(), 0, [&](std::string& out, std::size_t i) { out += render_index_entry(entries[i]); });
}

// A syntax error and a record of the wrong shape both come back as the error string, without a
// partial list.
std::expected<std::vector<IndexEntry>, std::string> parse_vault_index(std::string_view text) {
  auto doc = xjson::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return xjson::read_array<IndexEntry>(*doc, read_entry);
}

}  // namespace tovel
