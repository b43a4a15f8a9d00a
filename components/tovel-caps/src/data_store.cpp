/*
 * Keeps JSON documents as one file per key, grouped by plugin and collection below a root folder.
 * Single-document calls build their path through one helper that checks the names before joining
 * them; listing checks the same names and then reads the whole collection folder. Object keys are
 * sorted before encoding, so equal content gives equal text whatever order its members came in.
 * Missing files and folders are ordinary results, while unreadable or malformed documents are
 * errors.
 */
#include "tovel/caps/data_store.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tovel/core/text.h"
#include "tovel/stores/store_io.h"

namespace tovel::caps {

namespace fs = std::filesystem;

namespace {

// Names are checked before any of them is joined to root. Plugin "p", collection "notes" and key
// "a" give root/p/data/notes/a.json.
std::expected<fs::path, FsError> doc_path(const fs::path& root, std::string_view plugin_id,
                                          std::string_view collection, std::string_view key) {
  // The key first: with several bad names, the message names the key.
  if (auto r = check_segment(key); !r) return std::unexpected(r.error());
  if (auto r = check_segment(plugin_id); !r) return std::unexpected(r.error());
  if (auto r = check_segment(collection); !r) return std::unexpected(r.error());
  return root / std::string(plugin_id) / "data" / std::string(collection) / (std::string(key) + ".json");
}

// nullopt: the file does not exist.
std::expected<std::optional<std::string>, FsError> read_text(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) {
    // A missing file counts as absent whether or not status also sets ec for it. Other errors are
    // passed on, so a folder that may not be searched is not mistaken for a missing document.
    if (!ec || ec == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(FsError::io(os_error_text(ec)));
  }
  if (fs::is_directory(st)) return std::unexpected(FsError::io(os_error_text(std::make_error_code(std::errc::is_a_directory))));
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(FsError::io(os_error_text(std::error_code(errno, std::generic_category()))));
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail bit on ss, not the bad bit on in, so it is not a read error here;
  // its empty text goes on to the JSON parser.
  if (in.bad()) return std::unexpected(FsError::io("read failed: " + p.string()));
  std::string text = ss.str();
  if (!is_valid_utf8(text)) return std::unexpected(FsError::io("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

std::expected<Json, FsError> parse_doc(std::string_view key, const std::string& text) {
  auto j = parse_json_strict(text);
  if (!j) return std::unexpected(FsError::io("doc " + quoted(key) + " is not valid JSON: " + j.error()));
  return std::move(*j);
}

}  // namespace

// Returns a copy with members in byte order at all depths, so "B" comes before "a"; arrays keep
// their order. {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
Json sorted_keys(const Json& v) {
  if (v.is_object()) {
    // The pointers refer into v, which stays untouched during the call, so values are not copied
    // just for sorting.
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [k, val] : members) out[k] = sorted_keys(*val);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_keys(e));
    return out;
  }
  return v;
}

// Reports a bad name as denied rather than io, which lets callers tell a refused name from a
// failing disk.
std::expected<void, FsError> check_segment(std::string_view segment) {
  if (is_valid_segment(segment)) return {};
  return std::unexpected(FsError::denied("invalid data segment " + quoted(segment)));
}

namespace DataStore {

std::expected<std::optional<Json>, FsError> get(const fs::path& root, std::string_view plugin_id,
                                               std::string_view collection, std::string_view key) {
  auto p = doc_path(root, plugin_id, collection, key);
  if (!p) return std::unexpected(p.error());
  auto text = read_text(*p);
  if (!text) return std::unexpected(text.error());
  // An empty optional means there is no document. A stored JSON null comes back as a filled
  // optional holding null, so the two stay distinct.
  if (!*text) return std::optional<Json>{};
  auto j = parse_doc(key, **text);
  if (!j) return std::unexpected(j.error());
  return std::optional<Json>(std::move(*j));
}

// Creates the collection folder on first use, so callers need no setup step. The folder is made
// before the body is encoded and therefore remains even if encoding fails.
std::expected<void, FsError> put(const fs::path& root, std::string_view plugin_id, std::string_view collection,
                                 std::string_view key, const Json& body) {
  auto p = doc_path(root, plugin_id, collection, key);
  if (!p) return std::unexpected(p.error());
  std::error_code ec;
  fs::create_directories(p->parent_path(), ec);
  if (ec) return std::unexpected(FsError::io(os_error_text(ec)));
  auto text = to_compact(sorted_keys(body));
  if (!text) return std::unexpected(FsError::io("encode: " + text.error()));
  auto w = write_atomic(*p, *text);
  if (!w) {
    const StoreError& e = w.error();
    // Prefers the system error's text and falls back to the detail when the failure has no error
    // code.
    return std::unexpected(FsError::io(e.error ? os_error_text(e.error) : e.detail));
  }
  return {};
}

// Returns the documents sorted by id. A collection without a folder is an empty list, but one
// unreadable or invalid document fails the whole query instead of being left out.
std::expected<std::vector<DataDoc>, FsError> query(const fs::path& root, std::string_view plugin_id,
                                                   std::string_view collection) {
  if (auto r = check_segment(plugin_id); !r) return std::unexpected(r.error());
  if (auto r = check_segment(collection); !r) return std::unexpected(r.error());
  fs::path dir = root / std::string(plugin_id) / "data" / std::string(collection);
  std::vector<DataDoc> docs;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return docs;
    return std::unexpected(FsError::io(os_error_text(ec)));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(FsError::io(os_error_text(ec)));
    // Keys come back as text, whatever bytes the file's name holds.
    std::string name = replace_invalid_utf8(it->path().filename().string());
    // The suffix must be the very end of the name: "a.json" yields key "a", while "a.json.bak" is
    // passed over.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    // Temporary siblings of a write in progress end in ".tmp-{pid}" and are skipped above.
    std::string key = name.substr(0, name.size() - 5);
    auto text = read_text(it->path());
    if (!text) return std::unexpected(text.error());
    if (!*text) continue;  // removed while we listed
    auto j = parse_doc(key, **text);
    if (!j) return std::unexpected(j.error());
    docs.push_back(DataDoc{std::move(key), std::move(*j)});
  }
  // A failed increment can leave the iterator at the end, which stops the loop before its own
  // check runs; without this test a partial listing would look complete.
  if (ec) return std::unexpected(FsError::io(os_error_text(ec)));
  std::stable_sort(docs.begin(), docs.end(), [](const DataDoc& a, const DataDoc& b) { return a.id < b.id; });
  return docs;
}

// Returns false when there was no such document, which is not an error. The collection folder
// stays even when its last document goes.
std::expected<bool, FsError> del(const fs::path& root, std::string_view plugin_id, std::string_view collection,
                                 std::string_view key) {
  auto p = doc_path(root, plugin_id, collection, key);
  if (!p) return std::unexpected(p.error());
  std::error_code ec;
  bool removed = fs::remove(*p, ec);
  if (ec) return std::unexpected(FsError::io(os_error_text(ec)));
  return removed;
}

}  // namespace DataStore

// Encodes the list as an array of id and body objects, for example [{"id":"a","body":{"x":1}}].
// Bodies are sorted again here because they may not have come from put; the order of docs is kept.
std::expected<std::string, FsError> data_docs_compact(const std::vector<DataDoc>& docs) {
  Json arr = Json::array();
  for (const auto& d : docs) {
    Json o = Json::object();
    o["id"] = d.id;
    o["body"] = sorted_keys(d.body);
    arr.push_back(std::move(o));
  }
  auto text = to_compact(arr);
  if (!text) return std::unexpected(FsError::io("encode: " + text.error()));
  return *text;
}

}  // namespace tovel::caps
