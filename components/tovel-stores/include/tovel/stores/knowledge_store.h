#pragma once
// The knowledge base on disk: the indexed documents with their chunks
// ("index.json") and the watched folders ("folders.json"), both in the
// folder "knowledge" of the data directory.
#include <cstdint>
#include <expected>
#include <filesystem>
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
};

// Reads both files; an unreadable or corrupt one is moved aside and its list
// starts empty. Writes nothing. Never fails.
KnowledgeStore open_knowledge_store(const fs::path& knowledge_dir);

// The stored forms: two-space JSON, keys in field order, absent fields left
// out, whole-second UTC dates, no final newline.
std::string serialize_knowledge_index(const std::vector<KnowledgeDocument>& docs);
std::string serialize_watched_folders(const std::vector<WatchedFolder>& folders);
std::expected<std::vector<KnowledgeDocument>, std::string> knowledge_index_from_json(const Json& v);
std::expected<std::vector<WatchedFolder>, std::string> watched_folders_from_json(const Json& v);

std::expected<void, StoreError> save_knowledge_index(const std::vector<KnowledgeDocument>& docs, const fs::path& path);
std::expected<void, StoreError> save_watched_folders(const std::vector<WatchedFolder>& folders, const fs::path& path);

// The changing operations write the index at once. When that write fails
// the change is taken back, so the list in memory stays what is on disk and
// what the caller is told.
std::expected<void, StoreError> upsert_document(KnowledgeStore& store, KnowledgeDocument doc);
// Whether a document went (nothing is written when none did).
std::expected<bool, StoreError> remove_document(KnowledgeStore& store, std::string_view id);
// How many documents with that source key went.
std::expected<std::size_t, StoreError> remove_source_documents(KnowledgeStore& store, std::string_view key);
// Drops the documents with the document's sourceKey and appends it, in one
// write.
std::expected<void, StoreError> replace_source_documents(KnowledgeStore& store, KnowledgeDocument doc);

// The reply rows of the knowledge commands.
Json knowledge_doc_view(const KnowledgeDocument& d);
Json watched_folder_view(const WatchedFolder& f);

}  // namespace tovel
