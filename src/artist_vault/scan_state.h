#pragma once
// Per-scope scan state, shared by the scan thread and the commands: the
// running scan, requests queued while it runs, and when the last one ended.
// `active` and `queued` each have their own lock; no code holds both.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tovel {
class App;
}

namespace tovel::vault {

struct ActiveScan {
  std::string taskId;                       // random UUID
  std::shared_ptr<std::atomic<bool>> paused;  // read by the scan thread between files
};

class QuietWatch;

struct ScanState {
  std::mutex queued_mu;
  std::set<std::string> queued;  // root ids, "*" for all roots
  std::mutex active_mu;
  std::optional<ActiveScan> active;
  std::atomic<std::int64_t> lastScanMs{0};  // 0 until a scan finished in this process
  std::mutex watchers_mu;
  std::shared_ptr<QuietWatch> watch;  // the roots' watchers and their listener
};

// Scope name to its ScanState; entries are never removed. Registered with
// the application by install_vault_services.
class ScanRegistry : public std::enable_shared_from_this<ScanRegistry> {
 public:
  ~ScanRegistry();
  std::shared_ptr<ScanState> state(std::string_view scope);

  // A root scan that left out new files still being written asks to scan
  // that root again once they have settled (due_ms, wall clock); otherwise
  // nothing would look at them until the next change.
  void rescan_later(App& app, const std::string& scope, const std::string& root_id, std::int64_t due_ms);
  // Drops the rescans still waiting and ends their thread; later requests
  // are ignored.
  void stop_later();

  // Scan threads announce themselves, so that a caller that is about to end
  // the application handle can wait for them to finish (tests).
  void thread_started() { running_.fetch_add(1); }
  void thread_ended() { running_.fetch_sub(1); }
  bool idle() const { return running_.load() == 0; }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ScanState>, std::less<>> states_;
  std::atomic<int> running_{0};

  struct Later {
    std::int64_t due_ms;
    std::string scope;
    std::string root_id;
  };
  std::mutex later_mu_;
  std::condition_variable later_cv_;
  std::vector<Later> later_;
  bool stopping_ = false;
  std::thread later_thread_;
};

std::shared_ptr<ScanRegistry> scan_registry(App& app);
std::shared_ptr<ScanState> scan_state(App& app, std::string_view scope);

}  // namespace tovel::vault
