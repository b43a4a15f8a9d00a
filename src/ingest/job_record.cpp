/*
 * Turns ingest jobs into JSON and back, and keeps them as files in a folder. Saving goes through
 * persist_ingest_job, which has render_ingest_job stream the text before anything is written;
 * loading goes through load_ingest_jobs, which hands each parsed file to read_ingest_job. The
 * readers fetch members through req, or_default or opt, and the first failure ends the whole read
 * with a message that names the field. The field list stands in three places, the tree builders,
 * the streaming writers and the readers, so a new field has to go into all three, at the same
 * position in the first two.
 */
#include "ingest/job_record.h"

#include <sys/stat.h>

#include <system_error>

#include "tovel/core/exact_json.h"
#include "tovel/core/text.h"
#include "tovel/stores/store_io.h"

namespace tovel::ingest {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of IngestItemState, so the order must follow the enum. The words
// are also what the job files hold: after a rename, files with the old word no longer read.
constexpr std::string_view kStateWords[] = {"queued",   "hashing", "packing", "uploading",
                                            "uploaded", "done",    "failed",  "cancelled"};

using Reader = std::expected<void, std::string>;

// Returns nullptr for an absent key only; a key that holds null gives a valid pointer, which is
// how or_default and opt can treat the two cases differently. The pointer aims into obj and lives
// no longer than it does.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// Prefixes stack up as an error travels outwards: a bad state inside a job's item reads "field
// `items`: field `state`: unknown variant ...".
std::string field_error(std::string_view key, const std::string& why) { return "field `" + std::string(key) + "`: " + why; }

std::expected<std::int64_t, std::string> read_i64(const Json& v) {
  if (v.is_number_integer()) {
    // Values above INT64_MAX are held as unsigned and would wrap on conversion:
    // 9223372036854775808 would come out negative. Floats fail the outer test, so 5.0 is refused
    // as well.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(invalid_type(v, "i64"));
    }
    return v.get<std::int64_t>();
  }
  return std::unexpected(invalid_type(v, "i64"));
}

// A required member read by `read`.
template <class T, class F>
std::expected<T, std::string> req(const Json& obj, std::string_view key, F read) {
  const Json* v = member(obj, key);
  // A present null is not missing; it goes to the reader, which decides whether it fits the type.
  if (v == nullptr) return std::unexpected(missing_field(key));
  auto r = read(*v);
  if (!r) return std::unexpected(field_error(key, r.error()));
  return std::move(*r);
}
// A member with a default when absent (null is a value of the wrong type).
template <class T, class F>
std::expected<T, std::string> or_default(const Json& obj, std::string_view key, T def, F read) {
  const Json* v = member(obj, key);
  if (v == nullptr) return def;
  auto r = read(*v);
  if (!r) return std::unexpected(field_error(key, r.error()));
  return std::move(*r);
}
// An optional member: absent or null is none.
template <class T, class F>
std::expected<std::optional<T>, std::string> opt(const Json& obj, std::string_view key, F read) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto r = read(*v);
  if (!r) return std::unexpected(field_error(key, r.error()));
  return std::optional<T>(std::move(*r));
}

std::expected<std::map<std::string, std::string>, std::string> read_text_map(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto s = read_string(it.value());
    // The message does not tell which key held the bad value, since the caller adds only the name
    // of the outer field.
    if (!s) return std::unexpected(s.error());
    out[it.key()] = *s;
  }
  return out;
}

std::expected<IngestItemState, std::string> read_state(const Json& v) {
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  // The match is exact, so "Done" is refused where "done" is read. The error then lists every
  // accepted word in enum order.
  if (auto st = state_from_word(*s)) return *st;
  std::string want;
  for (auto w : kStateWords) want += (want.empty() ? "`" : ", `") + std::string(w) + "`";
  return std::unexpected("unknown variant `" + *s + "`, expected one of " + want);
}

// Returns from the enclosing function on error, so it works only where the result is an expected
// with a string error; target is left untouched in that case. An expr with a comma outside its own
// parentheses, as between two template arguments, must be wrapped in an extra pair, or the
// preprocessor splits it.
#define TRY_SET(target, expr)                              \
  do {                                                     \
    auto r_ = (expr);                                      \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    target = std::move(*r_);                               \
  } while (0)

std::expected<IngestItem, std::string> read_item(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct IngestItem"));
  IngestItem it;
  TRY_SET(it.id, req<std::string>(v, "id", read_string));
  TRY_SET(it.path, req<std::string>(v, "path", read_string));
  TRY_SET(it.name, req<std::string>(v, "name", read_string));
  TRY_SET(it.file_id_base, req<std::string>(v, "fileIdBase", read_string));
  TRY_SET(it.state, req<IngestItemState>(v, "state", read_state));
  TRY_SET(it.size_bytes, or_default<std::uint64_t>(v, "sizeBytes", 0, read_u64));
  TRY_SET(it.content_id, opt<std::string>(v, "contentId", read_string));
  TRY_SET(it.file_id, opt<std::string>(v, "fileId", read_string));
  TRY_SET(it.folded, or_default<bool>(v, "folded", false, read_bool));
  TRY_SET(it.attempts, or_default<std::uint32_t>(v, "attempts", 0, read_u32));
  TRY_SET(it.error, opt<std::string>(v, "error", read_string));
  // Kept as raw JSON of any shape, so there is no reader to fail; null counts as absent, as it
  // does with opt.
  if (const Json* row = member(v, "row"); row != nullptr && !row->is_null()) it.row = *row;
  TRY_SET(it.updated_at, or_default<std::int64_t>(v, "updatedAt", 0, read_i64));
  TRY_SET(it.probe, opt<media::MediaProbe>(v, "probe", media::read_media_probe));
  return it;
}

std::expected<std::vector<IngestItem>, std::string> read_items(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<IngestItem> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto it = read_item(e);
    // One bad item fails the whole list, and with it the job that holds it.
    if (!it) return std::unexpected(it.error());
    out.push_back(std::move(*it));
  }
  return out;
}

// Empty optionals are left out instead of being written as null. Keys and their order must stay
// equal to those in write_item, or the two forms of a job drift apart.
Json item_json(const IngestItem& it) {
  Json j = Json::object();
  j["id"] = it.id;
  j["path"] = it.path;
  j["name"] = it.name;
  j["fileIdBase"] = it.file_id_base;
  j["state"] = std::string(state_word(it.state));
  j["sizeBytes"] = it.size_bytes;
  if (it.content_id) j["contentId"] = *it.content_id;
  if (it.file_id) j["fileId"] = *it.file_id;
  j["folded"] = it.folded;
  j["attempts"] = it.attempts;
  if (it.error) j["error"] = *it.error;
  if (it.row) j["row"] = *it.row;
  j["updatedAt"] = it.updated_at;
  if (it.probe) j["probe"] = media::to_json(*it.probe);
  return j;
}

// The stored form written directly: the same text as the pretty form of
// to_json (two spaces per level), without building the JSON tree first, so
// a rewrite of a job near the item limit stays cheap. `ok` turns false on
// text the stored form cannot hold (invalid UTF-8).
struct JobWriter {
  xjson::PrettyWriter w;
  // Goes from true to false and is not set back. Writing carries on after a failure so that
  // objects and arrays stay balanced, and render_ingest_job tests the flag once at the end.
  bool ok = true;

  void text(std::string_view v) {
    if (!is_valid_utf8(v)) ok = false;
    w.string(v);
  }
  void text_field(std::string_view k, std::string_view v) {
    w.key(k);
    text(v);
  }
  void number_field(std::string_view k, std::int64_t n) {
    w.key(k);
    w.i64(n);
  }
  void unsigned_field(std::string_view k, std::uint64_t n) {
    w.key(k);
    w.u64(n);
  }
  void bool_field(std::string_view k, bool b) {
    w.key(k);
    w.boolean(b);
  }
  // A value of any shape (row, meta, probe): its own pretty text, indented
  // to the current level.
  void value_field(std::string_view k, const Json& v) {
    w.key(k);
    auto rendered = to_pretty(v);
    if (!rendered) {
      ok = false;
      // The key is already out and needs a value; the text is thrown away later because ok is
      // false.
      w.null();
      return;
    }
    w.nested(*rendered);
  }
};

void write_item(JobWriter& j, const IngestItem& it) {
  j.w.begin_object();
  j.text_field("id", it.id);
  j.text_field("path", it.path);
  j.text_field("name", it.name);
  j.text_field("fileIdBase", it.file_id_base);
  j.text_field("state", state_word(it.state));
  j.unsigned_field("sizeBytes", it.size_bytes);
  if (it.content_id) j.text_field("contentId", *it.content_id);
  if (it.file_id) j.text_field("fileId", *it.file_id);
  j.bool_field("folded", it.folded);
  j.unsigned_field("attempts", it.attempts);
  if (it.error) j.text_field("error", *it.error);
  if (it.row) j.value_field("row", *it.row);
  j.number_field("updatedAt", it.updated_at);
  if (it.probe) j.value_field("probe", media::to_json(*it.probe));
  j.w.end_object();
}

}  // namespace

std::expected<std::string, std::string> render_ingest_job(const IngestJob& job) {
  JobWriter j;
  j.w.begin_object();
  j.text_field("id", job.id);
  j.text_field("scope", job.scope);
  j.text_field("coll", job.coll);
  j.text_field("note", job.note);
  j.w.key("knownContent");
  j.w.begin_object();
  for (const auto& [k, v] : job.known_content) {
    // text_field checks only the value. Its other keys are literals, but these come from the job's
    // data and need their own check.
    if (!is_valid_utf8(k)) j.ok = false;
    j.text_field(k, v);
  }
  j.w.end_object();
  j.w.key("items");
  j.w.begin_array();
  for (const auto& it : job.items) write_item(j, it);
  j.w.end_array();
  j.unsigned_field("lanes", job.lanes);
  j.value_field("meta", job.meta);
  j.number_field("createdAt", job.created_at);
  j.number_field("updatedAt", job.updated_at);
  j.bool_field("cancelled", job.cancelled);
  if (job.cloud_org) j.text_field("cloudOrg", *job.cloud_org);
  if (job.storage_server) j.text_field("storageServer", *job.storage_server);
  j.w.end_object();
  // A single bad string anywhere in the job refuses the whole text, so no partly correct record
  // gets out.
  if (!j.ok) return std::unexpected("invalid UTF-8 in the job's text");
  return j.w.take();
}

// The state must be a named enumerator, as its number is the index: Done is 5 and gives "done".
// The view points at a literal and stays valid for the whole run.
std::string_view state_word(IngestItemState s) { return kStateWords[static_cast<int>(s)]; }

std::optional<IngestItemState> state_from_word(std::string_view w) {
  // The bound has to equal the number of entries in kStateWords; a ninth state would be written
  // but not found here until it is raised.
  for (int i = 0; i < 8; ++i) {
    if (kStateWords[i] == w) return static_cast<IngestItemState>(i);
  }
  return std::nullopt;
}

// With duplicate ids the first item wins. The pointer goes stale once items grows or is
// reassigned.
IngestItem* IngestJob::find_item(std::string_view item_id) {
  for (auto& it : items) {
    if (it.id == item_id) return &it;
  }
  return nullptr;
}

// Must produce the same keys in the same order as render_ingest_job. A null meta is still written,
// unlike the empty optionals.
Json to_json(const IngestJob& job) {
  Json j = Json::object();
  j["id"] = job.id;
  j["scope"] = job.scope;
  j["coll"] = job.coll;
  j["note"] = job.note;
  Json known = Json::object();
  for (const auto& [k, v] : job.known_content) known[k] = v;
  j["knownContent"] = std::move(known);
  Json items = Json::array();
  for (const auto& it : job.items) items.push_back(item_json(it));
  j["items"] = std::move(items);
  j["lanes"] = job.lanes;
  j["meta"] = job.meta;
  j["createdAt"] = job.created_at;
  j["updatedAt"] = job.updated_at;
  j["cancelled"] = job.cancelled;
  if (job.cloud_org) j["cloudOrg"] = *job.cloud_org;
  if (job.storage_server) j["storageServer"] = *job.storage_server;
  return j;
}

std::expected<IngestJob, std::string> read_ingest_job(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct IngestJob"));
  IngestJob job;
  TRY_SET(job.id, req<std::string>(v, "id", read_string));
  TRY_SET(job.scope, req<std::string>(v, "scope", read_string));
  TRY_SET(job.coll, req<std::string>(v, "coll", read_string));
  TRY_SET(job.note, or_default<std::string>(v, "note", "", read_string));
  using TextMap = std::map<std::string, std::string>;
  TRY_SET(job.known_content, or_default<TextMap>(v, "knownContent", TextMap{}, read_text_map));
  TRY_SET(job.items, req<std::vector<IngestItem>>(v, "items", read_items));
  // The same 2 as the member's initializer in IngestJob; change both together.
  TRY_SET(job.lanes, or_default<std::uint64_t>(v, "lanes", 2, read_u64));
  if (const Json* m = member(v, "meta")) job.meta = *m;
  TRY_SET(job.created_at, req<std::int64_t>(v, "createdAt", read_i64));
  TRY_SET(job.updated_at, req<std::int64_t>(v, "updatedAt", read_i64));
  TRY_SET(job.cancelled, or_default<bool>(v, "cancelled", false, read_bool));
  TRY_SET(job.cloud_org, opt<std::string>(v, "cloudOrg", read_string));
  TRY_SET(job.storage_server, opt<std::string>(v, "storageServer", read_string));
  // The writers leave this key out, so a job read back from its own stored form gets false.
  TRY_SET(job.running, or_default<bool>(v, "running", false, read_bool));
  return job;
}

fs::path ingest_dir(std::string_view scope) { return plugins_data_dir() / std::string(scope) / "ingest"; }

std::expected<void, ApiError> persist_ingest_job(const fs::path& dir, const IngestJob& job) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ApiError{ApiErrorCode::Io, "ingest dir: " + os_error_text(ec), false});
  // Rendered in full before the write, so a job that cannot be stored leaves its earlier file as
  // it was.
  auto text = render_ingest_job(job);
  if (!text) return std::unexpected(ApiError{ApiErrorCode::Io, "ingest save: " + text.error(), false});
  if (auto w = write_atomic(dir / (job.id + ".json"), *text); !w) {
    return std::unexpected(ApiError{ApiErrorCode::Io, "ingest save: " + to_text(w.error()), false});
  }
  return {};
}

std::vector<IngestJob> load_ingest_jobs(const fs::path& dir) {
  std::vector<IngestJob> out;
  std::error_code ec;
  // A folder that does not exist sets ec, the loop is skipped and the result is empty, just as for
  // a folder without jobs. An error during the listing ends it and keeps the jobs read so far.
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (p.extension() != ".json") continue;
    auto text = read_file_bytes(p);
    if (!text) continue;  // unreadable, or no regular file
    auto json = parse_store_text(p, *text);
    if (!json) continue;
    auto job = read_ingest_job(*json);
    if (!job) {
      // The text was valid JSON but not a job. The loop goes on, so one bad file does not cost the
      // others.
      report_corrupt(p, job.error());
      continue;
    }
    out.push_back(std::move(*job));
  }
  return out;
}

std::expected<IngestStartReq, std::string> read_ingest_start_req(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct IngestStartReq"));
  IngestStartReq r;
  const Json* items = member(v, "items");
  if (items == nullptr) return std::unexpected(missing_field("items"));
  if (!items->is_array()) return std::unexpected(field_error("items", invalid_type(*items, "a sequence")));
  for (const auto& e : *items) {
    if (!e.is_object()) return std::unexpected(field_error("items", invalid_type(e, "struct IngestStartItem")));
    IngestStartItem it;
    // Errors from these two name the inner field alone, without the items prefix used by the
    // checks above.
    TRY_SET(it.path, req<std::string>(e, "path", read_string));
    TRY_SET(it.file_id_base, req<std::string>(e, "fileIdBase", read_string));
    r.items.push_back(std::move(it));
  }
  TRY_SET(r.coll, req<std::string>(v, "coll", read_string));
  TRY_SET(r.note, opt<std::string>(v, "note", read_string));
  std::optional<std::map<std::string, std::string>> known;
  // Null is accepted here and leaves the map empty, whereas read_ingest_job refuses null for the
  // same key.
  TRY_SET(known, (opt<std::map<std::string, std::string>>(v, "knownContent", read_text_map)));
  if (known) r.known_content = std::move(*known);
  // Stays empty when absent instead of becoming 2, so the receiver can tell that no count was
  // asked for.
  TRY_SET(r.lanes, opt<std::uint64_t>(v, "lanes", read_u64));
  if (const Json* m = member(v, "meta")) r.meta = *m;
  return r;
}

}  // namespace tovel::ingest
