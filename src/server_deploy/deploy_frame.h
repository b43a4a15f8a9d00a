#pragma once
// What the server commands share: the admin gate, the target's connection,
// the one-change-at-a-time guard, confirmation, progress and the health wait.
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "app.h"
#include "deploy_targets.h"
#include "ssh_runner.h"
#include "tovel/core/api_error.h"

namespace tovel::deploy {

inline constexpr const char* kProgressEvent = "server-deploy-progress";

struct PickedImage {
  std::string path;
  std::string tag;
};

// The image last picked; registered at start-up, empty.
struct DeployState {
  std::mutex mu;
  std::optional<PickedImage> picked;
};
// The registered state, created on first use when a program registered none.
DeployState& deploy_state(App& app);

std::expected<void, ApiError> require_server_admin(App& app);
std::expected<DeployTarget, ApiError> find_deploy_target(const std::string& id);
std::expected<DeployConnection, ApiError> deploy_connection(const DeployTarget& t);

// Holds deploy_busy for one change; released on every way out.
class ChangeGuard {
 public:
  static std::expected<ChangeGuard, ApiError> take();
  ChangeGuard(ChangeGuard&& o) noexcept : held_(o.held_) { o.held_ = false; }
  ChangeGuard(const ChangeGuard&) = delete;
  ChangeGuard& operator=(const ChangeGuard&) = delete;
  ChangeGuard& operator=(ChangeGuard&&) = delete;
  ~ChangeGuard();

 private:
  ChangeGuard() : held_(true) {}
  bool held_;
};

// OK continues; anything else is invalidArgument "Cancelled.".
std::expected<void, ApiError> confirm_dialog(App& app, const std::string& title, const std::string& message,
                                             const std::string& ok_label);

struct JobContext {
  App& app;
  DeployTarget target;
  DeployConnection connection;
};

void emit_deploy_progress(JobContext& ctx, const std::string& step, const std::string& message,
                          std::optional<std::pair<std::uint64_t, std::uint64_t>> counts = std::nullopt);

std::expected<std::string, ApiError> run_remote_script(JobContext& ctx, const std::string& script,
                                                       const std::string& label);

std::optional<std::string> probe_health(const std::string& server_url);
bool poll_health(const std::string& server_url, const std::optional<std::string>& expected);
bool wait_for_health(JobContext& ctx, const std::string& tag);

// Sends "failed" for every failure of a change that got its connection,
// except "Cancelled.".
template <class T>
std::expected<T, ApiError> report_failure(JobContext& ctx, std::expected<T, ApiError> r) {
  if (!r && r.error().message != "Cancelled.") emit_deploy_progress(ctx, "failed", r.error().message);
  return r;
}

}  // namespace tovel::deploy
