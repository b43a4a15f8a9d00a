#pragma once
// The knowledge base on disk: the indexed documents with their chunks
// ("index.json") and the watched folders ("folders.json"), both in the
// folder "knowledge" of the data directory.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/json.h"
#include "tovel/core/time.h"
#include "tovel/stores/store_io.h"

namespace tovel {

struct KnowledgeChunk {
  std::string id;
  std::string text;
  std::optional<std::int64_t> page;
  std::optional<std::string> section;
  friend bool operator==(const KnowledgeChunk&, const KnowledgeChunk&) = default;
};

// A record's stored text, kept so that a save copies it instead of
// rendering the record again. The store renders it when the record comes in
// (upsert, or the first save after loading); a record edited in place in
// the store must have it forgotten. It takes no part in comparisons.
class KnowledgeStoredText {
 public:
  const std::string* get() const { return text_.get(); }
  void set(std::string text) const { text_ = std::make_shared<const std::string>(std::move(text)); }
  void forget() const { text_.reset(); }
  friend bool operator==(const KnowledgeStoredText&, const KnowledgeStoredText&) { return true; }

 private:
  mutable std::shared_ptr<const std::string> text_;
};

struct KnowledgeDocument {
  std::string id;
  std::string name;
  UtcDateTime addedAt;
  std::int64_t pageCount = 0;
  std::vector<KnowledgeChunk> chunks;
  std::optional<std::string> sourcePath;
  std::optional<UtcDateTime> sourceModified;
  std::optional<std::string> folderID;
  std::optional<std::string> sourceType;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> resource;
  std::optional<std::string> sourceKey;
  std::optional<std::uint64_t> sourceHash;
  KnowledgeStoredText stored;
  friend bool operator==(const KnowledgeDocument&, const KnowledgeDocument&) = default;
};

struct WatchedFolder {
  std::string id;
  std::string path;
  UtcDateTime addedAt;
  friend bool operator==(const WatchedFolder&, const WatchedFolder&) = default;
};

struct KnowledgeStore {
  fs::path index_path;
  fs::path folders_path;
  std::vector<KnowledgeDocument> docs;
  std::vector<WatchedFolder> folders;
  // Set while the list holds changes made with IndexWrite::Later that no
  // save has written yet: when the first of them was made.
  std::optional<std::chrono::steady_clock::time_point> unsaved_since;
  // How long the last save of the index took.
  std::chrono::steady_clock::duration last_save{};
};

// When a change reaches the file. Now: before the operation returns, and a
// failed write takes the change back. Later: the change stays in memory,
// marked unsaved, until the next save (`save_pending_index` or any
// immediate write), so that a pass making many changes writes once.
enum class IndexWrite { Now, Later };

// Reads both files; an unreadable or corrupt one is moved aside and its list
// starts empty. Writes nothing. Never fails.
KnowledgeStore open_knowledge_store(const fs::path& knowledge_dir);

// The stored forms: two-space JSON, keys in field order, absent fields left
// out, whole-second UTC dates, no final newline.
std::string serialize_knowledge_index(const std::vector<KnowledgeDocument>& docs);
std::string serialize_watched_folders(const std::vector<WatchedFolder>& folders);
std::expected<std::vector<KnowledgeDocument>, std::string> knowledge_index_from_json(const Json& v);
std::expected<std::vector<WatchedFolder>, std::string> watched_folders_from_json(const Json& v);

// Writes the stored text of each record, rendering those that have none.
std::expected<void, StoreError> save_knowledge_index(const std::vector<KnowledgeDocument>& docs, const fs::path& path);
// Saves the store's whole index and clears its unsaved mark.
std::expected<void, StoreError> save_store_index(KnowledgeStore& store);
// Saves when changes are waiting to be written; else does nothing.
std::expected<void, StoreError> save_pending_index(KnowledgeStore& store);
// Whether unsaved changes have waited long enough to be written now: two
// seconds, or ten times what the last save took when that is longer, so a
// long pass loses little in a crash and saving stays a small part of it.
bool index_save_due(const KnowledgeStore& store, std::chrono::steady_clock::time_point now);
std::expected<void, StoreError> save_watched_folders(const std::vector<WatchedFolder>& folders, const fs::path& path);

// The changing operations write the index at once. When that write fails
// the change is taken back, so the list in memory stays what is on disk and
// what the caller is told.
std::expected<void, StoreError> upsert_document(KnowledgeStore& store, KnowledgeDocument doc,
                                                IndexWrite write = IndexWrite::Now);
// Appends a record whose id was just made (a fresh random UUID, so no stored
// record has it): an upsert without looking for a record to replace.
std::expected<void, StoreError> append_new_document(KnowledgeStore& store, KnowledgeDocument doc,
                                                    IndexWrite write = IndexWrite::Now);
// Whether a document went (nothing is written when none did).
std::expected<bool, StoreError> remove_document(KnowledgeStore& store, std::string_view id,
                                                IndexWrite write = IndexWrite::Now);
// How many documents with that source key went.
std::expected<std::size_t, StoreError> remove_source_documents(KnowledgeStore& store, std::string_view key,
                                                               IndexWrite write = IndexWrite::Now);
// How many documents with one of these source keys went, in one write.
std::expected<std::size_t, StoreError> remove_sources_documents(KnowledgeStore& store,
                                                                const std::vector<std::string>& keys,
                                                                IndexWrite write = IndexWrite::Now);
// Drops the documents with the document's sourceKey and appends it, in one
// write.
std::expected<void, StoreError> replace_source_documents(KnowledgeStore& store, KnowledgeDocument doc,
                                                         IndexWrite write = IndexWrite::Now);

// The reply rows of the knowledge commands.
Json knowledge_doc_view(const KnowledgeDocument& d);
Json watched_folder_view(const WatchedFolder& f);

}  // namespace tovel
