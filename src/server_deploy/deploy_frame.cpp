/*
 * Turns a saved target into a running job and supplies the checks around it. find_deploy_target
 * reads the target by id, deploy_connection adds the key and known-hosts paths, and both then
 * travel in a JobContext to the script runner, the progress events and the health wait. Two things
 * outlive a call: the process-wide busy flag that ChangeGuard holds, and the DeployState
 * registered with the App. The exact error text "Cancelled." matters, because report_failure stays
 * silent on it.
 */
#include "deploy_frame.h"

#include <chrono>
#include <thread>

#include "deploy_key.h"
#include "dialogs/dialogs.h"
#include "session.h"
#include "tovel/core/ids.h"
#include "tovel/core/json.h"
#include "tovel/http/http_client.h"

namespace tovel::deploy {

namespace {

std::atomic<bool> g_deploy_busy{false};
// Covers the get-then-manage pair in deploy_state; without it two threads could both find nothing
// and register different states.
std::mutex g_state_init_mu;

ApiError invalid(std::string m) { return ApiError{ApiErrorCode::InvalidArgument, std::move(m), false}; }

}  // namespace

DeployState& deploy_state(App& app) {
  std::lock_guard lock(g_state_init_mu);
  auto s = app.get<DeployState>();
  if (!s) {
    s = std::make_shared<DeployState>();
    app.manage<DeployState>(s);
  }
  return *s;
}

// Asks the server for the role on each call, so a role taken away there counts at the next check.
// A failed request or an answer that isn't JSON also refuses, but with an Io error;
// PermissionDenied means that JSON came back without the admin role.
std::expected<void, ApiError> require_server_admin(App& app) {
  auto session = require_server_session(app.state());
  if (!session) return std::unexpected(session.error());
  auto client = make_http_client(10);
  if (!client) return std::unexpected(ApiError{ApiErrorCode::Internal, "http client: " + client.error(), false});
  HttpRequest req;
  req.url = normalize_base_url(session->server_url) + "/v1/me";
  with_bearer_header(req, session->token);
  auto unconfirmed = [](const std::string& why) {
    return ApiError{ApiErrorCode::Io, "couldn't confirm your admin role: " + why, false};
  };
  auto res = client->send(req);
  if (!res) return std::unexpected(unconfirmed(res.error().text));
  if (res->status >= 400 && res->status <= 599)
    return std::unexpected(unconfirmed("HTTP status " + std::to_string(res->status)));
  auto parsed = parse_json(res->body);
  if (!parsed) return std::unexpected(unconfirmed("the answer is not JSON"));
  Json body = std::move(*parsed);
  if (!body.is_object() || !body.contains("role") || body["role"] != "admin")
    return std::unexpected(ApiError{ApiErrorCode::PermissionDenied, "Server Update is for server admins.", false});
  return {};
}

// Reads the stored list again on each call, so a target removed meanwhile is noticed; the first
// entry wins if two share an id.
std::expected<DeployTarget, ApiError> find_deploy_target(const std::string& id) {
  for (auto& t : load_targets())
    if (t.id == id) return t;
  return std::unexpected(invalid("That server isn't in the list any more."));
}

std::expected<DeployConnection, ApiError> deploy_connection(const DeployTarget& t) {
  std::error_code ec;
  if (!std::filesystem::exists(deploy_key_path(), ec)) return std::unexpected(invalid("Create Tovel's SSH key first (Connect)."));
  // The known-hosts path travels inside double quotes in an ssh option.
  if (server_deploy_dir().string().find('"') != std::string::npos)
    return std::unexpected(invalid("Tovel's data folder has a double quote (\") in its path, which ssh can't take. "
                                   "Move the data folder to a path without one."));
  return DeployConnection{t.sshHost, t.sshUser, deploy_key_path(), known_hosts_path(), t.sshPort};
}

std::expected<ChangeGuard, ApiError> ChangeGuard::take() {
  // The exchange tests and sets in one step: the caller that gets false back owns the flag, while
  // a second one gets Busy at once instead of waiting.
  if (g_deploy_busy.exchange(true, std::memory_order_acq_rel))
    return std::unexpected(command_error(ApiErrorCode::Busy, "Another server change is still running."));
  return ChangeGuard();
}

ChangeGuard::~ChangeGuard() {
  // A moved-from guard has held_ false, so handing the guard on through std::expected doesn't free
  // the flag early.
  if (held_) g_deploy_busy.store(false, std::memory_order_release);
}

std::expected<void, ApiError> confirm_dialog(App& app, const std::string& title, const std::string& message,
                                             const std::string& ok_label) {
  auto host = app.get<ConfirmHost>();
  // With no dialog host to ask, the answer is no, so a change can't go ahead unconfirmed.
  if (!host) return std::unexpected(invalid("Cancelled."));
  auto r = host->confirm(title, message, ok_label);
  if (!r || !*r) return std::unexpected(invalid("Cancelled."));
  return {};
}

void emit_deploy_progress(JobContext& ctx, const std::string& step, const std::string& message,
                          std::optional<std::pair<std::uint64_t, std::uint64_t>> counts) {
  Json j = Json::object();
  j["targetId"] = ctx.target.id;
  j["step"] = step;
  j["message"] = message;
  if (counts) {
    j["sent"] = counts->first;
    j["total"] = counts->second;
  }
  ctx.app.events().emit(kProgressEvent, j);
}

std::expected<std::string, ApiError> run_remote_script(JobContext& ctx, const std::string& script,
                                                       const std::string& label) {
  auto out = run_ssh(ctx.connection, script);
  if (!out) return std::unexpected(out.error());
  if (out->exit_code == 0) return std::move(out->stdout_text);
  return std::unexpected(ssh_failure_error(label, *out));
}

std::optional<std::string> probe_health(const std::string& server_url) {
  auto client = make_http_client(5);
  if (!client) return std::nullopt;
  HttpRequest req;
  req.url = server_url + "/v1/health";
  auto res = client->send(req);
  if (!res || (res->status >= 400 && res->status <= 599)) return std::nullopt;
  auto body = parse_json(res->body);
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("imageTag");
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The deadline is tested before a probe, not during one: a probe begun at 119 s can still succeed
// after the 120 s mark. Without an expected tag, a health answer with a string imageTag is enough;
// with one, an old container that still answers doesn't end the wait.
bool poll_health(const std::string& server_url, const std::optional<std::string>& expected) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(120)) return false;
    auto tag = probe_health(server_url);
    if (tag && (!expected || *tag == *expected)) return true;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

bool wait_for_health(JobContext& ctx, const std::string& tag) {
  emit_deploy_progress(ctx, "health", "Waiting for " + tag + " to answer");
  return poll_health(ctx.target.serverUrl, tag);
}

}  // namespace tovel::deploy
