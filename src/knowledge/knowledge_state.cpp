#include "knowledge_state.h"

namespace tovel {

void bump_knowledge_revision(App& app) {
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

std::expected<void, StoreError> remove_sources_by_keys(App& app, const std::vector<std::string>& keys) {
  std::expected<void, StoreError> first{};
  if (keys.empty()) return first;
  std::lock_guard lock(app.core().knowledge_mu);
  for (const auto& k : keys) {
    auto r = remove_source_documents(app.core().knowledge, k);
    if (!r && first) first = std::unexpected(r.error());
  }
  return first;
}

}  // namespace tovel
