#pragma once
// The work on a job's items: lanes that claim queued items one at a time and
// check, hash, probe, bundle and upload each with retries; the supervisor
// thread of a job that runs its lanes; and the job's progress event.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app.h"
#include "ingest/job_table.h"

namespace tovel::ingest {

// The largest file an item may be (2 GiB, accepted).
inline constexpr std::uint64_t kMaxItemBytes = 2147483648ULL;
inline constexpr std::uint32_t kMaxAttempts = 5;

// The file id of an item: the known content's file id (folded), else the
// base and the first 8 letters and digits after the content id's ":".
std::pair<std::string, bool> resolve_file_id(const std::string& base, const std::string& content_id,
                                             const std::map<std::string, std::string>& known);

// The wait before attempt n + 1: up to min(500 * 2^(n-1), 30000) ms, scaled
// by a fraction in [0, 1) drawn from the wall clock.
std::chrono::milliseconds retry_backoff(std::uint32_t n);

// One taskProgress event "ingest:{id}" for the job; `current` names the item
// just claimed.
void emit_ingest_progress(App& app, const IngestJob& job, const std::optional<std::string>& current);

// Starts the job's runner thread unless one runs; never fails its caller.
void spawn_ingest_runner(App& app, const std::string& job_id);

// One lane: claims and handles items until none is queued or the job is
// cancelled or gone.
void run_ingest_job(App& app, const std::shared_ptr<IngestState>& st, const std::string& job_id,
                    const std::shared_ptr<IngestRunnerFlags>& flags);

}  // namespace tovel::ingest
