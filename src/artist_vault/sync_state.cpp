/*
 * Keeps one shared record per scope of when its library was last edited and last synced, and runs
 * timer threads that sync after edits settle. mark_vault_dirty stamps the edit time; the scope's
 * timer reads it each second and calls sync_with, which clears the stamp, catches the clock up
 * under the store's lock and raises the revision.
 */
#include "sync_state.h"

#include "app.h"
#include "tovel/core/time.h"
#include "vault_library.h"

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

void sync_with(App& app, std::string_view scope, SyncState& st) {
  st.dirtyMs.store(0);  // an edit made during the sync marks the scope again
  {
    auto h = scope_store(app, scope);
    std::lock_guard lock(h->mu);
    catch_up_hlc(h->store);
  }
  st.lastSyncedMs.store(static_cast<std::int64_t>(now_ms()));
  bump_vault_revision(app);
}

SyncRegistry::~SyncRegistry() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  for (auto& t : timers_) t.join();
}

void SyncRegistry::start_timer(App& app, const std::string& scope) {
  auto st = state(scope);
  bool expected = false;
  if (!st->timerStarted.compare_exchange_strong(expected, true)) return;
  std::lock_guard lock(stop_mu_);
  timers_.emplace_back([this, &app, scope, st] {
    std::unique_lock wait(stop_mu_);
    while (!stop_cv_.wait_for(wait, std::chrono::seconds(1), [this] { return stopping_; })) {
      const std::int64_t dirty = st->dirtyMs.load();
      // An edit stamped at 10000 ms is passed over at 14000 and synced at 15000, while a newer
      // edit restarts the wait.
      if (dirty <= 0 || static_cast<std::int64_t>(now_ms()) - dirty < kEditSettleMs) continue;
      // All timers and the destructor share this mutex, so it is released while a sync runs.
      wait.unlock();
      sync_with(app, scope, *st);
      wait.lock();
    }
  });
}

void sync_vault_root(App& app, std::string_view scope) { sync_with(app, scope, *sync_state(app, scope)); }

}  // namespace tovel::vault
