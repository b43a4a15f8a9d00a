#pragma once
// The state of agent access: the one McpState object, the sign-in the host
// serves, the running host, the confirmed caller and the gate's cache, the
// on/off preference in "agent-mcp.json", and the stop of a running host.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "app.h"
#include "cloud_link.h"

namespace tovel {

struct SessionMode {
  enum class Kind { SignedOut, Studio, Cloud } kind = Kind::SignedOut;
  std::string text;  // the server URL (studio) or the cloud user id (cloud)

  static SessionMode signed_out() { return {}; }
  bool signed_in() const { return kind != Kind::SignedOut; }
  // Only the URL (or the user id) names the account: a new token for the
  // same server is the same account.
  bool same_account(const SessionMode& o) const { return kind == o.kind && text == o.text; }
  const char* label() const { return kind == Kind::Cloud ? "cloud" : "studio"; }
};

struct CallerCompany {
  std::string orgId;
  std::optional<std::string> name;
  std::optional<std::string> role;
};

struct McpCaller {
  std::string username;
  std::string displayName;
  std::optional<std::string> email;
  std::optional<CallerCompany> company;
  bool cloud = false;
};

struct GateCache {
  SessionMode key;
  std::optional<McpCaller> caller;
  std::uint64_t confirmedAt = 0;
};

struct CloudCompany {
  std::string userId;
  std::string orgId;
  std::optional<std::string> name;
  std::optional<std::string> role;
};

// The listener's shutdown signal: firing it (or dropping the sender) makes
// every subscriber run once.
class ShutdownSignal {
 public:
  // A subscriber that comes after the firing runs at once.
  void subscribe(std::function<void()> on_fire) {
    {
      std::lock_guard lock(mu_);
      if (!fired_) {
        subscribers_.push_back(std::move(on_fire));
        return;
      }
    }
    on_fire();
  }
  // Runs the subscribers outside the lock, so one may subscribe or ask
  // `fired` again.
  void fire() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
      run.swap(subscribers_);
    }
    for (auto& f : run) f();
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::vector<std::function<void()>> subscribers_;
};

class ShutdownSender {
 public:
  ShutdownSender() : signal_(std::make_shared<ShutdownSignal>()) {}
  ShutdownSender(ShutdownSender&&) = default;
  ShutdownSender& operator=(ShutdownSender&&) = default;
  ~ShutdownSender() {
    if (signal_) signal_->fire();
  }
  void send() { signal_->fire(); }
  std::shared_ptr<ShutdownSignal> receiver() const { return signal_; }

 private:
  std::shared_ptr<ShutdownSignal> signal_;
};

struct RunningHost {
  SessionMode mode;
  std::string token;
  ShutdownSender shutdown;
  std::uint16_t port = 0;
};

// A waiting bridge request's reply slot (one outcome: a value or a failure text).
struct BridgeReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  bool filled = false;
  std::expected<Json, std::string> outcome;
};

struct McpState {
  std::mutex pending_mu;
  std::unordered_map<std::string, std::shared_ptr<BridgeReplySlot>> pending_replies;
  std::mutex gate_mu;
  GateCache gate_cache;
  std::mutex company_mu;
  std::optional<CloudCompany> cloud_company;
  std::mutex running_mu;
  std::optional<RunningHost> running;
  std::atomic<bool> enabled{false};
  std::atomic<bool> starting{false};

  // The wall clock of the gate's 45/90-second limits (tests move it).
  std::function<std::uint64_t()> clock;
  // How long a bridge request and a settings change wait for their answer.
  std::chrono::milliseconds bridge_timeout{30000};
  std::chrono::milliseconds settings_timeout{30000};
  // The listener's re-check of the session while agents are quiet.
  std::chrono::milliseconds recheck_interval{60000};
  // Agent requests run here, so tool calls that wait for the interface never
  // hold the threads that the application's own blocking work needs.
  std::unique_ptr<boost::asio::thread_pool> dispatch_pool;

  explicit McpState(bool enabled_pref, unsigned dispatch_threads = 16);
  ~McpState();
};

// "agent-mcp.json": {"enabled": bool}; anything else reads as off.
bool read_agent_mcp_prefs(const std::string& text);
bool load_agent_mcp_enabled();

// Registers McpState (enabled from the preference file). Idempotent per app.
void install_agent_mcp_services(App& app);
std::shared_ptr<McpState> mcp_state(App& app);

// The cloud user, when a cloud link is registered and somebody is signed in.
std::optional<CloudUser> linked_cloud_user(App& app);

SessionMode session_mode(App& app);
bool host_is_running(McpState& st);
void clear_gate_cache(McpState& st);
// Stops the running host, if any: signals the listener, logs the reason and
// withdraws the discovery entry in the background. Always clears the cache.
void app_mcp_stop(App& app, const std::string& reason);
// The same, only when the running host is still the one on `port`.
void app_mcp_stop_port(App& app, std::uint16_t port, const std::string& reason);

Json agent_mcp_status(App& app);
// The discovery file's path as text for an answer: lossy where the data
// folder's name is not UTF-8, so the answer can still be written.
std::string discovery_file_text();
void set_cloud_company(App& app, const std::optional<std::string>& org_id, std::optional<std::string> name,
                       std::optional<std::string> role);

}  // namespace tovel
