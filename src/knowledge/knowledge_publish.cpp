/*
 * Brings the store in line with the full set of documents a plug-in sends. Parsed sources get a
 * key made of plug-in id and source id, which ties a stored document to its source across calls.
 * Keys missing from the new set are withdrawn first; then each source is rendered to one text,
 * hashed with its title, and rewritten only if the hash differs from the stored one. Chunking runs
 * without knowledge_mu, which is taken briefly for each comparison and each write. A write error
 * does not stop the pass.
 */
#include "knowledge_publish.h"

#include <unordered_map>

#include "knowledge_import.h"
#include "knowledge_state.h"
#include "plugins/plugins_app.h"
#include "tovel/caps/capability.h"
#include "tovel/core/chunker.h"
#include "tovel/core/knowledge_graph.h"
#include "tovel/stores/record_reader.h"

namespace tovel {

namespace {

// The position is the meaning: in the array form, element i is the value of field i. Reordering
// these names would change how such input is read.
constexpr const char* kSourceFields[] = {"id", "title", "text", "tags", "links", "path"};

// An absent key and an explicit null both give no value, while an empty array gives an empty list.
// One element that is not a string fails the whole field.
std::expected<std::optional<std::vector<std::string>>, std::string> opt_strings(const RecordReader& r,
                                                                                std::string_view key) {
  const Json* v = r.find(key);
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>{};
  if (!v->is_array()) return std::unexpected(field_label(key) + invalid_type(*v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : *v) {
    auto s = read_string(e);
    if (!s) return std::unexpected(field_label(key) + s.error());
    out.push_back(std::move(*s));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// The array form is rewritten as an object, so both forms go through the same field checks. A
// shorter array simply leaves its last fields absent: ["a","T","x"] gives id, title and text with
// no tags, links or path.
std::expected<KnowledgeSource, std::string> source_from_json(const Json& v) {
  // Declared out here because obj may point to it and is used after the block that fills it.
  Json holder;
  const Json* obj = &v;
  if (v.is_array()) {
    if (v.size() > std::size(kSourceFields)) {
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected struct KnowledgeSource with 6 elements");
    }
    holder = Json::object();
    for (std::size_t i = 0; i < v.size(); ++i) holder[kSourceFields[i]] = v[i];
    obj = &holder;
  }
  TOVEL_TRY(r, RecordReader::open(*obj, "KnowledgeSource"));
  TOVEL_TRY(id, r.req_string("id"));
  TOVEL_TRY(title, r.req_string("title"));
  TOVEL_TRY(text, r.req_string("text"));
  TOVEL_TRY(tags, opt_strings(r, "tags"));
  TOVEL_TRY(links, opt_strings(r, "links"));
  TOVEL_TRY(path, r.opt_string("path"));
  return KnowledgeSource{std::move(id), std::move(title), std::move(text), std::move(tags), std::move(links),
                         std::move(path)};
}

}  // namespace

std::expected<std::vector<KnowledgeSource>, std::string> knowledge_sources_from_json(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<KnowledgeSource> out;
  for (const auto& e : v) {
    auto s = source_from_json(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Renders what is both hashed and chunked. For plug-in "p" with text "Hi", links "p:a" and "b"
// titled A and B, and tags x and y, the result is "Hi", a blank line, "[[A]] [[B]]", then U+0001
// and "tags:x,y". Because linked titles are part of the text, renaming one document also changes
// the hash of those that link to it.
std::string published_full_text(const KnowledgeSource& source, const std::string& plugin_id,
                                const std::vector<KnowledgeSource>& all) {
  const std::string prefix = plugin_id + ":";
  // Holds pointers to the titles in all, so the map must not outlive that list.
  std::unordered_map<std::string, const std::string*> titles;
  for (const auto& s : all) titles[s.id] = &s.title;  // a later source of the same id wins
  std::string lines;
  if (source.links) {
    for (const auto& link : *source.links) {
      std::string_view id = link;
      if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
      auto it = titles.find(std::string(id));
      // A link to an id outside this set is dropped silently, since there is no title to show for
      // it.
      if (it == titles.end()) continue;
      if (!lines.empty()) lines.push_back(' ');
      lines += "[[" + *it->second + "]]";
    }
  }
  std::string body = source.text;
  if (!lines.empty()) {
    if (!body.empty()) body += "\n\n";
    body += lines;
  }
  if (source.tags && !source.tags->empty()) {
    // The hex escape ends at "t" because that is no hex digit; a word beginning with a to f would
    // be swallowed into it.
    body += "\x01tags:";
    for (std::size_t i = 0; i < source.tags->size(); ++i) {
      if (i > 0) body.push_back(',');
      body += (*source.tags)[i];
    }
  }
  return body;
}

std::uint64_t published_hash(const std::string& title, const std::string& full_text) {
  std::string bytes = title;
  // The separator keeps the border visible: title "ab" with text "c" and title "a" with text "bc"
  // would otherwise give the same bytes. Any change to this layout makes every stored hash differ,
  // and the next publish rewrites those documents.
  bytes.push_back('\x01');
  bytes += full_text;
  return graph::fnv1a64(bytes);
}

// The plug-in must be usable, hold the grant and have a valid id before anything is changed. After
// that the call can succeed in part: documents written before or after a failed one stay, although
// the answer is an error.
std::expected<void, ApiError> publish_knowledge(App& app, const std::string& plugin_id,
                                                const std::vector<KnowledgeSource>& docs) {
  auto grants = plugin_registry(app)->usable_plugin_grants(plugin_id);
  if (!grants) {
    return std::unexpected(
        ApiError{ApiErrorCode::InvalidArgument, "plugin '" + plugin_id + "' is not installed / not compatible", false});
  }
  if (!grants->contains("knowledge:doc")) {
    return std::unexpected(ApiError{ApiErrorCode::PermissionDenied,
                                    "plugin '" + plugin_id + "' did not declare the knowledge:doc capability", false});
  }
  if (!caps::is_valid_segment(plugin_id)) {
    return std::unexpected(command_error(ApiErrorCode::InvalidArgument, "denied: invalid plugin id " + plugin_id));
  }
  const std::string prefix = plugin_id + ":";
  std::set<std::string> new_keys;
  for (const auto& s : docs) new_keys.insert(prefix + s.id);

  // A failed write is taken back by the store; the pass goes on and the
  // first failure is the answer.
  std::optional<StoreError> failure;
  auto note = [&](const std::expected<void, StoreError>& r) {
    if (!r && !failure) failure = r.error();
  };

  // Only keys with this plug-in's prefix are considered, so other plug-ins' documents are
  // untouched. An empty docs list puts all of its own keys here and so withdraws everything it
  // published.
  std::vector<std::string> gone;
  for (auto& k : list_source_keys(app)) {
    if (k.starts_with(prefix) && !new_keys.contains(k)) gone.push_back(std::move(k));
  }
  note(remove_sources_by_keys(app, gone));

  KnowledgeStore& store = app.core().knowledge;
  for (const auto& source : docs) {
    const std::string key = prefix + source.id;
    const std::string full = published_full_text(source, plugin_id, docs);
    const std::uint64_t hash = published_hash(source.title, full);
    {
      std::lock_guard lock(app.core().knowledge_mu);
      bool unchanged = false;
      for (const auto& d : store.docs) {
        if (d.sourceKey == key) {
          // A stored document without chunks counts as changed even if its hash matches, so it is
          // built again.
          unchanged = d.sourceHash == hash && !d.chunks.empty();
          break;
        }
      }
      // Leaves the block as well, which releases the lock before the next source.
      if (unchanged) continue;
    }
    auto chunks = chunker::chunk_normalized(full);
    // A source that yields no chunks is not stored empty; the document held under its key is
    // withdrawn instead.
    if (chunks.empty()) {
      std::lock_guard lock(app.core().knowledge_mu);
      auto r = remove_source_documents(store, key);
      if (!r && !failure) failure = r.error();
      continue;
    }
    KnowledgeDocument doc =
        build_knowledge_document(source.title, chunks, 0, "markdown", std::nullopt, std::nullopt, std::nullopt);
    doc.sourceKey = key;
    doc.sourceHash = hash;
    if (source.tags && !source.tags->empty()) doc.tags = *source.tags;
    std::expected<void, StoreError> saved;
    {
      std::lock_guard lock(app.core().knowledge_mu);
      saved = replace_source_documents(store, std::move(doc));
    }
    note(saved);
    // Announced after each saved document, so readers can follow a long pass while it is still
    // running.
    if (saved) bump_knowledge_revision(app);
  }
  // Also covers the withdrawals, which have no announcement of their own, and runs before the
  // failure check because a pass with an error may still have changed the store.
  bump_knowledge_revision(app);
  if (failure) return std::unexpected(command_error(ApiErrorCode::Io, to_text(*failure)));
  return {};
}

}  // namespace tovel
