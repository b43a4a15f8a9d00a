/*
 * Keeps the ingest jobs in memory by id, along with the runners' flags and a count of live
 * runners, and installs that state in the App on first use. Flags and count have their own locks.
 * Of the job methods only copy_job locks mu; callers of the others must hold it, also while they
 * use a pointer from find_job.
 */
#include "ingest/job_table.h"

#include <thread>

#include "ingest/server_files.h"
#include "tovel/core/log.h"
#include "tovel/core/time.h"

namespace tovel::ingest {

namespace {
std::mutex g_install_mu;
}  // namespace

IngestState::IngestState() {
  now_ms = [] { return static_cast<std::int64_t>(tovel::now_ms()); };
  wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

std::optional<IngestJob> IngestState::copy_job(const std::string& id) {
  std::lock_guard l(mu);
  auto it = jobs.find(id);
  if (it == jobs.end()) return std::nullopt;
  return it->second;
}

IngestJob* IngestState::find_job(const std::string& id) {
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : &it->second;
}

void IngestState::insert_job(IngestJob job) {
  // Copied first, because job is moved from in the same call that needs the key.
  std::string id = job.id;
  jobs.insert_or_assign(std::move(id), std::move(job));
}

std::optional<IngestJob> IngestState::remove_job_entry(const std::string& id) {
  auto it = jobs.find(id);
  if (it == jobs.end()) return std::nullopt;
  IngestJob j = std::move(it->second);
  jobs.erase(it);
  return j;
}

std::shared_ptr<IngestRunnerFlags> IngestState::runner_flags_for(const std::string& id) {
  std::lock_guard l(flags_mu_);
  auto& slot = flags_[id];
  if (!slot) slot = std::make_shared<IngestRunnerFlags>();
  return slot;
}

void IngestState::drop_runner_flags(const std::string& id) {
  std::lock_guard l(flags_mu_);
  flags_.erase(id);
}

void IngestState::runner_started() {
  std::lock_guard l(live_mu_);
  ++live_;
}

// Must pair with one runner_started each, or the count misses zero and wait_runners_idle runs to
// its limit and returns false.
void IngestState::runner_ended() {
  {
    std::lock_guard l(live_mu_);
    --live_;
  }
  live_cv_.notify_all();
}

bool IngestState::wait_runners_idle(std::chrono::milliseconds limit) {
  std::unique_lock l(live_mu_);
  return live_cv_.wait_for(l, limit, [&] { return live_ == 0; });
}

void install_ingest_services(App& app) {
  // Makes the check and the registration one step, so two threads cannot install two states.
  std::lock_guard l(g_install_mu);
  if (app.get<IngestState>()) return;
  app.manage(std::make_shared<IngestState>());
  // Bundles of a process that was killed while it uploaded are nobody's now.
  if (std::size_t n = sweep_dead_process_bundles(); n > 0) {
    log_info("caps.ingest", "removed " + std::to_string(n) + " bundles left by ended processes");
  }
}

std::shared_ptr<IngestState> ingest_state(App& app) {
  if (auto s = app.get<IngestState>()) return s;
  install_ingest_services(app);
  return app.get<IngestState>();
}

// A failed save is only logged; the caller's job is then newer than its file.
void persist_logged(const IngestJob& job) {
  if (auto w = persist_ingest_job(ingest_dir(job.scope), job); !w) {
    log_warn("caps.ingest", "persist " + job.id + ": " + w.error().message);
  }
}

}  // namespace tovel::ingest
