/*
 * Wraps the store operations in the knowledge lock and spreads out the index writes. The mutex is
 * not recursive, so functions that take it themselves must not be called with it held.
 * KnowledgeWriteBatch::changed works inside the caller's hold, while finish takes the lock itself.
 */
#include "knowledge_state.h"

namespace tovel {

void bump_knowledge_revision(App& app) {
  // fetch_add returns the value before the addition, so the + 1 makes the announced number match
  // the stored one: the first call sends 1.
  std::uint64_t rev = app.core().knowledge_revision.fetch_add(1) + 1;
  emit_engine_event(app, ev::StoreChanged{ev::StoreName::Knowledge, rev});
}

std::vector<std::string> list_source_keys(App& app) {
  std::vector<std::string> keys;
  std::lock_guard lock(app.core().knowledge_mu);
  for (const auto& d : app.core().knowledge.docs) {
    if (d.sourceKey) keys.push_back(*d.sourceKey);
  }
  return keys;
}

std::expected<void, StoreError> remove_sources_by_keys(App& app, const std::vector<std::string>& keys,
                                                       IndexWrite write) {
  if (keys.empty()) return {};
  std::lock_guard lock(app.core().knowledge_mu);
  auto r = remove_sources_documents(app.core().knowledge, keys, write);
  if (!r) return std::unexpected(r.error());
  return {};
}

void KnowledgeWriteBatch::changed(KnowledgeStore& store) {
  if (!index_save_due(store, std::chrono::steady_clock::now())) return;
  // A failure here is tried again at the end of the pass.
  (void)save_pending_index(store);
}

std::expected<void, StoreError> KnowledgeWriteBatch::finish() {
  std::lock_guard lock(app_.core().knowledge_mu);
  return save_pending_index(app_.core().knowledge);
}

}  // namespace tovel
