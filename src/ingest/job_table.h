#pragma once
// The jobs every command and runner thread share: one table behind one lock
// (every change of a job, and the writing of its file, happens under it),
// the per-job runner flags, the scopes whose stored jobs were read, and the
// seams of time (the clock and the back-off wait) the runner goes through.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app.h"
#include "ingest/job_record.h"

namespace tovel::ingest {

struct IngestRunnerFlags {
  std::atomic<bool> cancel{false};
  std::atomic<bool> running{false};
};

class IngestState {
 public:
  // The table lock; `jobs` and every job in it only under it.
  std::mutex mu;
  std::map<std::string, IngestJob> jobs;

  std::optional<IngestJob> copy_job(const std::string& id);
  IngestJob* find_job(const std::string& id);  // lock held
  void insert_job(IngestJob job);              // lock held
  std::optional<IngestJob> remove_job_entry(const std::string& id);  // lock held

  // Created cleared on first request; the same pair until dropped.
  std::shared_ptr<IngestRunnerFlags> runner_flags_for(const std::string& id);
  void drop_runner_flags(const std::string& id);

  // Taken only after the table lock (or without it), never the other way.
  std::mutex loaded_mu;
  std::set<std::string> loaded_scopes;

  // Seams: wall-clock milliseconds, and the wait before the next upload
  // attempt (a plain sleep unless a test replaces it).
  std::function<std::int64_t()> now_ms;
  std::function<void(std::chrono::milliseconds)> wait;

  // Runner threads alive, so a caller (tests, an orderly end) can wait for
  // every one to end.
  void runner_started();
  void runner_ended();
  bool wait_runners_idle(std::chrono::milliseconds limit);

  IngestState();

 private:
  std::mutex flags_mu_;
  std::map<std::string, std::shared_ptr<IngestRunnerFlags>> flags_;
  std::mutex live_mu_;
  std::condition_variable live_cv_;
  int live_ = 0;
};

// Registers the state with the application (start-up, and tests).
void install_ingest_services(App& app);
// The registered state; created and registered on first use otherwise.
std::shared_ptr<IngestState> ingest_state(App& app);

// Writes the job to its chip's folder under the table lock, logging a
// failure as "persist {id}: {error}" at warn level; the in-memory job stays
// ahead of the file until the next successful write.
void persist_logged(const IngestJob& job);

}  // namespace tovel::ingest
