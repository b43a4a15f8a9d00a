/*
 * Erases the application's local data in two scopes, sign-out and full, and collects the outcome
 * in one WipeReport. wipe_local_data is the shared core: webview storage, discovery entry, owned
 * paths, then keychain items, with a failure in one step recorded while the next still runs.
 * remove_device_job runs that core inside the live program, then spawns the same executable in
 * wiper mode. That child enters through run_wiper_if_asked, waits in run_local_data_wipe for the
 * parent to exit, and repeats the full wipe to catch what the parent still held or wrote back
 * while quitting.
 */
#include "wipe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "app.h"
#include "cloud/session.h"
#include "mcp_host/discovery.h"
#include "tovel/core/log.h"
#include "tovel/keystore/key_store.h"
#include "tovel/stores/store_io.h"

extern char** environ;

namespace tovel {

namespace fs = std::filesystem;

// The trailing slash closes the identifier, so "org.app" gives "org.app/" and does not match
// services of "org.app2".
std::string keychain_service_prefix(const std::string& identifier) { return identifier + "/"; }

namespace {

void discovery_step(WipeReport& r) {
  fs::path path = agent_mcp_discovery_path();
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present. An absent
  // file ends the step here, before pruning would create the folder and a new file.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    r.notes.push_back("App-MCP discovery entry removed");
    return;
  }
  if (auto e = prune_discovery_entries(path, ::getpid()); !e) {
    r.failed.push_back("App-MCP discovery: " + e.error());
    return;
  }
  // No entry left means no other live instance is published, so the file and its lock file both
  // go. Otherwise the file stays for the instances still listed in it.
  if (read_discovery_doc(path).entries.empty()) {
    fs::remove(path, ec);
    fs::remove(lock_path_for(path), ec);
  }
  if (fs::exists(path, ec)) {
    r.notes.push_back("App-MCP discovery file kept (another live Tovel uses it)");
  } else {
    r.notes.push_back("App-MCP discovery entry removed");
  }
}

// A failed listing ends the step, but a failed removal is only recorded and the loop goes on to
// the next item.
void keychain_step(WipeReport& r, KeyStore& keys, const std::string& prefix) {
  auto items = keys.list_with_prefix(prefix);
  if (!items) {
    r.failed.push_back("keychain list: " + items.error().text);
    return;
  }
  for (const auto& [service, account] : *items) {
    if (keys.remove(service, account)) {
      r.notes.push_back("keychain: removed " + service + " / " + account);
    } else {
      r.failed.push_back("keychain: " + service + " / " + account);
    }
  }
}

void log_report(const WipeReport& r) {
  for (const auto& p : r.removed) log_info("local-data", "removed " + p);
  for (const auto& n : r.notes) log_info("local-data", n);
  for (const auto& f : r.failed) log_warn("local-data", "could not remove " + f);
  for (const auto& p : r.refused) log_error("local-data", "REFUSED (outside Tovel's dirs) " + p);
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  // The link names the running binary even when the program was started through PATH or a relative
  // name.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

// Starts the post-exit wiper detached, its standard streams on the null device.
std::optional<std::string> start_post_exit_wiper() {
  auto exe = current_executable();
  if (!exe) return std::string("the running executable's path is unknown");
  std::string pid = std::to_string(::getpid());
  std::string prog = exe->string();
  // The child gets this process's pid to wait for. The array points into prog and pid, which
  // therefore have to outlive the posix_spawn call.
  const char* argv[] = {prog.c_str(), "--wipe-local-data", "--after-pid", pid.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so the end of this process and its terminal do not take it along.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child;
  // posix_spawn returns the error number instead of setting errno, so rc is what strerror
  // receives.
  int rc = posix_spawn(&child, prog.c_str(), &fa, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::string(std::strerror(rc));
  return std::nullopt;
}

// There is no application bundle on Linux; a program run from an AppImage is
// one file, which goes to the Trash.
void trash_app_step(WipeReport& r) {
  const char* image = std::getenv("APPIMAGE");
  // Only an absolute path is accepted; an unset, empty or relative value leaves a note and is not
  // a failure.
  if (image == nullptr || *image != '/') {
    r.notes.push_back("not running from an app bundle; nothing moved to the Bin");
    return;
  }
  GFile* f = g_file_new_for_path(image);
  GError* err = nullptr;
  if (g_file_trash(f, nullptr, &err)) {
    r.notes.push_back(std::string("moved ") + image + " to the Bin");
  } else {
    r.failed.push_back(std::string("move to Bin: ") + (err ? err->message : "unknown error"));
  }
  if (err) g_error_free(err);
  g_object_unref(f);
}

}  // namespace

// `app` is null in the post-exit wiper, which has no webviews to clear. `full` adds the discovery
// step, widens the path list and widens the keychain prefix.
WipeReport wipe_local_data(App* app, KeyStore& keys, const std::string& identifier, bool full) {
  WipePaths paths = compute_wipe_paths(identifier);
  WipeReport r;
  if (app != nullptr) {
    if (auto host = app->get<WipeHost>()) {
      for (const auto& w : host->clear_webview_data()) {
        if (w.error) {
          r.failed.push_back("webview " + w.label + ": " + *w.error);
        } else {
          r.notes.push_back("webview storage cleared (" + w.label + ")");
        }
      }
    }
  }
  if (full) discovery_step(r);
  merge_wipe_report(r, remove_owned_paths(paths, full));
  // An overridden data directory separates the files but not the keychain, so removing items here
  // would also take those of the regular install.
  if (paths.data_dir_overridden) {
    r.notes.push_back("keychain skipped: TOVEL_DATA_DIR is set (the keychain is shared with the real install)");
  } else {
    std::string prefix = keychain_service_prefix(identifier);
    // For "org.app" a full wipe covers "org.app/", while a sign-out wipe covers just
    // "org.app/plugin/" and keeps the other items.
    keychain_step(r, keys, full ? prefix : prefix + "plugin/");
  }
  log_report(r);
  return r;
}

// Sessions are ended and reset before the files go, and the wiper is started after the first wipe.
// The caller still has to end the process: the wiper waits for that, up to its deadline.
WipeReport remove_device_job(App& app, KeyStore& keys, const std::string& identifier, bool trash_app) {
  // Signed out of the cloud first, whoever removes the device (the window,
  // an agent, the driver); a failure does not stop the removal.
  auto signed_out = run_cloud_task([&]() -> std::expected<Json, ApiError> {
    if (auto r = end_cloud_session(app); !r) return std::unexpected(r.error());
    return Json(nullptr);
  });
  if (!signed_out) log_warn("local-data", "cloud sign-out: " + signed_out.error().message);
  {
    // Each session is reset under its own mutex in its own scope, so the two locks are never held
    // together here.
    std::lock_guard l(*app.state().server_session_mu);
    app.state().server_session->reset();
  }
  {
    std::lock_guard l(*app.state().storage_session_mu);
    app.state().storage_session->reset();
  }
  if (auto host = app.get<WipeHost>()) host->disable_launch_at_login();
  forget_own_discovery_entry();
  WipeReport r = wipe_local_data(&app, keys, identifier, true);
  if (auto err = start_post_exit_wiper()) {
    r.failed.push_back("post-exit wipe helper: " + *err);
  } else {
    r.notes.push_back("finishing the wipe after Tovel quits");
  }
  if (trash_app) trash_app_step(r);
  return r;
}

std::string wipe_report_text(const WipeReport& r) {
  std::string t = "Tovel local-data wipe\n";
  for (const auto& p : r.removed) t += "removed  " + p + "\n";
  for (const auto& n : r.notes) t += "note     " + n + "\n";
  for (const auto& f : r.failed) t += "FAILED   " + f + "\n";
  for (const auto& p : r.refused) t += "REFUSED  " + p + "\n";
  t += "already absent: " + std::to_string(r.missing) + "\n";
  return t;
}

// Returns 0 when the last pass left nothing failed or refused, otherwise 1.
int run_local_data_wipe(KeyStore& keys, const std::string& identifier, const std::optional<std::string>& report_path,
                        std::optional<pid_t> after_pid) {
  if (after_pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Signal 0 delivers nothing and only tests whether the pid can be signalled. The loop polls
    // every 200 ms and gives up after 30 s, after which the wipe runs even if the process is still
    // there.
    while (::kill(*after_pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  WipeReport all = wipe_local_data(nullptr, keys, identifier, true);
  // At most 10 further passes, one second apart, and only while something failed. Refusals alone
  // do not cause a retry.
  for (int retry = 0; retry < 10 && !all.failed.empty(); ++retry) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    WipeReport next = wipe_local_data(nullptr, keys, identifier, true);
    // Removals and notes add up over the passes, while failures, refusals and the missing count
    // are those of the latest one. If pass one removes 3 paths and fails on 1, and pass two
    // removes that one, the report shows 4 removed and 0 failed.
    all.removed.insert(all.removed.end(), next.removed.begin(), next.removed.end());
    all.notes.insert(all.notes.end(), next.notes.begin(), next.notes.end());
    all.failed = std::move(next.failed);
    all.refused = std::move(next.refused);
    all.missing = next.missing;
  }
  std::string text = wipe_report_text(all);
  // When started by start_post_exit_wiper, stderr is the null device, so the log and the optional
  // report file are what remains of the outcome.
  std::fputs((text + "\n").c_str(), stderr);
  if (report_path) {
    std::ofstream out(*report_path, std::ios::binary | std::ios::trunc);
    if (out) out << text;
  }
  return all.failed.empty() && all.refused.empty() ? 0 : 1;
}

std::optional<int> run_wiper_if_asked(int argc, char** argv, const std::string& identifier) {
  bool wiper = false;
  for (int i = 1; i < argc; ++i) {
    // The flag is searched for in a pass of its own, so the options may stand before or after it.
    if (std::strcmp(argv[i], "--wipe-local-data") == 0) wiper = true;
  }
  if (!wiper) return std::nullopt;
  // Plain values rather than optionals: g++ 12 misreads the optional string
  // here as maybe-uninitialised.
  std::string report;
  bool has_report = false;
  std::optional<pid_t> pid;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "--wipe-report") {
      // As the last argument, without a value, the option counts as not given. If it is repeated,
      // the last one decides.
      has_report = i + 1 < argc;
      report = has_report ? argv[++i] : "";
    } else if (a == "--after-pid") {
      // A later --after-pid replaces an earlier one even when its value is invalid, which then
      // means no waiting.
      pid.reset();
      if (i + 1 < argc) {
        std::string_view v(argv[++i]);
        // from_chars accepts no plus sign, so one is stripped first: "+42" gives 42, while "++42"
        // and "42x" are rejected.
        if (v.starts_with("+")) v.remove_prefix(1);
        std::uint32_t n = 0;
        auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // 0 and ids beyond the pid range would make the liveness probe address
        // a process group or every process; they name no process to wait for.
        if (!v.empty() && ec == std::errc() && ptr == v.data() + v.size() && n > 0 && n <= 0x7FFFFFFFu) {
          pid = static_cast<pid_t>(n);
        }
      }
    }
  }
  init_logging();
  auto keys = open_system_key_store(identifier);
  return run_local_data_wipe(*keys, identifier, has_report ? std::optional<std::string>(report) : std::nullopt, pid);
}

}  // namespace tovel
