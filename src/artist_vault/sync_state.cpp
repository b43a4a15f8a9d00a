#include "sync_state.h"

#include "app.h"
#include "tovel/core/time.h"

namespace tovel::vault {

std::shared_ptr<SyncState> SyncRegistry::state(std::string_view scope) {
  std::lock_guard lock(mu_);
  if (auto it = states_.find(scope); it != states_.end()) return it->second;
  return states_.emplace(std::string(scope), std::make_shared<SyncState>()).first->second;
}

std::shared_ptr<SyncState> sync_state(App& app, std::string_view scope) {
  return app.get<SyncRegistry>()->state(scope);
}

void mark_vault_dirty(App& app, std::string_view scope) {
  sync_state(app, scope)->dirtyMs.store(static_cast<std::int64_t>(now_ms()));
}

}  // namespace tovel::vault
