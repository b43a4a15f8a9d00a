// install_plugin: a package from the team server (checked against the
// caller's SHA-256) or from the cloud's chip bucket (minisign-signed too),
// installed on a thread of its own with its outcome reported as task
// progress.
#include <mutex>
#include <set>
#include <thread>

#include "app_config.h"
#include "chips.h"
#include "cloud/client.h"
#include "cloud/config.h"
#include "download.h"
#include "minisign.h"
#include "plugins/plugins_app.h"
#include "tovel/core/identifiers.h"
#include "tovel/core/ids.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/plugins/package.h"
#include "tovel/plugins/registry.h"

namespace tovel::chips {

namespace {

// The installs that run, as "{id}@{version}".
struct InProgress {
  // Guards keys, which the starting thread and the detached install threads both touch.
  std::mutex mu;
  std::set<std::string> keys;
};
// One set for the whole process, built on first use. C++ makes the initialisation of a local
// static thread-safe, so it does not matter which thread comes first.
InProgress& in_progress() {
  static InProgress set;
  return set;
}
// Has to run on each way out of an install that reserved its key. A key left behind would make
// that id and version answer Busy until the process ends.
void release_key(const std::string& key) {
  std::lock_guard lock(in_progress().mu);
  in_progress().keys.erase(key);
}

// Holds copies of everything but the App, because the detached thread outlives the call that built
// the job. The App itself must outlive the thread.
struct InstallJob {
  App* app;
  TaskProgress task;
  InstallRequest request;
  std::string key;
  bool cloud = false;
  std::string url;        // the download URL
  std::string signature;  // cloud only
  InstallSettings settings;
};

// Works on a copy and keeps its id and kind, so the failure is reported under the task that was
// announced as running.
TaskProgress failed(TaskProgress task, const std::string& text) {
  task.state = TaskState::Failed;
  task.error = text;
  task.label = "Install failed: " + text;
  task.fraction.reset();
  return task;
}

// Steps 1 to 5 of an install; the error is the text the task fails with.
std::expected<void, std::string> fetch_and_install(const InstallJob& job) {
  // Starts as an error so that no client is built before the source is known; each branch below
  // either replaces it or returns.
  std::expected<HttpClient, std::string> client = std::unexpected(std::string());
  if (job.cloud) {
    // The cloud's storage transfers go through its transfer client.
    auto transfer = transfer_http_client();
    if (!transfer) return std::unexpected("building HTTP client: " + transfer.error().message);
    client = std::move(*transfer);
  } else {
    client = make_http_client(job.settings.stall_timeout_secs);
    if (!client) return std::unexpected("building HTTP client: Internal: " + client.error());
  }
  // Packages may be large: a stalled transfer ends, a slow one does not.
  client->options().stall_timeout_secs = job.settings.stall_timeout_secs;
  std::optional<std::string> token;
  // The session token belongs to the team server, so a cloud download goes out without it.
  if (!job.cloud) token = job.request.token;
  auto body = download_package(*client, job.url, token, job.settings.max_package_bytes);
  if (!body) return std::unexpected("downloading " + job.url + ": " + body.error());
  // Checked on the bytes in memory before install_package sees them: a cloud package with a bad
  // signature leaves nothing to undo.
  if (job.cloud) {
    if (auto v = verify_chip_signature(job.settings.signing_pubkey, job.signature, *body); !v) {
      return std::unexpected(v.error().text);
    }
  }
  auto installed = plugins::install_package(plugins::default_plugin_folders().installed, job.request.id,
                                            job.request.version, job.request.sha256, *body);
  if (!installed) return std::unexpected(plugins::to_text(installed.error()));
  return {};
}

// Body of the detached thread. Both catch clauses matter, since an exception that leaves a thread
// function terminates the process; here it becomes a failed task instead.
void install_chip(InstallJob job) {
  TaskProgress task = job.task;
  try {
    auto r = fetch_and_install(job);
    if (r) {
      task.state = TaskState::Done;
      task.fraction = 1.0f;
      task.label = "Installed " + job.request.id + " " + job.request.version;
      task.error.reset();
    } else {
      task = failed(task, r.error());
    }
  } catch (const std::exception& e) {
    log_error("chips", "install of " + job.request.id + " failed: " + e.what());
    task.state = TaskState::Failed;
    task.label = "Install of " + job.request.id + " failed: internal error";
    task.error = "the install task panicked \xE2\x80\x94 check logs";
  } catch (...) {
    task.state = TaskState::Failed;
    task.label = "Install of " + job.request.id + " failed: internal error";
    task.error = "the install task panicked \xE2\x80\x94 check logs";
  }
  // Released before the final progress goes out, so a listener that retries on the failure does
  // not meet Busy from the install that just ended.
  release_key(job.key);
  // The registry is reloaded before the change event and the Done progress, so whoever reacts to
  // either finds the new package listed.
  if (task.state == TaskState::Done) {
    plugin_registry(*job.app)->reload();
    emit_engine_event(*job.app, ev::PluginsChanged{});
  }
  emit_task_progress(*job.app, task);
}

ApiError invalid(std::string message) { return ApiError{ApiErrorCode::InvalidArgument, std::move(message), false}; }

}  // namespace

InstallSettings default_install_settings() {
  InstallSettings s;
  s.signing_pubkey = app_config().chipSigningPubkey;
  return s;
}

// Checks the request, picks the source, reserves the key, announces the task and starts the
// thread. A refusal before the announcement is only returned, with no progress sent. The returned
// task is still Running; its outcome arrives as progress.
std::expected<TaskProgress, ApiError> start_plugin_install(App& app, const InstallRequest& request,
                                                           const InstallSettings& settings) {
  // Checked first because both texts go unescaped into the URL, the expected path and the key.
  if (auto v = validate_identifier(request.id, "plugin id"); !v) return std::unexpected(v.error());
  if (auto v = validate_identifier(request.version, "plugin version"); !v) return std::unexpected(v.error());
  InstallJob job{&app, {}, request, {}, false, {}, {}, settings};
  if (!request.download_path) {
    if (!request.server_url || !request.token) {
      return std::unexpected(invalid("install_plugin needs a studio server session or a cloud download path"));
    }
    job.url = *request.server_url + "/v1/plugins/" + request.id + "/download/" + request.version;
    job.request.signature.reset();
  } else {
    if (!request.signature || is_blank(*request.signature)) {
      return std::unexpected(invalid("a cloud chip must carry its signature"));
    }
    // For id "timer" and version "1.2.0" the only path accepted is "timer/1.2.0.chip", so a
    // request cannot name one package and fetch another.
    const std::string expected_path = request.id + "/" + request.version + ".chip";
    if (*request.download_path != expected_path) {
      return std::unexpected(invalid("cloud chip path must be " + expected_path));
    }
    job.cloud = true;
    // The cloud address every other cloud call uses: the settings' when set.
    job.url = cloud_config(app).url + app_config().cloudChipFilesPath + *request.download_path;
    job.signature = *request.signature;
    job.request.server_url.reset();
    job.request.token.reset();
  }
  job.key = request.id + "@" + request.version;
  {
    std::lock_guard lock(in_progress().mu);
    if (!in_progress().keys.insert(job.key).second) {
      return std::unexpected(ApiError{ApiErrorCode::Busy, job.key + " is already installing", true});
    }
  }
  TaskProgress task;
  task.id = new_uuid();
  task.kind = TaskKind::PluginInstall;
  task.label = "Installing " + request.id + "\xE2\x80\xA6";
  task.state = TaskState::Running;
  job.task = task;
  // Sent before the thread exists; otherwise a quick install could report its end ahead of its
  // start.
  emit_task_progress(app, task);
  try {
    std::thread(install_chip, std::move(job)).detach();
  } catch (const std::exception& e) {
    const std::string text = std::string("could not start the install: ") + e.what();
    // Built again from the request, because job has been moved from by now and its key can no
    // longer be relied on.
    release_key(request.id + "@" + request.version);
    emit_task_progress(app, failed(task, text));
    return std::unexpected(internal_error(text));
  }
  return task;
}

}  // namespace tovel::chips
