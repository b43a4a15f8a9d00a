#pragma once
// One Markdown or PDF file on disk becomes one stored, chunked document.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/core/chunker.h"

namespace tovel {

// The folder "docs" of the knowledge folder, where single imports keep their
// copies.
std::filesystem::path knowledge_docs_dir(App& app);

// The current time in whole seconds, as records store it.
UtcDateTime knowledge_now();

// The extension, lower-cased, is "md", "markdown" or "pdf".
bool is_supported_knowledge_file(const std::filesystem::path& path);

// A record with fresh ids and addedAt now; publishing sets sourceKey,
// sourceHash and tags on it itself.
KnowledgeDocument build_knowledge_document(std::string name, const std::vector<chunker::TextChunk>& chunks,
                                           std::int64_t page_count, std::string source_type,
                                           std::optional<std::string> source_path,
                                           std::optional<UtcDateTime> source_modified,
                                           std::optional<std::string> folder_id);

// Extracts, chunks, stores and announces; with `copy` the file is also kept
// as "docs/{id}.{ext}" in the knowledge folder and no sourcePath is stored.
// Blocks on the disk: run it off the main thread and the runtime. With
// IndexWrite::Later the record is stored unsaved, for a pass that writes
// the index itself (KnowledgeWriteBatch).
std::expected<KnowledgeDocument, ApiError> import_knowledge_file(App& app, const std::filesystem::path& path,
                                                                 std::optional<std::string> folder_id, bool copy,
                                                                 IndexWrite write = IndexWrite::Now);

}  // namespace tovel
