/*
 * Runs the status read and the three changes against a deploy host. All of them enter through
 * open_target; the changes go by way of run_change, which keeps a ChangeGuard for the whole job
 * and hands the job's result to report_failure. Install and adoption share a shape: ask the user,
 * run a script, wait for the server to answer, then tidy up or put the old state back. Rollback
 * asks, switches and waits, and has no restore step. The scripts answer with exit codes and
 * "key=value" lines, from which the jobs choose their next step.
 */
#include "server_changes.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "deploy_frame.h"
#include "deploy_scripts.h"
#include "host_status.h"
#include "tovel/core/text.h"
#include "tovel/stores/store_io.h"
#include "tovel/tools/child_process.h"

namespace tovel::deploy {

namespace {

ApiError io(std::string m) { return ApiError{ApiErrorCode::Io, std::move(m), false}; }
ApiError invalid(std::string m) { return ApiError{ApiErrorCode::InvalidArgument, std::move(m), false}; }

struct Opened {
  DeployTarget target;
  DeployConnection connection;
};

// Admin gate, the target and its connection, in that order.
std::expected<Opened, ApiError> open_target(App& app, const std::string& id,
                                            std::optional<ChangeGuard>* guard = nullptr) {
  if (auto r = require_server_admin(app); !r) return std::unexpected(r.error());
  auto target = find_deploy_target(id);
  if (!target) return std::unexpected(target.error());
  // server_status passes no guard, so a status read doesn't take one. An unknown id has already
  // failed by this point, before the guard is touched.
  if (guard) {
    auto g = ChangeGuard::take();
    if (!g) return std::unexpected(g.error());
    // Moved into the caller's optional because the guard must outlast this function; a local one
    // would be destroyed on return, before the job had begun.
    guard->emplace(std::move(*g));
  }
  auto conn = deploy_connection(*target);
  if (!conn) return std::unexpected(conn.error());
  return Opened{std::move(*target), std::move(*conn)};
}

constexpr std::size_t kChunk = 262144;

}  // namespace

// Two threads drain ssh's output while the image is written.
std::expected<void, ApiError> upload_image(JobContext& ctx, const PickedImage& image) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(image.path, ec);
  if (ec) return std::unexpected(io(os_error_text(ec)));
  const std::string text = "Uploading " + image.tag;
  tools::SpawnOptions opts{.pipe_stdio = true, .pipe_stderr = true};
  auto child = tools::spawn_child("ssh", ssh_args(ctx.connection, script_prelude(ctx.target.projectDir) + "$D load"),
                                  opts);
  if (!child) return std::unexpected(io("couldn't start ssh: " + child.error()));
  // A write into the pipe of an ssh that already ended must come back as
  // an error here, not as a signal that ends the program.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The mask is changed after the spawn, so the ssh child doesn't inherit it, and before the
  // reader threads start, so they do.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  std::string out_text, err_text;
  // If nobody read these pipes, ssh could block on a full one and stop taking input, and the write
  // loop below would then wait forever.
  std::thread out_reader([&] { out_text = tools::read_to_end(child->stdout_fd); });
  std::thread err_reader([&] { err_text = tools::read_to_end(child->stderr_fd); });

  std::optional<std::string> copy_error;
  std::FILE* f = std::fopen(image.path.c_str(), "rb");
  // No early return here: the child and both threads are already running, so the error is kept and
  // the normal shutdown below closes, waits and joins.
  if (!f) copy_error = os_error_text(std::error_code(errno, std::generic_category()));
  std::vector<char> buf(kChunk);
  std::uint64_t sent = 0;
  // Empty at first, so the first chunk is reported even at 0 percent. For a 100 MiB image each
  // chunk is a quarter of a percent: chunk 1 sends 0, chunks 2 and 3 send nothing, and chunk 4
  // sends 1.
  std::optional<std::uint64_t> last_percent;
  while (f && !copy_error) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) {
      if (std::ferror(f)) copy_error = os_error_text(std::error_code(errno, std::generic_category()));
      break;
    }
    std::size_t off = 0;
    while (off < n) {
      // A pipe may take fewer bytes than offered, so off moves by what was written and the rest is
      // offered again.
      ssize_t w = ::write(child->stdin_fd, buf.data() + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copy_error = os_error_text(std::error_code(errno, std::generic_category()));
        break;
      }
      off += static_cast<std::size_t>(w);
    }
    if (copy_error) break;
    sent += n;
    // The max keeps the divisor above zero if the file was empty when measured and has grown
    // since.
    const std::uint64_t percent = sent * 100 / std::max<std::uint64_t>(size, 1);
    if (percent != last_percent) {
      last_percent = percent;
      emit_deploy_progress(ctx, "upload", text, std::pair{sent, size});
    }
  }
  ::close(child->stdin_fd);
  // Closing the pipe gives the remote load its end of input; otherwise wait_child would wait for
  // an ssh that is still reading. The -1 records that the descriptor is gone.
  child->stdin_fd = -1;
  timespec zero{0, 0};
  // Takes away a SIGPIPE left pending by a failed write. It has to happen before the old mask
  // returns, or the signal would be delivered at that moment. The zero timeout makes this a check,
  // not a wait.
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (f) std::fclose(f);
  auto exit_code = tools::wait_child(child->pid);
  // The two texts belong to the reader threads until these joins, so nothing may look at them
  // earlier.
  out_reader.join();
  err_reader.join();
  if (!is_valid_utf8(out_text)) out_text.clear();
  if (!is_valid_utf8(err_text)) err_text.clear();
  // When ssh fails, the broken pipe seen here is only a symptom, so ssh's own exit code and stderr
  // make the message. The copy error is used only if ssh ended with 0. An empty exit code, meaning
  // a signal, differs from 0 and counts as a failure below.
  if (copy_error && exit_code == 0) return std::unexpected(io("upload interrupted: " + *copy_error));
  if (exit_code != 0)
    return std::unexpected(ssh_failure_error("Uploading the image failed", SshOutput{out_text, err_text, exit_code}));
  // Exit code 0 only says that something was loaded. The file may have changed since its tag was
  // read, so the output must name the expected image.
  if (out_text.find("tovel-server:" + image.tag) == std::string::npos)
    return std::unexpected(io("The host loaded the file but didn't report " + image.tag + ": " +
                              std::string(trim_unicode_ws(out_text))));
  return {};
}

namespace {

// Returns the tag only when the update script exits with 0 and the server then answers as that
// tag. Once the script has run, every other path returns an error, even when the old version was
// restored and works again.
std::expected<std::string, ApiError> update_server_over_ssh(JobContext& ctx, const PickedImage& image) {
  const std::string& tag = image.tag;
  // Used for the wording of the question only. The version to restore comes from the script's own
  // "prev" line.
  const std::string live = probe_health(ctx.target.serverUrl).value_or("unknown");
  if (auto r = confirm_dialog(ctx.app, "Update the team server",
                              "Update " + ctx.target.label + " (" + ctx.target.sshHost + ") from " + live + " to " +
                                  tag + "?\n\nEveryone is disconnected for about a minute. The databases are backed "
                                        "up first, and if " +
                                  tag + " doesn't start, Tovel restores them and " + live + ".",
                              "Update");
      !r)
    return std::unexpected(r.error());
  auto status = read_host_status(ctx);
  if (!status) return std::unexpected(status.error());
  // Checked before the upload, so that a host without a managed project is refused before a large
  // transfer starts.
  if (!status->project) return std::unexpected(invalid("Let Tovel manage this server first (Set up)."));
  // The comparison is by tag alone: an image rebuilt under a tag the host already has isn't sent
  // again.
  if (std::find(status->images.begin(), status->images.end(), tag) != status->images.end()) {
    emit_deploy_progress(ctx, "upload", tag + " is already on the host");
  } else if (auto r = upload_image(ctx, image); !r) {
    return std::unexpected(r.error());
  }
  emit_deploy_progress(ctx, "backup", "Stopping the server and backing up its databases");
  // run_ssh returns a nonzero exit as a normal result, which matters here: the stdout of a failed
  // update can still hold the "backup" and "prev" lines needed for the restore.
  auto out = run_ssh(ctx.connection, update_script(ctx.target.projectDir, tag));
  if (!out) return std::unexpected(out.error());
  std::string attempt;
  if (out->exit_code != 0) {
    attempt = ssh_failure_error("Starting the new version failed", *out).message;
  } else if (!wait_for_health(ctx, tag)) {
    attempt = tag + " didn't answer within 120s";
  } else {
    (void)run_ssh(ctx.connection, prune_script(ctx.target.projectDir));
    // Reached whatever the prune returned, since the new version already answers and leftover
    // images don't change that.
    emit_deploy_progress(ctx, "done", ctx.target.label + " is on " + tag);
    return tag;
  }
  auto backup = output_value(out->stdout_text, "backup");
  auto prev = output_value(out->stdout_text, "prev");
  // Both values are needed to restore. If either line is missing, the job stops with the reason
  // for the failed attempt and leaves the host as the script left it.
  if (!backup || !prev) return std::unexpected(io(attempt));
  emit_deploy_progress(ctx, "restore", attempt + ". Restoring the databases and " + *prev);
  // The backup's name is part of the failure text, so the user still knows which one to use if the
  // restore fails.
  if (auto r = run_remote_script(ctx, restore_script(ctx.target.projectDir, *backup, *prev),
                                 attempt + ", and restoring " + *prev + " failed. Backup: " + *backup);
      !r)
    return std::unexpected(r.error());
  if (wait_for_health(ctx, *prev))
    return std::unexpected(io(attempt + ", so Tovel restored " + *prev + " and its databases. Nothing was lost."));
  return std::unexpected(io(attempt + ". " + *prev + " was restored but isn't answering yet. Backup: " + *backup));
}

// Reads the status before asking, because the question names the previous version and there is
// nothing to ask without one. The databases aren't restored, unlike in a failed update, and a
// missing answer afterwards is reported without switching again.
std::expected<std::string, ApiError> rollback_job(JobContext& ctx) {
  auto status = read_host_status(ctx);
  if (!status) return std::unexpected(status.error());
  if (!status->prevTag) return std::unexpected(invalid("There is no previous version to go back to."));
  const std::string prev = *status->prevTag;
  if (auto r = confirm_dialog(ctx.app, "Switch the server back",
                              "Switch " + ctx.target.label + " back to " + prev +
                                  "?\n\nData written since the update is kept. Everyone is disconnected for a few "
                                  "seconds.",
                              "Switch back");
      !r)
    return std::unexpected(r.error());
  emit_deploy_progress(ctx, "start", "Switching back to " + prev);
  if (auto r = run_remote_script(ctx, rollback_script(ctx.target.projectDir), "Switching back failed"); !r)
    return std::unexpected(r.error());
  if (!wait_for_health(ctx, prev)) return std::unexpected(io("Switched to " + prev + ", but it isn't answering yet."));
  emit_deploy_progress(ctx, "done", ctx.target.label + " is on " + prev);
  return prev;
}

std::expected<std::string, ApiError> adopt_job(JobContext& ctx, const std::string& container) {
  if (auto r = confirm_dialog(ctx.app, "Let Tovel manage this server",
                              "Tovel will replace the container \"" + container + "\" on " + ctx.target.sshHost +
                                  " with one it manages, using the same image, port, data folder and settings.\n\n"
                                  "The server stops for about a minute. If the new container doesn't come up, the "
                                  "original is put back.",
                              "Continue");
      !r)
    return std::unexpected(r.error());
  emit_deploy_progress(ctx, "start", "Moving " + container + " into the managed project");
  auto out = run_remote_script(ctx, adopt_script(ctx.target.projectDir, container),
                               "Setting up the managed project failed");
  if (!out) return std::unexpected(out.error());
  // The tag only fills the message and the return value, so a missing line doesn't fail the
  // adoption.
  const std::string tag = output_value(*out, "tag").value_or("");
  emit_deploy_progress(ctx, "health", "Waiting for the server to answer");
  if (poll_health(ctx.target.serverUrl, std::nullopt)) {
    // The original container is removed only after the new one has answered. Until then
    // adopt_restore_script still has something to put back, so this order must stay.
    if (auto r = run_remote_script(ctx, adopt_cleanup_script(ctx.target.projectDir, container),
                                   "The server is running, but removing the old container failed");
        !r)
      return std::unexpected(r.error());
    emit_deploy_progress(ctx, "done", "Tovel now manages this server (" + tag + ")");
    return tag;
  }
  emit_deploy_progress(ctx, "restore", "No answer - putting " + container + " back");
  if (auto r = run_remote_script(ctx, adopt_restore_script(ctx.target.projectDir, container),
                                 "The server didn't come up AND putting the original back failed");
      !r)
    return std::unexpected(r.error());
  // A successful restore is still an error for the caller, because the server isn't managed by
  // Tovel afterwards.
  return std::unexpected(io("The managed container didn't come up, so the original was put back."));
}

// Runs a change: gate, target, guard, connection; then the job, its failures
// reported as "failed".
template <class F>
std::expected<std::string, ApiError> run_change(App& app, const std::string& id, F job) {
  // Declared first and therefore destroyed last: the guard is held until the job has returned and
  // ctx is gone.
  std::optional<ChangeGuard> guard;
  auto opened = open_target(app, id, &guard);
  // Failures up to here are returned directly; only the job's own result goes through
  // report_failure, which needs the context built below.
  if (!opened) return std::unexpected(opened.error());
  JobContext ctx{app, std::move(opened->target), std::move(opened->connection)};
  return report_failure(ctx, job(ctx));
}

}  // namespace

bool is_safe_container_name(const std::string& name) {
  // Unlike is_safe_name, this lets a name begin with ".".
  if (name.empty() || name.size() > 128 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

std::expected<Json, ApiError> server_status(App& app, const std::string& id) {
  auto opened = open_target(app, id);
  if (!opened) return std::unexpected(opened.error());
  JobContext ctx{app, std::move(opened->target), std::move(opened->connection)};
  auto status = read_host_status(ctx);
  if (!status) return std::unexpected(status.error());
  Json j = Json::object();
  j["host"] = host_status_json(*status);
  // A server that doesn't answer gives a null liveTag, not an error, so a reachable host with a
  // stopped server can still be shown.
  auto live = probe_health(ctx.target.serverUrl);
  j["liveTag"] = live ? Json(*live) : Json(nullptr);
  return j;
}

std::expected<std::string, ApiError> server_install(App& app, const std::string& id) {
  std::optional<PickedImage> picked;
  {
    auto& state = deploy_state(app);
    std::lock_guard lock(state.mu);
    // Copied under the lock, so a new pick made during a long upload can't change the image this
    // job installs, and the lock isn't held while the job runs.
    picked = state.picked;
  }
  if (!picked) return std::unexpected(invalid("Choose a server image first."));
  // read_server_image has checked the tag already; the rule is applied again here because the tag
  // is about to go into update_script.
  if (!is_safe_name(picked->tag)) return std::unexpected(invalid("The image tag contains characters that aren't allowed"));
  // Capturing by reference works because run_change finishes the job before it returns.
  return run_change(app, id, [&](JobContext& ctx) { return update_server_over_ssh(ctx, *picked); });
}

std::expected<std::string, ApiError> server_rollback(App& app, const std::string& id) {
  return run_change(app, id, [](JobContext& ctx) { return rollback_job(ctx); });
}

std::expected<std::string, ApiError> server_adopt(App& app, const std::string& id, const std::string& container) {
  // Refused before the target is even looked up, since the name becomes part of the adoption
  // scripts.
  if (!is_safe_container_name(container))
    return std::unexpected(invalid("The container name contains characters that aren't allowed"));
  return run_change(app, id, [&](JobContext& ctx) { return adopt_job(ctx, container); });
}

}  // namespace tovel::deploy
