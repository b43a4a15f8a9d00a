#pragma once
// The per-root index files of a vault store ("index/{rootId}.json"), read at
// most once per process and root and otherwise served from the store's
// cache. Callers hold the store's lock around each call and around every use
// of a list that load_vault_index returned.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/stores/vault_store.h"

namespace tovel {

fs::path vault_index_path(const fs::path& store_dir, std::string_view root_id);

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

}  // namespace tovel
