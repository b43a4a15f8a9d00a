/*
 * Keeps the knowledge documents with their text chunks, and the list of watched folders, as two
 * JSON files in one folder. Loading checks every record it reads. A document caches its rendered
 * text, which the editing functions refresh before the document enters the list, so saving mostly
 * joins texts that are ready. An edit changes the list in memory first. It is then either written
 * at once, and undone in memory if the write fails, or marked unsaved for index_save_due and
 * save_pending_index to deal with later.
 */
#include "tovel/stores/knowledge_store.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "tovel/core/exact_json.h"
#include "tovel/core/text.h"
#include "tovel/stores/record_reader.h"

namespace tovel {

namespace {

// The order matters: open_record pairs the value at position i with the name at position i, so
// moving a name or putting one in the middle would misread records stored as arrays. New names go
// at the end.
constexpr const char* kDocFields[] = {"id",         "name",           "addedAt",  "pageCount", "chunks",
                                      "sourcePath", "sourceModified", "folderID", "sourceType", "tags",
                                      "resource",   "sourceKey",      "sourceHash"};
constexpr const char* kChunkFields[] = {"id", "text", "page", "section"};
constexpr const char* kFolderFields[] = {"id", "path", "addedAt"};

// The stored form is written directly, without building a document tree
// first, and each record's text is kept (KnowledgeStoredText): a save joins
// the kept texts, so its cost is the copy to disk, and only records that
// came in since are rendered.
using xjson::PrettyWriter;

void field(PrettyWriter& w, std::string_view k, std::string_view v) {
  w.key(k);
  w.string(v);
}
void field_date(PrettyWriter& w, std::string_view k, const UtcDateTime& t) { field(w, k, format_iso8601(t)); }
void field_int(PrettyWriter& w, std::string_view k, std::int64_t v) {
  w.key(k);
  w.i64(v);
}
void field_uint(PrettyWriter& w, std::string_view k, std::uint64_t v) {
  w.key(k);
  w.u64(v);
}
void field_strings(PrettyWriter& w, std::string_view k, const std::vector<std::string>& list) {
  w.key(k);
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void write_chunk(PrettyWriter& w, const KnowledgeChunk& c) {
  w.begin_object();
  field(w, "id", c.id);
  field(w, "text", c.text);
  if (c.page) field_int(w, "page", *c.page);
  if (c.section) field(w, "section", *c.section);
  w.end_object();
}

void write_document(PrettyWriter& w, const KnowledgeDocument& d) {
  w.begin_object();
  field(w, "id", d.id);
  field(w, "name", d.name);
  field_date(w, "addedAt", d.addedAt);
  field_int(w, "pageCount", d.pageCount);
  w.key("chunks");
  w.begin_array();
  for (const auto& c : d.chunks) write_chunk(w, c);
  w.end_array();
  if (d.sourcePath) field(w, "sourcePath", *d.sourcePath);
  if (d.sourceModified) field_date(w, "sourceModified", *d.sourceModified);
  if (d.folderID) field(w, "folderID", *d.folderID);
  if (d.sourceType) field(w, "sourceType", *d.sourceType);
  // A present but empty tag list is still written as an empty array, so "no tags field" and "no
  // tags" stay distinct after loading.
  if (d.tags) field_strings(w, "tags", *d.tags);
  if (d.resource) field(w, "resource", *d.resource);
  if (d.sourceKey) field(w, "sourceKey", *d.sourceKey);
  if (d.sourceHash) field_uint(w, "sourceHash", *d.sourceHash);
  w.end_object();
}

// A record given as an object, or as an array of its values in field order.
template <std::size_t N>
std::expected<RecordReader, std::string> open_record(const Json& v, std::string_view name,
                                                      const char* const (&fields)[N], Json& holder) {
  // A folder stored as ["a", "/x"] becomes {"id": "a", "path": "/x"} and then reads like any
  // object. Too many values are refused here; too few pass, and the missing ones show up as absent
  // keys when the caller asks for its required fields.
  if (v.is_array()) {
    if (v.size() > N) {
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(name) +
                             " with " + std::to_string(N) + " elements");
    }
    // The object is built in the caller's holder and not in a local, so it still exists while the
    // caller uses the returned reader. The holder must therefore be declared before the reader and
    // outlive it.
    holder = Json::object();
    for (std::size_t i = 0; i < v.size(); ++i) holder[fields[i]] = v[i];
    return RecordReader::open(holder, name);
  }
  return RecordReader::open(v, name);
}

std::expected<std::int64_t, std::string> read_i64(const Json& v) {
  // The library counts unsigned numbers as integers too, so they are kept out here and checked for
  // range below. A parsed 5 is unsigned, a parsed -5 is not.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // 9223372036854775808 is one more than an int64 holds; without this test the cast would turn
    // it into a negative number.
    if (n > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected i64");
    }
    return static_cast<std::int64_t>(n);
  }
  return std::unexpected(invalid_type(v, "i64"));
}

std::expected<UtcDateTime, std::string> read_date(const Json& v) {
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  auto t = parse_iso8601(*s);
  if (!t) return std::unexpected("invalid ISO-8601 date " + *s + ": " + t.error());
  return *t;
}

std::expected<UtcDateTime, std::string> req_date(const RecordReader& r, std::string_view key) {
  const Json* v = r.find(key);
  if (!v) return std::unexpected(missing_field(key));
  return read_date(*v);
}

// A missing key and an explicit null both mean "no date". Any other value must parse, so a broken
// date fails the record instead of silently disappearing.
std::expected<std::optional<UtcDateTime>, std::string> opt_date(const RecordReader& r, std::string_view key) {
  const Json* v = r.find(key);
  if (!v || v->is_null()) return std::optional<UtcDateTime>{};
  auto t = read_date(*v);
  if (!t) return std::unexpected(t.error());
  return std::optional<UtcDateTime>(*t);
}

std::expected<std::optional<std::int64_t>, std::string> opt_i64(const RecordReader& r, std::string_view key) {
  const Json* v = r.find(key);
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  auto n = read_i64(*v);
  // read_i64 does not know which field it reads, so the label is put in front of its message here.
  if (!n) return std::unexpected(field_label(key) + n.error());
  return std::optional<std::int64_t>(*n);
}

// Stops at the first bad element and drops what was read before it. One bad chunk therefore fails
// its document, and one bad document fails the whole index.
template <class T>
std::expected<std::vector<T>, std::string> read_list(const Json& v,
                                                     const std::function<std::expected<T, std::string>(const Json&)>& one) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = one(e);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

std::expected<KnowledgeChunk, std::string> chunk_from_json(const Json& v) {
  Json holder;
  TOVEL_TRY(r, open_record(v, "KnowledgeChunk", kChunkFields, holder));
  KnowledgeChunk c;
  TOVEL_TRY(id, r.req_string("id"));
  TOVEL_TRY(text, r.req_string("text"));
  TOVEL_TRY(page, opt_i64(r, "page"));
  TOVEL_TRY(section, r.opt_string("section"));
  return KnowledgeChunk{std::move(id), std::move(text), page, std::move(section)};
}

// All fields are read into locals and moved into the record only after the last one has passed.
// When several fields are wrong, the order of the reads decides which one the error names.
std::expected<KnowledgeDocument, std::string> document_from_json(const Json& v) {
  Json holder;
  TOVEL_TRY(r, open_record(v, "KnowledgeDocument", kDocFields, holder));
  KnowledgeDocument d;
  TOVEL_TRY(id, r.req_string("id"));
  TOVEL_TRY(name, r.req_string("name"));
  TOVEL_TRY(added, req_date(r, "addedAt"));
  const Json* pc = r.find("pageCount");
  if (!pc) return std::unexpected(missing_field("pageCount"));
  TOVEL_TRY(page_count, in_field("pageCount", read_i64(*pc)));
  const Json* chunks = r.find("chunks");
  if (!chunks) return std::unexpected(missing_field("chunks"));
  TOVEL_TRY(chunk_list, read_list<KnowledgeChunk>(*chunks, chunk_from_json));
  TOVEL_TRY(source_path, r.opt_string("sourcePath"));
  TOVEL_TRY(modified, opt_date(r, "sourceModified"));
  TOVEL_TRY(folder, r.opt_string("folderID"));
  TOVEL_TRY(type, r.opt_string("sourceType"));
  std::optional<std::vector<std::string>> tags;
  // A null is taken as absent here; read_list would refuse it as not being a sequence.
  if (const Json* t = r.find("tags"); t && !t->is_null()) {
    TOVEL_TRY(list, in_field("tags", read_list<std::string>(*t, read_string)));
    tags = std::move(list);
  }
  TOVEL_TRY(resource, r.opt_string("resource"));
  TOVEL_TRY(key, r.opt_string("sourceKey"));
  TOVEL_TRY(hash, r.opt_u64("sourceHash"));
  d.id = std::move(id);
  d.name = std::move(name);
  d.addedAt = added;
  d.pageCount = page_count;
  d.chunks = std::move(chunk_list);
  d.sourcePath = std::move(source_path);
  d.sourceModified = modified;
  d.folderID = std::move(folder);
  d.sourceType = std::move(type);
  d.tags = std::move(tags);
  d.resource = std::move(resource);
  d.sourceKey = std::move(key);
  d.sourceHash = hash;
  return d;
}

std::expected<WatchedFolder, std::string> folder_from_json(const Json& v) {
  Json holder;
  TOVEL_TRY(r, open_record(v, "WatchedFolder", kFolderFields, holder));
  TOVEL_TRY(id, r.req_string("id"));
  TOVEL_TRY(path, r.req_string("path"));
  TOVEL_TRY(added, req_date(r, "addedAt"));
  return WatchedFolder{std::move(id), std::move(path), added};
}

}  // namespace

std::expected<std::vector<KnowledgeDocument>, std::string> knowledge_index_from_json(const Json& v) {
  return read_list<KnowledgeDocument>(v, document_from_json);
}

std::expected<std::vector<WatchedFolder>, std::string> watched_folders_from_json(const Json& v) {
  return read_list<WatchedFolder>(v, folder_from_json);
}

namespace {

// The knowledge files are JSON read from their bytes, so text that is not
// UTF-8 is a parse failure like any other: reported corrupt and moved aside.
// A file that cannot be read at all takes the stores' common road.
template <class T>
std::optional<T> load_knowledge_file(const fs::path& path,
                                     const std::function<std::expected<T, std::string>(const Json&)>& read) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return load_json_store<T>(path, read);
  if (!is_valid_utf8(*bytes)) {
    report_corrupt(path, "stream did not contain valid UTF-8");
    return std::nullopt;
  }
  return load_json_store_text<T>(path, *bytes, read);
}

}  // namespace

// The two files are loaded independently, so an index that fails to load still leaves the watched
// folders usable, and the other way round. A file that gives no value leaves its list as a new
// store has it.
KnowledgeStore open_knowledge_store(const fs::path& knowledge_dir) {
  KnowledgeStore s;
  s.index_path = knowledge_dir / "index.json";
  s.folders_path = knowledge_dir / "folders.json";
  if (auto docs = load_knowledge_file<std::vector<KnowledgeDocument>>(s.index_path, knowledge_index_from_json)) {
    s.docs = std::move(*docs);
  }
  if (auto folders = load_knowledge_file<std::vector<WatchedFolder>>(s.folders_path, watched_folders_from_json)) {
    s.folders = std::move(*folders);
  }
  return s;
}

namespace {

// One record as it sits in the index array: rendered one level deep.
const std::string& stored_text(const KnowledgeDocument& d) {
  if (const std::string* t = d.stored.get()) return *t;
  PrettyWriter w(1);
  std::size_t estimate = 512 + d.name.size();
  // The extra sixteenth leaves some room for escapes: a chunk of 1600 characters counts as 160 +
  // 1600 + 100 = 1860. A low estimate costs only a regrowth.
  for (const auto& c : d.chunks) estimate += 160 + c.text.size() + (c.text.size() >> 4);
  w.reserve(estimate);
  write_document(w, d);
  d.stored.set(w.take());
  return *d.stored.get();
}

// The index file in pieces: what a writer of the whole array would give,
// "[", each record after a comma and a line break with two spaces, "\n]".
std::vector<std::string_view> index_pieces(const std::vector<KnowledgeDocument>& docs) {
  std::vector<std::string_view> pieces;
  if (docs.empty()) {
    pieces.emplace_back("[]");
    return pieces;
  }
  // Two pieces for each record, its separator and its text, plus the two brackets: three documents
  // give eight pieces.
  pieces.reserve(2 * docs.size() + 2);
  pieces.emplace_back("[");
  for (std::size_t i = 0; i < docs.size(); ++i) {
    pieces.emplace_back(i == 0 ? std::string_view("\n  ") : std::string_view(",\n  "));
    pieces.emplace_back(stored_text(docs[i]));
  }
  pieces.emplace_back("\n]");
  return pieces;
}

// Keeps the time of the first unsaved change and leaves it alone on later ones. If each change
// reset it, a steady stream of them could put the save off without end.
void mark_unsaved(KnowledgeStore& store) {
  if (!store.unsaved_since) store.unsaved_since = std::chrono::steady_clock::now();
}

std::expected<void, StoreError> append_rendered(KnowledgeStore& store, KnowledgeDocument doc, IndexWrite write);

}  // namespace

// Joins the same pieces that save_knowledge_index hands to the writer, so the string and the saved
// file have one source. The sizes are added up first so the output is allocated once.
std::string serialize_knowledge_index(const std::vector<KnowledgeDocument>& docs) {
  auto pieces = index_pieces(docs);
  std::size_t size = 0;
  for (auto p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (auto p : pieces) out.append(p);
  return out;
}

std::string serialize_watched_folders(const std::vector<WatchedFolder>& folders) {
  PrettyWriter w;
  w.begin_array();
  for (const auto& f : folders) {
    w.begin_object();
    field(w, "id", f.id);
    field(w, "path", f.path);
    field_date(w, "addedAt", f.addedAt);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::expected<void, StoreError> save_knowledge_index(const std::vector<KnowledgeDocument>& docs, const fs::path& path) {
  auto pieces = index_pieces(docs);
  return write_atomic_pieces(path, pieces);
}

// The unsaved mark is cleared only on success, so after a failure save_pending_index will try
// again. The time taken is recorded either way, because index_save_due bases its wait on it.
std::expected<void, StoreError> save_store_index(KnowledgeStore& store) {
  auto started = std::chrono::steady_clock::now();
  auto w = save_knowledge_index(store.docs, store.index_path);
  store.last_save = std::chrono::steady_clock::now() - started;
  if (w) store.unsaved_since.reset();
  return w;
}

// With nothing unsaved this reports success without touching the disk, so it can be called at any
// time.
std::expected<void, StoreError> save_pending_index(KnowledgeStore& store) {
  if (!store.unsaved_since) return {};
  return save_store_index(store);
}

bool index_save_due(const KnowledgeStore& store, std::chrono::steady_clock::time_point now) {
  if (!store.unsaved_since) return false;
  // The wait is ten times the last save but at least two seconds: a save of 50 ms gives 2 s, one
  // of 500 ms gives 5 s. This keeps a large, slow index from being written back to back. The type
  // is spelled out because max needs both arguments to have the same one.
  auto wait = std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(2), store.last_save * 10);
  return now - *store.unsaved_since >= wait;
}

std::expected<void, StoreError> save_watched_folders(const std::vector<WatchedFolder>& folders, const fs::path& path) {
  return write_atomic(path, serialize_watched_folders(folders));
}

// Replaces the first record with the same id where it stands, so the order of the list is kept, or
// appends when there is none. With IndexWrite::Later, success means only that the change is in
// memory.
std::expected<void, StoreError> upsert_document(KnowledgeStore& store, KnowledgeDocument doc, IndexWrite write) {
  // Rendered afresh: the record may be an edited copy of a stored one.
  doc.stored.forget();
  (void)stored_text(doc);
  for (std::size_t i = 0; i < store.docs.size(); ++i) {
    if (store.docs[i].id != doc.id) continue;
    std::swap(store.docs[i], doc);  // `doc` now holds the replaced record
    if (write == IndexWrite::Later) {
      mark_unsaved(store);
      return {};
    }
    auto w = save_store_index(store);
    // The swap above left the old record in `doc`, so swapping again puts it back at the same
    // position.
    if (!w) std::swap(store.docs[i], doc);
    return w;
  }
  return append_rendered(store, std::move(doc), write);
}

// Does not look for an existing record, so the caller must know that the id is new. A repeated id
// would leave two records, of which upsert_document would later replace only the first.
std::expected<void, StoreError> append_new_document(KnowledgeStore& store, KnowledgeDocument doc, IndexWrite write) {
  doc.stored.forget();
  (void)stored_text(doc);
  return append_rendered(store, std::move(doc), write);
}

namespace {

// Expects a document whose text is already rendered, as both callers see to. The new record is
// last in the list, so taking off the last one undoes the append when the save fails.
std::expected<void, StoreError> append_rendered(KnowledgeStore& store, KnowledgeDocument doc, IndexWrite write) {
  store.docs.push_back(std::move(doc));
  if (write == IndexWrite::Later) {
    mark_unsaved(store);
    return {};
  }
  auto w = save_store_index(store);
  if (!w) store.docs.pop_back();
  return w;
}

}  // namespace

namespace {

// Works in two passes: the first moves the matching records out with their positions, the second
// gathers the rest in order. Returns how many were removed, or the save error with the list
// restored.
template <class Pred>
std::expected<std::size_t, StoreError> remove_where(KnowledgeStore& store, Pred drop, IndexWrite write) {
  // The removed records keep their positions, so a failed write can put
  // them back where they were.
  std::vector<std::pair<std::size_t, KnowledgeDocument>> removed;
  std::vector<KnowledgeDocument> kept;
  for (std::size_t i = 0; i < store.docs.size(); ++i) {
    if (drop(store.docs[i])) removed.emplace_back(i, std::move(store.docs[i]));
  }
  // Nothing has been moved yet when there is no match, so the list is intact and neither a write
  // nor an unsaved mark is needed.
  if (removed.empty()) return 0;
  kept.reserve(store.docs.size() - removed.size());
  std::size_t r = 0;
  for (std::size_t i = 0; i < store.docs.size(); ++i) {
    // Positions in `removed` rise, so one cursor finds them all, and `drop` is not asked again
    // about records already moved from. Removing 1 and 3 out of five keeps 0, 2 and 4.
    if (r < removed.size() && removed[r].first == i) {
      ++r;
      continue;
    }
    kept.push_back(std::move(store.docs[i]));
  }
  store.docs = std::move(kept);
  if (write == IndexWrite::Later) {
    mark_unsaved(store);
    return removed.size();
  }
  if (auto w = save_store_index(store); !w) {
    // Going in rising order puts each record back at its old index, since all those before it are
    // already in place. From 0, 2, 4, inserting 1 at 1 gives 0, 1, 2, 4, and inserting 3 at 3
    // completes the list. Another order would misplace them.
    for (auto& [pos, doc] : removed) store.docs.insert(store.docs.begin() + static_cast<std::ptrdiff_t>(pos), std::move(doc));
    return std::unexpected(w.error());
  }
  return removed.size();
}

}  // namespace

// Returns false when no record has the id, which is not an error. If several records share it, all
// of them go.
std::expected<bool, StoreError> remove_document(KnowledgeStore& store, std::string_view id, IndexWrite write) {
  auto r = remove_where(store, [&](const KnowledgeDocument& d) { return d.id == id; }, write);
  if (!r) return std::unexpected(r.error());
  return *r > 0;
}

std::expected<std::size_t, StoreError> remove_source_documents(KnowledgeStore& store, std::string_view key,
                                                               IndexWrite write) {
  return remove_where(store, [&](const KnowledgeDocument& d) { return d.sourceKey && *d.sourceKey == key; }, write);
}

std::expected<std::size_t, StoreError> remove_sources_documents(KnowledgeStore& store,
                                                                const std::vector<std::string>& keys,
                                                                IndexWrite write) {
  // The set holds views into `keys`, which outlives it here. Looking keys up in a set lets one
  // pass, and at most one save, cover all of them.
  std::unordered_set<std::string_view> set(keys.begin(), keys.end());
  return remove_where(store, [&](const KnowledgeDocument& d) { return d.sourceKey && set.contains(*d.sourceKey); },
                      write);
}

// Puts `doc` at the end of the list in place of all documents with its source key. Removal and
// append share one save, so the index is not written with the old documents gone and the new one
// still missing.
std::expected<void, StoreError> replace_source_documents(KnowledgeStore& store, KnowledgeDocument doc,
                                                         IndexWrite write) {
  doc.stored.forget();
  (void)stored_text(doc);
  std::vector<std::pair<std::size_t, KnowledgeDocument>> removed;
  std::vector<KnowledgeDocument> kept;
  kept.reserve(store.docs.size() + 1);
  for (std::size_t i = 0; i < store.docs.size(); ++i) {
    // The test of doc.sourceKey is needed because two empty optionals compare equal: without it,
    // adding a document that has no source key would remove every other document without one.
    if (doc.sourceKey && store.docs[i].sourceKey == doc.sourceKey) {
      removed.emplace_back(i, std::move(store.docs[i]));
    } else {
      kept.push_back(std::move(store.docs[i]));
    }
  }
  kept.push_back(std::move(doc));
  store.docs = std::move(kept);
  if (write == IndexWrite::Later) {
    mark_unsaved(store);
    return {};
  }
  if (auto w = save_store_index(store); !w) {
    // The new record has to come off first, so that the list holds just the kept records and the
    // noted positions fit again.
    store.docs.pop_back();
    for (auto& [pos, d] : removed) store.docs.insert(store.docs.begin() + static_cast<std::ptrdiff_t>(pos), std::move(d));
    return w;
  }
  return {};
}

// A summary for display: it carries the number of chunks but not their text, and the date as a
// number of milliseconds where the stored form has ISO 8601 text.
Json knowledge_doc_view(const KnowledgeDocument& d) {
  Json o = Json::object();
  o["id"] = d.id;
  o["name"] = d.name;
  o["addedAt"] = ms_from_utc(d.addedAt);
  // Clamped before the cast, which would otherwise wrap: -3 becomes 0, and 5000000000 becomes
  // 4294967295 instead of 705032704.
  o["pageCount"] = static_cast<std::uint32_t>(d.pageCount < 0 ? 0 : std::min<std::int64_t>(d.pageCount, UINT32_MAX));
  o["chunkCount"] = static_cast<std::uint32_t>(d.chunks.size());
  if (d.sourcePath) o["sourcePath"] = *d.sourcePath;
  if (d.sourceType) o["sourceType"] = *d.sourceType;
  if (d.tags) o["tags"] = *d.tags;
  return o;
}

Json watched_folder_view(const WatchedFolder& f) {
  Json o = Json::object();
  o["id"] = f.id;
  o["path"] = f.path;
  o["addedAt"] = ms_from_utc(f.addedAt);
  return o;
}

}  // namespace tovel
