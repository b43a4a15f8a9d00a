#pragma once
// Per-scope sync bookkeeping: when this device last edited the library (the
// sync timer catches up after it) and when the library was last synced.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tovel {
class App;
}

namespace tovel::vault {

struct SyncState {
  std::atomic<std::int64_t> dirtyMs{0};       // last local edit; 0 when none is pending
  std::atomic<std::int64_t> lastSyncedMs{0};  // 0 until the first sync in this process
};

class SyncRegistry {
 public:
  std::shared_ptr<SyncState> state(std::string_view scope);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SyncState>, std::less<>> states_;
};

std::shared_ptr<SyncState> sync_state(App& app, std::string_view scope);
// Notes a local edit of the scope's library for the sync timer.
void mark_vault_dirty(App& app, std::string_view scope);

}  // namespace tovel::vault
