#pragma once
// Per-scope scan state, shared by the scan thread and the commands: the
// running scan, requests queued while it runs, and when the last one ended.
// `active` and `queued` each have their own lock; no code holds both.
#include <atomic>
#include <cstdint>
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

struct ScanState {
  std::mutex queued_mu;
  std::set<std::string> queued;  // root ids, "*" for all roots
  std::mutex active_mu;
  std::optional<ActiveScan> active;
  std::atomic<std::int64_t> lastScanMs{0};  // 0 until a scan finished in this process
};

// Scope name to its ScanState; entries are never removed. Registered with
// the application by install_vault_services.
class ScanRegistry {
 public:
  std::shared_ptr<ScanState> state(std::string_view scope);

  // Scan threads announce themselves, so that a caller that is about to end
  // the application handle can wait for them to finish (tests).
  void thread_started() { running_.fetch_add(1); }
  void thread_ended() { running_.fetch_sub(1); }
  bool idle() const { return running_.load() == 0; }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ScanState>, std::less<>> states_;
  std::atomic<int> running_{0};
};

std::shared_ptr<ScanRegistry> scan_registry(App& app);
std::shared_ptr<ScanState> scan_state(App& app, std::string_view scope);

}  // namespace tovel::vault
