/*
 * Turns one file into a stored document: the text is extracted, cut into chunks, wrapped in a
 * record with fresh ids, appended to the store and announced. PDF and Markdown differ only in how
 * text and tags are obtained; after that they share one path. Reading, chunking and copying happen
 * before knowledge_mu is taken, so slow files do not block the store. The record builder and the
 * clock helper here also serve publishing and the folder commands, which keeps their records
 * alike.
 */
#include "knowledge_import.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "dialogs/document_text.h"
#include "knowledge_state.h"
#include "tovel/core/ids.h"
#include "tovel/core/text.h"

namespace tovel {

namespace {

// The text after the last "." of the file name ("" for "name" and ".name").
std::string extension_as_written(const std::filesystem::path& path) {
  // Only the last extension counts: "a.tar.gz" gives "gz". For "name." the extension is just the
  // dot, and the result is "".
  std::string ext = path.filename().extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

std::string ascii_lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<UtcDateTime> modified_time(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Stored with whole seconds, so memory holds what the file holds.
  return UtcDateTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), 0};
}

// Reads the whole file into memory and refuses text that is not valid UTF-8 instead of repairing
// it. An empty file is no error here; it yields "".
std::expected<std::string, ApiError> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(command_error(ApiErrorCode::Io, os_error_text({errno, std::generic_category()})));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(command_error(ApiErrorCode::Io, os_error_text({errno, std::generic_category()})));
  std::string text = ss.str();
  if (!is_valid_utf8(text)) return std::unexpected(command_error(ApiErrorCode::Io, "stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

UtcDateTime knowledge_now() {
  auto t = utc_from_ms(static_cast<std::int64_t>(now_ms()));
  // If the clock value cannot be converted, the default UtcDateTime stands in, so callers get a
  // value in either case.
  UtcDateTime v = t ? *t : UtcDateTime{};
  v.nanos = 0;
  return v;
}

// Takes knowledge_mu itself, so it is called outside the sections that already hold the lock.
std::filesystem::path knowledge_docs_dir(App& app) {
  std::lock_guard lock(app.core().knowledge_mu);
  return app.core().knowledge.index_path.parent_path() / "docs";
}

bool is_supported_knowledge_file(const std::filesystem::path& path) {
  std::string ext = extension_as_written(path);
  // The extension is checked before it is lower-cased and compared, so "README.MD" passes as "md"
  // while one with broken bytes is refused outright.
  if (!is_valid_utf8(ext)) return false;
  ext = ascii_lower(std::move(ext));
  return ext == "md" || ext == "markdown" || ext == "pdf";
}

// Builds the record in memory only; nothing is stored or announced. The caller adds what its kind
// of document needs, such as tags, before handing the record to the store.
KnowledgeDocument build_knowledge_document(std::string name, const std::vector<chunker::TextChunk>& chunks,
                                           std::int64_t page_count, std::string source_type,
                                           std::optional<std::string> source_path,
                                           std::optional<UtcDateTime> source_modified,
                                           std::optional<std::string> folder_id) {
  KnowledgeDocument d;
  d.id = new_uuid();
  d.name = std::move(name);
  d.addedAt = knowledge_now();
  d.pageCount = page_count;
  d.chunks.reserve(chunks.size());
  // Each chunk gets an id of its own, separate from the document's; order and section are taken
  // over from the chunker.
  for (const auto& c : chunks) d.chunks.push_back(KnowledgeChunk{new_uuid(), c.text, std::nullopt, c.section});
  d.sourcePath = std::move(source_path);
  d.sourceModified = source_modified;
  d.folderID = std::move(folder_id);
  d.sourceType = std::move(source_type);
  return d;
}

std::expected<KnowledgeDocument, ApiError> import_knowledge_file(App& app, const std::filesystem::path& path,
                                                                 std::optional<std::string> folder_id, bool copy,
                                                                 IndexWrite write) {
  std::string file_name = path.filename().string();
  std::string name = !file_name.empty() && is_valid_utf8(file_name) ? file_name : "document";
  // Taken before the content is read. If the file is changed during the import, the record keeps
  // the older time and does not claim to match the later content.
  std::optional<UtcDateTime> modified = modified_time(path);
  if (!is_supported_knowledge_file(path)) {
    return std::unexpected(command_error(ApiErrorCode::InvalidArgument, "unsupported file type"));
  }
  const std::string ext = extension_as_written(path);
  const bool pdf = ascii_lower(ext) == "pdf";

  std::vector<chunker::TextChunk> chunks;
  std::optional<std::vector<std::string>> tags;
  if (pdf) {
    auto text = extract_pdf_text(path.string());
    if (!text) return std::unexpected(command_error(ApiErrorCode::Io, "PDF extraction failed: " + text.error().message));
    chunks = chunker::chunk_normalized(*text);
  } else {
    auto text = read_utf8_file(path);
    if (!text) return std::unexpected(text.error());
    auto md = chunker::chunk_markdown(*text);
    chunks = std::move(md.chunks);
    tags = std::move(md.tags);
  }
  // A file without text ends here, before any copy is made or the store is touched, so there is
  // nothing to undo.
  if (chunks.empty()) return std::unexpected(command_error(ApiErrorCode::InvalidArgument, "no extractable text"));

  std::optional<std::string> source_path;
  // Repaired to valid UTF-8 for storage, so for a path with broken bytes the stored text differs
  // from the name on disk.
  if (!copy) source_path = replace_invalid_utf8(path.string());
  KnowledgeDocument doc = build_knowledge_document(std::move(name), chunks, 0, pdf ? "pdf" : "markdown",
                                                   std::move(source_path), modified, std::move(folder_id));
  doc.tags = std::move(tags);

  std::optional<std::filesystem::path> copied;
  if (copy) {
    // A copy that cannot be made is not worth failing the import for.
    std::error_code ec;
    std::filesystem::path docs = knowledge_docs_dir(app);
    std::filesystem::create_directories(docs, ec);
    if (!ec) {
      // The copy keeps the extension as written: "Notes.MD" becomes "{id}.MD". Since its name
      // begins with the document id, removing the document can find it without a stored path.
      std::filesystem::path target = docs / (doc.id + "." + ext);
      if (std::filesystem::copy_file(path, target, std::filesystem::copy_options::overwrite_existing, ec) && !ec) {
        // Set only after the copy succeeded; the failure path below deletes just what is recorded
        // here.
        copied = target;
      }
    }
  }

  // The record is moved into the store below, so the caller's answer has to be copied out first.
  KnowledgeDocument reply = doc;
  std::expected<void, StoreError> saved;
  {
    std::lock_guard lock(app.core().knowledge_mu);
    // The id was made above, so the upsert appends.
    saved = append_new_document(app.core().knowledge, std::move(doc), write);
  }
  if (!saved) {
    // Nothing of this import stays: the record was taken back, so is the copy.
    if (copied) {
      std::error_code ec;
      std::filesystem::remove(*copied, ec);
    }
    return std::unexpected(command_error(ApiErrorCode::Io, to_text(saved.error())));
  }
  bump_knowledge_revision(app);
  return reply;
}

}  // namespace tovel
