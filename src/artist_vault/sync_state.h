#pragma once
// Per-scope sync bookkeeping: when this device last edited the library (the
// sync timer catches up after it) and when the library was last synced.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tovel {
class App;
}

namespace tovel::vault {

// The sync timer syncs once the latest local edit is older than this.
inline constexpr std::int64_t kEditSettleMs = 5000;

class QuietWatch;

struct SyncState {
  std::atomic<std::int64_t> dirtyMs{0};       // last local edit; 0 when none is pending
  std::atomic<std::int64_t> lastSyncedMs{0};  // 0 until the first sync in this process
  std::atomic<bool> timerStarted{false};
  std::mutex watch_mu;
  std::shared_ptr<QuietWatch> watch;  // the state folder's watcher and its listener
};

// Scope name to its SyncState, and the scopes' timer threads, which run
// until the registry (and with it the application handle) goes.
class SyncRegistry {
 public:
  ~SyncRegistry();
  std::shared_ptr<SyncState> state(std::string_view scope);
  // Starts the scope's timer once: every second, a sync when a local edit
  // has settled.
  void start_timer(App& app, const std::string& scope);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SyncState>, std::less<>> states_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<std::thread> timers_;
};

std::shared_ptr<SyncState> sync_state(App& app, std::string_view scope);
// Notes a local edit of the scope's library for the sync timer.
void mark_vault_dirty(App& app, std::string_view scope);

// One sync: the device clock caught up with the library's documents, the
// time recorded, and storeChanged so that the interface reads the merged
// state again.
void sync_vault_root(App& app, std::string_view scope);

// One sync with the scope's state at hand.
void sync_with(App& app, std::string_view scope, SyncState& st);

}  // namespace tovel::vault
