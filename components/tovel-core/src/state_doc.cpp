/*
 * Turns a StateDoc into pretty-printed JSON and back, and finds the highest hlc stamp in it.
 * Reading is built from small functions that each return a value or an error text; lww and map_of
 * wrap them into readers for stamped cells and keyed objects, and the first error travels up to
 * the caller. Writing mirrors this by hand, one key and one value at a time. Field names therefore
 * appear twice, and a new field has to be added to both its reader and its writer, and to
 * max_stamp if it carries a stamp.
 */
#include "tovel/core/state_doc.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace tovel {

namespace {

using xjson::Field;
using xjson::into;
using xjson::into_opt;
using xjson::PrettyWriter;
using xjson::Value;

// The common shape that lets readers be nested. A plain function does not deduce T through
// std::function, which is why callers spell it out, as in lww<bool>(xjson::read_bool).
template <class T>
using Reader = std::function<std::expected<T, std::string>(const Value&)>;

// Builds a reader for a value paired with its stamp, such as {"v": true, "hlc": 5}. Both members
// are required. The inner reader is captured by copy, so the result can outlive this call.
template <class T>
Reader<Lww<T>> lww(Reader<T> read_v) {
  return [read_v](const Value& v) -> std::expected<Lww<T>, std::string> {
    Lww<T> out;
    auto r = xjson::read_record(v, "Lww", {Field{"v", true, into(out.v, read_v)}, Field{"hlc", true, into(out.hlc, xjson::read_i64)}});
    if (!r) return std::unexpected(r.error());
    return out;
  };
}

// Lifts a reader for one value to a reader for an object with arbitrary string keys. It nests with
// lww either way round: slots is one stamped cell holding a map, while aliases is a map of stamped
// cells.
template <class T>
Reader<std::map<std::string, T>> map_of(Reader<T> read) {
  return [read](const Value& v) { return xjson::read_map<T>(v, read); };
}

std::expected<std::map<std::string, std::string>, std::string> read_text_map(const Value& v) {
  return xjson::read_map<std::string>(v, xjson::read_string);
}

// A tag that is switched off is still a cell with a stamp. It is read, written back and counted in
// max_stamp like one that is on.
std::expected<TagCell, std::string> read_tag(const Value& v) {
  TagCell t;
  auto r = xjson::read_record(
      v, "TagCell", {Field{"on", true, into(t.on, xjson::read_bool)}, Field{"hlc", true, into(t.hlc, xjson::read_i64)}});
  if (!r) return std::unexpected(r.error());
  return t;
}

// Has the members of a stamped cell plus a required source, so it cannot go through lww.
std::expected<ThumbCell, std::string> read_thumb(const Value& v) {
  ThumbCell t;
  auto r = xjson::read_record(v, "ThumbCell",
                              {Field{"v", true, into(t.v, xjson::read_string)},
                               Field{"hlc", true, into(t.hlc, xjson::read_i64)},
                               Field{"source", true, into(t.source, xjson::read_string)}});
  if (!r) return std::unexpected(r.error());
  return t;
}

// Accepts exactly three numbers. An array of two fails with "invalid length 2, expected an array
// of length 3".
std::expected<std::array<float, 3>, std::string> read_bbox(const Value& v) {
  if (v.kind != Value::Kind::Array) return std::unexpected(xjson::invalid_type(v, "an array of length 3"));
  if (v.items.size() != 3) {
    return std::unexpected("invalid length " + std::to_string(v.items.size()) + ", expected an array of length 3");
  }
  std::array<float, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    auto f = xjson::read_f32(v.items[k]);
    // The element index is added to the error so the message points at the bad number.
    if (!f) return std::unexpected(xjson::within(std::to_string(k), f.error()));
    out[k] = *f;
  }
  return out;
}

std::expected<VaultBakedStats, std::string> read_stats(const Value& v) {
  VaultBakedStats s;
  auto r = xjson::read_record(v, "VaultBakedStats",
                              {Field{"verts", true, into(s.verts, xjson::read_u64)},
                               Field{"tris", true, into(s.tris, xjson::read_u64)},
                               Field{"bbox", true, into(s.bbox, read_bbox)}});
  if (!r) return std::unexpected(r.error());
  return s;
}

// No channel is required, so an empty object is valid and leaves all four unset.
std::expected<VaultChannelMap, std::string> read_channel_map(const Value& v) {
  VaultChannelMap c;
  auto r = xjson::read_record(v, "VaultChannelMap",
                              {Field{"r", false, into_opt(c.r, xjson::read_string)},
                               Field{"g", false, into_opt(c.g, xjson::read_string)},
                               Field{"b", false, into_opt(c.b, xjson::read_string)},
                               Field{"a", false, into_opt(c.a, xjson::read_string)}});
  if (!r) return std::unexpected(r.error());
  return c;
}

// An absent packing leaves the map as it was constructed, and write_material omits an empty one.
// The maps member is required, and is written even when empty.
std::expected<VaultMaterial, std::string> read_material(const Value& v) {
  VaultMaterial m;
  auto r = xjson::read_record(
      v, "VaultMaterial",
      {Field{"id", true, into(m.id, xjson::read_string)}, Field{"key", true, into(m.key, xjson::read_string)},
       Field{"name", true, into(m.name, xjson::read_string)}, Field{"maps", true, into(m.maps, read_text_map)},
       Field{"packing", false, into(m.packing, map_of<VaultChannelMap>(read_channel_map))},
       Field{"source", true, into(m.source, xjson::read_string)},
       Field{"normalConvention", false, into_opt(m.normalConvention, xjson::read_string)}});
  if (!r) return std::unexpected(r.error());
  return m;
}

// Only set is required. When transparent or emissive is absent, the default from SlotConfig stays,
// and write_slot then writes it out. The optional members keep absence as a state of its own, so
// {"set": "x"} comes back with just set, transparent and emissive.
std::expected<SlotConfig, std::string> read_slot(const Value& v) {
  SlotConfig s;
  auto r = xjson::read_record(
      v, "SlotConfig",
      {Field{"set", true, into(s.set, xjson::read_string)},
       Field{"transparent", false, into(s.transparent, xjson::read_bool)},
       Field{"emissive", false, into(s.emissive, xjson::read_bool)},
       Field{"emissiveStrength", false, into_opt(s.emissiveStrength, xjson::read_f32)},
       Field{"roughness", false, into_opt(s.roughness, xjson::read_f32)},
       Field{"normalScale", false, into_opt(s.normalScale, xjson::read_f32)},
       Field{"opacity", false, into_opt(s.opacity, xjson::read_f32)},
       Field{"flipNormalY", false, into_opt(s.flipNormalY, xjson::read_bool)},
       Field{"maps", false, into_opt(s.maps, read_text_map)},
       Field{"maskSource", false, into_opt(s.maskSource, xjson::read_string)},
       Field{"alphaClip", false, into_opt(s.alphaClip, xjson::read_bool)},
       Field{"alphaCutoff", false, into_opt(s.alphaCutoff, xjson::read_f32)},
       Field{"metalness", false, into_opt(s.metalness, xjson::read_f32)},
       Field{"aoIntensity", false, into_opt(s.aoIntensity, xjson::read_f32)},
       Field{"uvTiling", false, into_opt(s.uvTiling, xjson::read_f32)},
       Field{"tint", false, into_opt(s.tint, xjson::read_string)}});
  if (!r) return std::unexpected(r.error());
  return s;
}

// Each field sits in its own optional cell with its own stamp, so a field that was not set differs
// from one set to false or to an empty text.
std::expected<AssetFields, std::string> read_fields(const Value& v) {
  AssetFields f;
  auto r = xjson::read_record(
      v, "AssetFields",
      {Field{"rating", false, into_opt(f.rating, lww<std::uint8_t>(xjson::read_u8))},
       Field{"favorite", false, into_opt(f.favorite, lww<bool>(xjson::read_bool))},
       Field{"description", false, into_opt(f.description, lww<std::string>(xjson::read_string))},
       Field{"slots", false,
             into_opt(f.slots, lww<std::map<std::string, SlotConfig>>(map_of<SlotConfig>(read_slot)))}});
  if (!r) return std::unexpected(r.error());
  return f;
}

// No member is required: an empty object gives an asset with default contents. The deleted cell is
// not optional in the struct, so it keeps its default when absent.
std::expected<AssetState, std::string> read_asset(const Value& v) {
  AssetState a;
  auto r = xjson::read_record(v, "AssetState",
                              {Field{"fields", false, into(a.fields, read_fields)},
                               Field{"tags", false, into(a.tags, map_of<TagCell>(read_tag))},
                               Field{"thumb", false, into_opt(a.thumb, read_thumb)},
                               Field{"stats", false, into_opt(a.stats, lww<VaultBakedStats>(read_stats))},
                               Field{"deleted", false, into(a.deleted, lww<bool>(xjson::read_bool))}});
  if (!r) return std::unexpected(r.error());
  return a;
}

// Only d may be missing; an entry without op, e, hlc or ts fails, and with it the whole document.
std::expected<ActivityEntry, std::string> read_activity(const Value& v) {
  ActivityEntry e;
  auto r = xjson::read_record(v, "ActivityEntry",
                              {Field{"op", true, into(e.op, xjson::read_string)},
                               Field{"e", true, into(e.e, xjson::read_string)},
                               Field{"d", false, into_opt(e.d, xjson::read_string)},
                               Field{"hlc", true, into(e.hlc, xjson::read_i64)},
                               Field{"ts", true, into(e.ts, xjson::read_i64)}});
  if (!r) return std::unexpected(r.error());
  return e;
}

// Passes the parsed value through unchanged. It lets map_of carry drawovers, whose contents are
// not interpreted here.
std::expected<Value, std::string> read_any(const Value& v) { return v; }

// ---- writing ----

void write_text_map(PrettyWriter& w, const std::map<std::string, std::string>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
}

// An unset value writes no key at all, which into_opt accepts on reading. The bool and text
// variants below work the same way.
void opt_f32(PrettyWriter& w, const char* key, const std::optional<float>& f) {
  if (!f) return;
  w.key(key);
  w.f32(*f);  // a non-finite value becomes null, which reads back as absent
}
void opt_bool(PrettyWriter& w, const char* key, const std::optional<bool>& b) {
  if (!b) return;
  w.key(key);
  w.boolean(*b);
}
void opt_text(PrettyWriter& w, const char* key, const std::optional<std::string>& s) {
  if (!s) return;
  w.key(key);
  w.string(*s);
}

// Counterpart of read_slot. The key names must match its list exactly, or a written value would
// not find its field again.
void write_slot(PrettyWriter& w, const SlotConfig& s) {
  w.begin_object();
  w.key("set");
  w.string(s.set);
  w.key("transparent");
  w.boolean(s.transparent);
  w.key("emissive");
  w.boolean(s.emissive);
  opt_f32(w, "emissiveStrength", s.emissiveStrength);
  opt_f32(w, "roughness", s.roughness);
  opt_f32(w, "normalScale", s.normalScale);
  opt_f32(w, "opacity", s.opacity);
  opt_bool(w, "flipNormalY", s.flipNormalY);
  // Tests the optional, not the map, so a map that is present but empty is written as an empty
  // object and stays distinct from an absent one.
  if (s.maps) {
    w.key("maps");
    write_text_map(w, *s.maps);
  }
  opt_text(w, "maskSource", s.maskSource);
  opt_bool(w, "alphaClip", s.alphaClip);
  opt_f32(w, "alphaCutoff", s.alphaCutoff);
  opt_f32(w, "metalness", s.metalness);
  opt_f32(w, "aoIntensity", s.aoIntensity);
  opt_f32(w, "uvTiling", s.uvTiling);
  opt_text(w, "tint", s.tint);
  w.end_object();
}

// Writes the two members that lww requires. The callback runs straight after the key, so it has to
// emit exactly one complete value.
template <class T, class F>
void write_lww(PrettyWriter& w, const Lww<T>& cell, F write_v) {
  w.begin_object();
  w.key("v");
  write_v(cell.v);
  w.key("hlc");
  w.i64(cell.hlc);
  w.end_object();
}

void write_stats(PrettyWriter& w, const VaultBakedStats& s) {
  w.begin_object();
  w.key("verts");
  w.u64(s.verts);
  w.key("tris");
  w.u64(s.tris);
  w.key("bbox");
  w.begin_array();
  // A bounding box cannot hold null; a size that is not finite is written
  // as 0 so the document stays readable everywhere.
  for (float f : s.bbox) w.f32(std::isfinite(f) ? f : 0.0f);
  w.end_array();
  w.end_object();
}

// The fields, tags and deleted members are written for every asset, even when there is nothing in
// the first two. An unset thumb or stats is left out.
void write_asset(PrettyWriter& w, const AssetState& a) {
  w.begin_object();
  w.key("fields");
  w.begin_object();
  if (a.fields.rating) {
    w.key("rating");
    write_lww(w, *a.fields.rating, [&w](std::uint8_t v) { w.u64(v); });
  }
  if (a.fields.favorite) {
    w.key("favorite");
    write_lww(w, *a.fields.favorite, [&w](bool v) { w.boolean(v); });
  }
  if (a.fields.description) {
    w.key("description");
    write_lww(w, *a.fields.description, [&w](const std::string& v) { w.string(v); });
  }
  // One stamp covers the whole slot map. Single slots have no hlc of their own, so a change to one
  // of them can only be stamped on the entire set.
  if (a.fields.slots) {
    w.key("slots");
    write_lww(w, *a.fields.slots, [&w](const std::map<std::string, SlotConfig>& slots) {
      w.begin_object();
      for (const auto& [name, slot] : slots) {
        w.key(name);
        write_slot(w, slot);
      }
      w.end_object();
    });
  }
  w.end_object();
  w.key("tags");
  w.begin_object();
  for (const auto& [tag, cell] : a.tags) {
    w.key(tag);
    w.begin_object();
    w.key("on");
    w.boolean(cell.on);
    w.key("hlc");
    w.i64(cell.hlc);
    w.end_object();
  }
  w.end_object();
  if (a.thumb) {
    w.key("thumb");
    w.begin_object();
    w.key("v");
    w.string(a.thumb->v);
    w.key("hlc");
    w.i64(a.thumb->hlc);
    w.key("source");
    w.string(a.thumb->source);
    w.end_object();
  }
  if (a.stats) {
    w.key("stats");
    write_lww(w, *a.stats, [&w](const VaultBakedStats& s) { write_stats(w, s); });
  }
  // Written even when false, since the stamp of the cell would otherwise be lost.
  w.key("deleted");
  write_lww(w, a.deleted, [&w](bool v) { w.boolean(v); });
  w.end_object();
}

// Counterpart of read_material. The inner packing objects can come out empty, because each unset
// channel is skipped.
void write_material(PrettyWriter& w, const VaultMaterial& m) {
  w.begin_object();
  w.key("id");
  w.string(m.id);
  w.key("key");
  w.string(m.key);
  w.key("name");
  w.string(m.name);
  w.key("maps");
  write_text_map(w, m.maps);
  if (!m.packing.empty()) {
    w.key("packing");
    w.begin_object();
    for (const auto& [tex, ch] : m.packing) {
      w.key(tex);
      w.begin_object();
      opt_text(w, "r", ch.r);
      opt_text(w, "g", ch.g);
      opt_text(w, "b", ch.b);
      opt_text(w, "a", ch.a);
      w.end_object();
    }
    w.end_object();
  }
  w.key("source");
  w.string(m.source);
  opt_text(w, "normalConvention", m.normalConvention);
  w.end_object();
}

}  // namespace

// Collections are written even when empty, although state_doc_deserialize lets them be absent. The
// caller gets the finished text from the writer.
std::string state_doc_serialize(const StateDoc& doc) {
  PrettyWriter w;
  w.begin_object();
  w.key("v");
  w.u64(doc.v);
  w.key("deviceId");
  w.string(doc.deviceId);
  w.key("user");
  w.string(doc.user);
  w.key("hlc");
  w.i64(doc.hlc);
  w.key("assets");
  w.begin_object();
  for (const auto& [id, a] : doc.assets) {
    w.key(id);
    write_asset(w, a);
  }
  w.end_object();
  w.key("aliases");
  w.begin_object();
  for (const auto& [k, cell] : doc.aliases) {
    w.key(k);
    write_lww(w, cell, [&w](const std::string& v) { w.string(v); });
  }
  w.end_object();
  w.key("materials");
  w.begin_object();
  for (const auto& [id, cell] : doc.materials) {
    w.key(id);
    write_lww(w, cell, [&w](const VaultMaterial& m) { write_material(w, m); });
  }
  w.end_object();
  w.key("drawovers");
  w.begin_object();
  // Stored as raw parsed values, so they are written as they were read.
  for (const auto& [k, v] : doc.drawovers) {
    w.key(k);
    w.value(v);
  }
  w.end_object();
  w.key("activity");
  w.begin_array();
  for (const auto& e : doc.activity) {
    w.begin_object();
    w.key("op");
    w.string(e.op);
    w.key("e");
    w.string(e.e);
    opt_text(w, "d", e.d);
    w.key("hlc");
    w.i64(e.hlc);
    w.key("ts");
    w.i64(e.ts);
    w.end_object();
  }
  w.end_array();
  // Extra members go after the known ones. A key in here must not equal one written above, or the
  // object would hold that name twice.
  for (const auto& [k, v] : doc.extra) {
    w.key(k);
    w.value(v);
  }
  w.end_object();
  return w.take();
}

// Works in two stages: the bytes are parsed to a generic value, then read into the typed document.
// The members v, deviceId, user and hlc are required, while missing collections keep their
// defaults. Members handed to the last callback are stored in extra, which state_doc_serialize
// writes back. The nested readers pass no such callback, so only top-level members can end up
// there.
std::expected<StateDoc, std::string> state_doc_deserialize(std::string_view bytes) {
  auto parsed = xjson::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  // Filled locally and returned only on success, so a caller does not see a half-read document.
  StateDoc d;
  auto r = xjson::read_record(
      *parsed, "StateDoc",
      {Field{"v", true, into(d.v, xjson::read_u32)}, Field{"deviceId", true, into(d.deviceId, xjson::read_string)},
       Field{"user", true, into(d.user, xjson::read_string)}, Field{"hlc", true, into(d.hlc, xjson::read_i64)},
       Field{"assets", false, into(d.assets, map_of<AssetState>(read_asset))},
       Field{"aliases", false, into(d.aliases, map_of<AliasCell>(lww<std::string>(xjson::read_string)))},
       Field{"materials", false, into(d.materials, map_of<MaterialCell>(lww<VaultMaterial>(read_material)))},
       Field{"drawovers", false, into(d.drawovers, map_of<Value>(read_any))},
       Field{"activity", false,
             into(d.activity, [](const Value& v) { return xjson::read_array<ActivityEntry>(v, read_activity); })}},
      [&d](const xjson::Member& m) { d.extra.insert_or_assign(m.first, m.second); });
  if (!r) return std::unexpected(r.error());
  return d;
}

// These functions give other files access to readers that are otherwise local to this one, so a
// slot, material or stats value is checked by the same rules on its own as inside a document.
std::expected<SlotConfig, std::string> read_slot_config(const Value& v) { return read_slot(v); }
// Expects the bare map of slots, without the v and hlc wrapper that surrounds it in an asset.
std::expected<std::map<std::string, SlotConfig>, std::string> read_slot_map(const Value& v) {
  return xjson::read_map<SlotConfig>(v, read_slot);
}
std::expected<VaultMaterial, std::string> read_vault_material(const Value& v) { return read_material(v); }
std::expected<VaultBakedStats, std::string> read_baked_stats(const Value& v) { return read_stats(v); }

// Starts from the document's own hlc, so the result is never below it. With doc.hlc at 10, a tag
// at 14 and a deleted cell at 12, the result is 14. Drawovers and extra are not searched, as they
// are raw values without a typed stamp.
std::int64_t max_stamp(const StateDoc& doc) {
  std::int64_t m = doc.hlc;
  auto see = [&m](std::int64_t s) { m = std::max(m, s); };
  for (const auto& [id, a] : doc.assets) {
    if (a.fields.rating) see(a.fields.rating->hlc);
    if (a.fields.favorite) see(a.fields.favorite->hlc);
    if (a.fields.description) see(a.fields.description->hlc);
    if (a.fields.slots) see(a.fields.slots->hlc);
    for (const auto& [t, cell] : a.tags) see(cell.hlc);
    if (a.thumb) see(a.thumb->hlc);
    if (a.stats) see(a.stats->hlc);
    // Counts for live assets too, since the cell has a stamp whether its value is true or false.
    see(a.deleted.hlc);
  }
  for (const auto& [k, cell] : doc.aliases) see(cell.hlc);
  for (const auto& [k, cell] : doc.materials) see(cell.hlc);
  // Uses hlc and not ts, which is a separate number and takes no part in the comparison.
  for (const auto& e : doc.activity) see(e.hlc);
  return m;
}

}  // namespace tovel
