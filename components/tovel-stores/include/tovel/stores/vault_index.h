#pragma once
// The per-root index files of a vault store ("index/{rootId}.json"), read at
// most once per process and root and otherwise served from the store's
// cache. Callers hold the store's lock around each call and around every use
// of a list that load_vault_index returned.
//
// A scan saves often while it runs. Its saves between two whole writes go to
// the root's journal ("index/{rootId}.journal") as the entries they add, so
// that a save costs what it adds; the scan's final save writes the whole
// file and removes the journal. A reader that finds a journal extending the
// file it read (a scan cut short) applies it.
#include <cstdint>
#include <span>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/stores/store_io.h"
#include "tovel/stores/vault_store.h"

namespace tovel {

fs::path vault_index_path(const fs::path& store_dir, std::string_view root_id);
fs::path vault_index_journal_path(const fs::path& store_dir, std::string_view root_id);

// The cached list, else the file (missing or unreadable: empty; corrupt:
// reported, moved aside, empty). Never fails.
const std::vector<IndexEntry>& load_vault_index(VaultStore& store, std::string_view root_id);

// Writes the whole list and makes it the cached list, whatever the write's
// outcome; the write's failure is returned.
std::expected<void, StoreError> save_vault_index(VaultStore& store, std::string_view root_id,
                                                 std::vector<IndexEntry> list);
// The same with each entry's text already rendered (render_index_entry), for
// writers that save a growing list many times.
std::expected<void, StoreError> save_vault_index(VaultStore& store, std::string_view root_id,
                                                 std::vector<IndexEntry> list,
                                                 const std::vector<std::string_view>& texts);

// A whole write of a root's index streamed while its list is gathered: the
// texts go to a private sibling of the file as they come (and on their way to
// the disk), so that the end of a long list costs little more than a
// rename. commit_vault_index puts it in place.
class IndexWriter {
 public:
  static std::expected<IndexWriter, StoreError> open(const VaultStore& store, std::string_view root_id);
  // Entry texts (render_index_entry) in the list's order.
  std::expected<void, StoreError> append(std::span<const std::string_view> texts);

 private:
  explicit IndexWriter(AtomicWriter out) : out_(std::move(out)) {}
  friend std::expected<void, StoreError> commit_vault_index(VaultStore&, std::string_view, IndexWriter,
                                                            std::vector<IndexEntry>, std::vector<fs::path>*,
                                                            std::vector<IndexEntry>*);
  AtomicWriter out_;
  std::size_t count_ = 0;
};

// Ends a streamed write as save_vault_index ends its own: list (the entries
// of the texts appended) becomes the cached list whatever the outcome, and
// after a successful write the journal goes. With retired, a journal that
// this process kept is moved aside under a temporary name (no reader finds
// it) and its path added there, for the caller to remove once it is not in
// a hurry. With replaced, the list that was cached before goes there
// instead of being freed at once, for the same reason.
std::expected<void, StoreError> commit_vault_index(VaultStore& store, std::string_view root_id, IndexWriter writer,
                                                   std::vector<IndexEntry> list,
                                                   std::vector<fs::path>* retired = nullptr,
                                                   std::vector<IndexEntry>* replaced = nullptr);

// One entry a save adds: it replaces the cached entry at `position` when
// that entry has the same relPath (else the one with that relPath, else it
// is appended); SIZE_MAX for an entry whose relPath the list does not hold,
// which is appended. text is render_index_entry(entry).
// With take (a copy of entry that the caller gives up), the cached list
// gets it by a move instead of a copy of its own.
struct IndexAddition {
  std::size_t position = SIZE_MAX;
  const IndexEntry& entry;
  std::string_view text;
  IndexEntry* take = nullptr;
};

// Adds entries to the cached list and appends them to the root's journal
// (written, not synced): after the program ends at any point the next
// load_vault_index finds the file with the entries applied; a power cut can
// lose the journal's last blocks, whose files the next scan reads again. The root's list must be cached and its file written
// (save_vault_index) before the first call; when the file was replaced
// since, the whole list is written instead. expected_size, when known, is
// how long the list will grow: room for it is made at once rather than by
// doubling.
std::expected<void, StoreError> append_vault_index(VaultStore& store, std::string_view root_id,
                                                   const std::vector<IndexAddition>& added,
                                                   std::size_t expected_size = 0);

}  // namespace tovel
