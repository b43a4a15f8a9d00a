/*
 * Keeps one ScanState per scope and runs delayed rescans on a single thread. rescan_later adds or
 * postpones a request and starts that thread with the first one; the thread sleeps until the
 * earliest due time, then passes what is due to queue_rescan_in. stop_later ends it for good, and
 * the destructor calls it too.
 */
#include "scan_state.h"

#include <algorithm>
#include <chrono>

#include "app.h"
#include "scanner.h"
#include "tovel/core/time.h"

namespace tovel::vault {

std::shared_ptr<ScanState> ScanRegistry::state(std::string_view scope) {
  std::lock_guard lock(mu_);
  if (auto it = states_.find(scope); it != states_.end()) return it->second;
  return states_.emplace(std::string(scope), std::make_shared<ScanState>()).first->second;
}

ScanRegistry::~ScanRegistry() { stop_later(); }

void ScanRegistry::stop_later() {
  {
    std::lock_guard lock(later_mu_);
    stopping_ = true;
    later_.clear();
  }
  later_cv_.notify_all();
  // A thread cannot join itself, so a call made from the rescan thread skips this.
  if (later_thread_.joinable() && later_thread_.get_id() != std::this_thread::get_id()) later_thread_.join();
}

void ScanRegistry::rescan_later(App& app, const std::string& scope, const std::string& root_id, std::int64_t due_ms) {
  std::lock_guard lock(later_mu_);
  if (stopping_) return;
  for (auto& l : later_) {
    if (l.scope == scope && l.root_id == root_id) {
      // The later time wins: a root due at 1000 and asked for again at 1500 is scanned once, at
      // 1500.
      l.due_ms = std::max(l.due_ms, due_ms);
      later_cv_.notify_all();
      return;
    }
  }
  later_.push_back(Later{due_ms, scope, root_id});
  later_cv_.notify_all();
  if (later_thread_.joinable()) return;
  later_thread_ = std::thread([this, &app] {
    std::unique_lock wait(later_mu_);
    while (!stopping_) {
      const std::int64_t now = static_cast<std::int64_t>(now_ms());
      std::vector<Later> due;
      std::int64_t next = INT64_MAX;
      for (auto it = later_.begin(); it != later_.end();) {
        if (it->due_ms <= now) {
          due.push_back(std::move(*it));
          it = later_.erase(it);
        } else {
          next = std::min(next, it->due_ms);
          ++it;
        }
      }
      if (!due.empty()) {
        // Unlocked so that callers of rescan_later, running scans among them, need not wait while
        // rescans are queued.
        wait.unlock();
        for (const auto& d : due) (void)queue_rescan_in(app, *this, d.scope, d.root_id, false);
        wait.lock();
        // Requests and the stop flag may have changed meanwhile, so both are looked at again
        // before waiting.
        continue;
      }
      if (next == INT64_MAX) {
        later_cv_.wait(wait);
      } else {
        later_cv_.wait_for(wait, std::chrono::milliseconds(next - now));
      }
    }
  });
}

std::shared_ptr<ScanRegistry> scan_registry(App& app) { return app.get<ScanRegistry>(); }

std::shared_ptr<ScanState> scan_state(App& app, std::string_view scope) { return scan_registry(app)->state(scope); }

}  // namespace tovel::vault
