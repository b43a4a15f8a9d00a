#include "tovel/stores/vault_index.h"

namespace tovel {

fs::path vault_index_path(const fs::path& store_dir, std::string_view root_id) {
  return store_dir / "index" / (std::string(root_id) + ".json");
}

const std::vector<IndexEntry>& load_vault_index(VaultStore& store, std::string_view root_id) {
  if (auto it = store.index_cache.find(root_id); it != store.index_cache.end()) return it->second;
  std::vector<IndexEntry> list;
  const fs::path path = vault_index_path(store.dir, root_id);
  if (auto text = read_file_bytes(path)) {
    auto parsed = parse_vault_index(*text);
    if (parsed) {
      list = std::move(*parsed);
    } else {
      report_corrupt(path, parsed.error());
    }
  }
  return store.index_cache.insert_or_assign(std::string(root_id), std::move(list)).first->second;
}

namespace {
std::expected<void, StoreError> replace_index(VaultStore& store, std::string_view root_id, std::vector<IndexEntry> list,
                                              const std::string& text) {
  auto w = write_atomic(vault_index_path(store.dir, root_id), text);
  store.index_cache.insert_or_assign(std::string(root_id), std::move(list));
  return w;
}
}  // namespace

std::expected<void, StoreError> save_vault_index(VaultStore& store, std::string_view root_id,
                                                 std::vector<IndexEntry> list) {
  std::string text = serialize_vault_index(list);
  return replace_index(store, root_id, std::move(list), text);
}

std::expected<void, StoreError> save_vault_index(VaultStore& store, std::string_view root_id,
                                                 std::vector<IndexEntry> list,
                                                 const std::vector<std::string_view>& texts) {
  std::string text = join_index_texts(texts);
  return replace_index(store, root_id, std::move(list), text);
}

}  // namespace tovel
