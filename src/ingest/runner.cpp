/*
 * Works through a job's queued items: it hashes and probes a file, packs it into a bundle, uploads
 * that with retries and records the outcome. spawn_ingest_runner starts one detached supervisor
 * per job, which runs one to four lanes and joins them. A lane claims an item in the shared table,
 * then does the slow work on copies with the table lock released. Results go back in short locked
 * steps that also write the job file, and progress events are built from the copies those steps
 * return. Cancelling is cooperative: a lane reads the flag between items, after the analysis and
 * after a failed attempt.
 */
#include "ingest/runner.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "ingest/bundle.h"
#include "ingest/cloud_route.h"
#include "ingest/server_files.h"
#include "plugins/plugins_app.h"
#include "session.h"
#include "tovel/assets/file_rules.h"
#include "tovel/assets/hash.h"
#include "tovel/core/identifiers.h"
#include "tovel/core/json_depth.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/media/probe_file.h"
#include "tovel/stores/store_io.h"

namespace tovel::ingest {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "caps.ingest";

// What analyse learns about a file before packing; handle_item stores all of it in the item in one
// step.
struct Analysis {
  std::uint64_t size = 0;
  std::string content_id;
  std::optional<media::MediaProbe> probe;
  std::string file_id;
  bool folded = false;
};

// The item-step pattern: under the lock, find the job (none when gone),
// change the item, stamp item and job, write the file, copy the job.
template <class F>
std::optional<IngestJob> item_step(IngestState& st, const std::string& job_id, const std::string& item_id, F change) {
  // The change runs with the table lock held, so it must not take that lock again: std::mutex is
  // not recursive. The returned copy lets the caller send events once the lock is released.
  std::lock_guard l(st.mu);
  IngestJob* job = st.find_job(job_id);
  if (job == nullptr) return std::nullopt;
  const std::int64_t now = st.now_ms();
  // An item no longer in the job is skipped, but the job is still stamped, written and returned.
  if (IngestItem* it = job->find_item(item_id)) {
    change(*it);
    it->updated_at = now;
  }
  job->updated_at = now;
  persist_logged(*job);
  return *job;
}

void fail_item(App& app, IngestState& st, const std::string& job_id, const std::string& item_id,
               const std::string& message) {
  log_warn(kLog, job_id + "/" + item_id + ": FAILED — " + message);
  auto copy = item_step(st, job_id, item_id, [&](IngestItem& it) {
    it.state = IngestItemState::Failed;
    it.error = message;
  });
  // No copy means the job was removed meanwhile; then there is nothing to report.
  if (copy) emit_ingest_progress(app, *copy, std::nullopt);
}

void set_state(IngestState& st, const std::string& job_id, const std::string& item_id, IngestItemState s) {
  item_step(st, job_id, item_id, [&](IngestItem& it) { it.state = s; });
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Separates errors that another attempt cannot cure from those worth repeating. The codes come
// from server_reply_error: a 413 arrives as InvalidArgument and ends the item at once, while a 503
// arrives as Internal and is tried again. Being signed out is InvalidState, so it is retried too
// and a new session can still be picked up.
bool gives_up(const ApiError& e) {
  switch (e.code) {
    case ApiErrorCode::NotFound:
    case ApiErrorCode::InvalidArgument:
    case ApiErrorCode::PermissionDenied: return true;
    // Io also covers passing transport failures such as "upload send", so the wording decides. The
    // text for a 507, "storage quota exceeded", must keep matching here.
    case ApiErrorCode::Io: {
      std::string m = lower_ascii(e.message);
      return m.find("storage quota") != std::string::npos || m.find("insufficient storage") != std::string::npos ||
             m.find("empty bundle") != std::string::npos;
    }
    default: return false;
  }
}

ApiError signed_out() { return ApiError{ApiErrorCode::InvalidState, "not signed in to a team server", true}; }

// One upload attempt to the job's target, the session read anew.
std::expected<Json, ApiError> attempt_upload(App& app, const IngestJob& job, const IngestItem& item,
                                             const std::string& file_id, const fs::path& bundle) {
  if (job.storage_server) {
    std::optional<ServerSession> company;
    if (declares_company_storage(app, job.scope)) {
      // Held just long enough to copy the session, not during the upload.
      std::lock_guard l(*app.state().storage_session_mu);
      company = *app.state().storage_session;
    }
    // The job names its server: a company session for another address counts as signed out, so the
    // bundle does not go to a different server.
    if (!company || company->server_url != *job.storage_server) return std::unexpected(signed_out());
    return upload_to_studio_server(*company, job.scope, job.coll, file_id, item.name, job.note, bundle);
  }
  if (job.cloud_org) {
    return upload_bundle_to_cloud(app, *job.cloud_org, job.scope, job.coll, file_id, bundle, item.name, job.note,
                                  false);
  }
  auto team = require_server_session(app.state());
  if (!team) return std::unexpected(signed_out());
  return upload_to_studio_server(*team, job.scope, job.coll, file_id, item.name, job.note, bundle);
}

// Steps 1 to 9 of an item: the file's checks, hash, probe and file id.
std::expected<Analysis, std::string> analyse(const IngestJob& job, const IngestItem& item) {
  struct stat sb {};
  if (::stat(item.path.c_str(), &sb) != 0) {
    return std::unexpected("cannot read: " + os_error_text(std::error_code(errno, std::generic_category())));
  }
  // Only regular files go on: a FIFO or device under a media name would
  // block the hash and the probe.
  if (!S_ISREG(sb.st_mode)) return std::unexpected("not a file");
  std::string ext = fs::path(item.name).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // File names on Linux need not be valid UTF-8, and the extension would otherwise go as it is
  // into the error text kept with the item.
  if (!is_valid_utf8(ext)) ext.clear();
  ext = lower_ascii(ext);
  if (!assets::is_supported_asset_ext(ext)) return std::unexpected("." + ext + " is not an accepted asset type");
  const auto size = static_cast<std::uint64_t>(sb.st_size);
  if (size == 0) return std::unexpected("empty file");
  // Exactly 2147483648 bytes still passes. The figure in the message is rounded down to whole
  // units of 1048576 bytes, so 2148532224 bytes reads as 2049 MB.
  if (size > kMaxItemBytes) {
    return std::unexpected(std::to_string(size / 1048576) + " MB is over the 2 GB server cap");
  }
  auto hash = assets::hash_file_hex(item.path);
  if (!hash) return std::unexpected("hash: " + hash.error());
  Analysis a;
  a.size = size;
  a.content_id = "blake3:" + *hash;
  a.probe = media::probe_file(item.path);
  std::tie(a.file_id, a.folded) = resolve_file_id(item.file_id_base, a.content_id, job.known_content);
  // The finished id, base and hash part together, is checked here, before any time goes into
  // packing or uploading.
  if (auto v = validate_identifier(a.file_id, "fileId"); !v) return std::unexpected(v.error().message);
  return a;
}

// Takes one claimed item from hashing to an end state. Both job and item are copies made before
// the analysis, so the new file id is passed on from the analysis and not read from the item.
void handle_item(App& app, IngestState& st, const IngestJob& job, const IngestItem& item,
                 const IngestRunnerFlags& flags) {
  auto analysis = analyse(job, item);
  if (!analysis) return fail_item(app, st, job.id, item.id, analysis.error());
  // Hashing a large file can take long, so the flag is read again. Past this point a cancel no
  // longer yields Cancelled: an upload that succeeds is recorded as uploaded, and a failing one
  // ends as failed.
  if (flags.cancel.load(std::memory_order_acquire)) {
    return set_state(st, job.id, item.id, IngestItemState::Cancelled);
  }
  // Stored in one step, so the job file does not show an item as packing without its content id
  // and file id.
  item_step(st, job.id, item.id, [&](IngestItem& it) {
    it.state = IngestItemState::Packing;
    it.size_bytes = analysis->size;
    it.content_id = analysis->content_id;
    it.file_id = analysis->file_id;
    it.folded = analysis->folded;
    it.probe = analysis->probe;
  });
  auto bundle = pack_bundle(item.path);
  if (!bundle) return fail_item(app, st, job.id, item.id, "pack: " + bundle.error().message);
  set_state(st, job.id, item.id, IngestItemState::Uploading);

  std::expected<Json, std::string> outcome = std::unexpected(std::string());
  for (std::uint32_t n = 1;; ++n) {
    // Stored before the upload begins, so the job file shows the attempt under way.
    item_step(st, job.id, item.id, [&](IngestItem& it) { it.attempts = n; });
    auto r = attempt_upload(app, job, item, analysis->file_id, *bundle);
    if (r) {
      outcome = std::move(*r);
      break;
    }
    // With kMaxAttempts at 5 the fifth failure ends the loop, after at most four waits.
    bool give_up = gives_up(r.error()) || n >= kMaxAttempts || flags.cancel.load(std::memory_order_acquire);
    log_warn(kLog, job.id + "/" + item.id + " '" + item.name + "' attempt " + std::to_string(n) + ": " +
                       r.error().message + (give_up ? " (giving up)" : ""));
    if (give_up) {
      outcome = std::unexpected(r.error().message);
      break;
    }
    st.wait(retry_backoff(n));
  }
  std::error_code ec;
  // Every attempt sends the same bundle, so it goes only after the loop, whether the upload
  // succeeded or not. A failed removal does not change the item's outcome.
  fs::remove(*bundle, ec);
  if (!outcome) return fail_item(app, st, job.id, item.id, outcome.error());
  // The row sits three levels down in the job file (job, items, item): one
  // nested deeper than the file may be is not kept, or the job could not be
  // read back. The file is uploaded all the same.
  const bool row_fits = json_depth(*outcome) + 3 <= kJsonMaxDepth;
  if (!row_fits) log_warn(kLog, job.id + "/" + item.id + " '" + item.name + "': the server's row nests too deep to keep");
  auto copy = item_step(st, job.id, item.id, [&](IngestItem& it) {
    it.state = IngestItemState::Uploaded;
    it.error.reset();
    if (row_fits) it.row = *outcome;
  });
  if (copy) emit_ingest_progress(app, *copy, std::nullopt);
}

// More than one lane may see the flag and come here; a later pass finds nothing queued and just
// renews the job's stamp. Items that another lane is handling keep their state for that lane to
// settle.
void cancel_path(IngestState& st, const std::string& job_id) {
  std::lock_guard l(st.mu);
  IngestJob* job = st.find_job(job_id);
  if (job == nullptr) return;
  const std::int64_t now = st.now_ms();
  job->cancelled = true;
  for (auto& it : job->items) {
    if (it.state == IngestItemState::Queued) {
      it.state = IngestItemState::Cancelled;
      it.updated_at = now;
    }
  }
  job->updated_at = now;
  persist_logged(*job);
}

// Linux keeps 15 bytes of a thread's name: "ingest-" and the first 8
// characters of the job's UUID; logs carry the full "ingest-{id}".
void name_this_thread(const std::string& job_id) {
  // For "ing-1a2b3c4d-..." the name is "ingest-1a2b3c4d", 7 + 8 = 15 bytes. A longer name is
  // refused by pthread_setname_np, not shortened, hence the cut.
  std::string tail = job_id.starts_with("ing-") ? job_id.substr(4) : job_id;
  std::string name = ("ingest-" + tail).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
}

void supervise_ingest_job(App& app, std::shared_ptr<IngestState> st, std::string job_id,
                          std::shared_ptr<IngestRunnerFlags> flags, std::uint64_t lanes) {
  name_this_thread(job_id);
  log_info(kLog, "ingest-" + job_id + ": " + std::to_string(lanes) + " lanes");
  std::vector<std::thread> threads;
  for (std::uint64_t i = 0; i < lanes; ++i) {
    // A lane that cannot start is logged and the others carry on. Were the exception to leave this
    // function, it would end the whole process.
    try {
      threads.emplace_back([&app, st, job_id, flags] { run_ingest_job(app, st, job_id, flags); });
    } catch (const std::system_error& e) {
      log_error(kLog, "spawn " + job_id + " lane: " + e.what());
    }
  }
  // Joined first, so the job is marked as not running only when no lane can still change its
  // items.
  for (auto& t : threads) t.join();
  flags->running.store(false, std::memory_order_release);
  std::optional<IngestJob> copy;
  {
    std::lock_guard l(st->mu);
    if (IngestJob* job = st->find_job(job_id)) {
      job->running = false;
      job->updated_at = st->now_ms();
      persist_logged(*job);
      copy = *job;
    }
  }
  if (copy) emit_ingest_progress(app, *copy, std::nullopt);
  // Last on purpose: whoever waits for idle runners may tear down the app afterwards, and the
  // event above still uses it.
  st->runner_ended();
}

}  // namespace

// Base "shot" with "blake3:9F3a77c0d1..." gives "shot-9f3a77c0". Content already known under a
// non-empty file id returns that id and true instead. A content id without ":" is read from its
// start, and one with no letters or digits leaves the base alone.
std::pair<std::string, bool> resolve_file_id(const std::string& base, const std::string& content_id,
                                             const std::map<std::string, std::string>& known) {
  if (auto it = known.find(content_id); it != known.end() && !it->second.empty()) return {it->second, true};
  auto colon = content_id.find(':');
  std::string_view digest = colon == std::string::npos ? std::string_view(content_id)
                                                       : std::string_view(content_id).substr(colon + 1);
  std::string taken;
  for (char c : digest) {
    if (taken.size() == 8) break;
    if (std::isalnum(static_cast<unsigned char>(c))) taken.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (taken.empty()) return {base, false};
  return {base + "-" + taken, false};
}

std::chrono::milliseconds retry_backoff(std::uint32_t n) {
  // The upper limit is 500 ms for n = 1, 1000 for n = 2 and 8000 for n = 5; n = 7 would give 32000
  // and is held at 30000. Capping the shift at 20 keeps it valid for any n, and 0 counts as 1.
  const std::uint64_t shift = std::min<std::uint64_t>(n == 0 ? 0 : n - 1, 20);
  const std::uint64_t d = std::min<std::uint64_t>(500ULL << shift, 30000);
  auto since = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t x;
  if (since.count() < 0) {
    x = 0x9E3779B97F4A7C15ULL;
  } else {
    // The low bit keeps the seed from being zero, which the xor and shift steps below would leave
    // at zero.
    x = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) | 1;
  }
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  // The upper 53 bits over 2^53 fit a double exactly and stay below 1. With d = 2000 and f = 0.25
  // the wait is 500 ms.
  double f = std::min(static_cast<double>(x >> 11) / 9007199254740992.0, 1.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(d) * f));
}

void emit_ingest_progress(App& app, const IngestJob& job, const std::optional<std::string>& current) {
  std::size_t uploaded = 0, done = 0, failed = 0, cancelled = 0;
  for (const auto& it : job.items) {
    switch (it.state) {
      case IngestItemState::Uploaded: ++uploaded; break;
      case IngestItemState::Done: ++done; break;
      case IngestItemState::Failed: ++failed; break;
      case IngestItemState::Cancelled: ++cancelled; break;
      default: break;
    }
  }
  const std::size_t finished = uploaded + done + failed + cancelled, total = job.items.size();
  TaskProgress p;
  p.id = "ingest:" + job.id;
  p.kind = TaskKind::Import;
  // A job marked running stays Running even when all its items are finished, so the supervisor's
  // last event is the one that closes the task. Failed needs a failure and no upload at all: one
  // uploaded and two failed is Done, and so is a job whose items were all cancelled.
  if (job.running || finished < total) p.state = TaskState::Running;
  else if (failed > 0 && uploaded + done == 0) p.state = TaskState::Failed;
  else p.state = TaskState::Done;
  // With 3 of 10 items finished, a claim shows "Uploading 4 / 10 — name" and an event without a
  // name "Uploading 3 / 10"; the fraction is 0.3 in both.
  if (current) {
    p.label = "Uploading " + std::to_string(finished + 1) + " / " + std::to_string(total) + " — " + *current;
  } else if (finished < total) {
    p.label = "Uploading " + std::to_string(finished) + " / " + std::to_string(total);
  } else {
    p.label = "Uploaded " + std::to_string(uploaded + done) + " of " + std::to_string(total);
  }
  // An empty job counts as complete, which also avoids dividing by zero.
  p.fraction = total == 0 ? 1.0f : static_cast<float>(finished) / static_cast<float>(total);
  emit_task_progress(app, p);
}

void run_ingest_job(App& app, const std::shared_ptr<IngestState>& st, const std::string& job_id,
                    const std::shared_ptr<IngestRunnerFlags>& flags) {
  for (;;) {
    if (flags->cancel.load(std::memory_order_acquire)) return cancel_path(*st, job_id);
    // The claim: the first queued item becomes hashing, in one step under the lock.
    std::optional<IngestJob> claimed;
    std::string item_id;
    {
      std::lock_guard l(st->mu);
      IngestJob* job = st->find_job(job_id);
      if (job == nullptr) return;
      const std::int64_t now = st->now_ms();
      // A cancelled job yields no claim: item_id stays empty, and that ends the lane below.
      if (!job->cancelled) {
        for (auto& it : job->items) {
          if (it.state == IngestItemState::Queued) {
            it.state = IngestItemState::Hashing;
            it.updated_at = now;
            item_id = it.id;
            break;
          }
        }
      }
      job->updated_at = now;
      persist_logged(*job);
      claimed = *job;
    }
    if (item_id.empty()) return;
    const IngestItem* in_copy = claimed->find_item(item_id);
    emit_ingest_progress(app, *claimed, in_copy ? in_copy->name : std::string());
    // Read again because the job may have changed or gone since the claim. If it is gone, the next
    // turn of the loop finds no job and ends the lane.
    if (auto fresh = st->copy_job(job_id)) {
      if (const IngestItem* item = fresh->find_item(item_id)) {
        IngestItem mine = *item;
        handle_item(app, *st, *fresh, mine, *flags);
      }
    }
  }
}

void spawn_ingest_runner(App& app, const std::string& job_id) {
  auto st = ingest_state(app);
  auto flags = st->runner_flags_for(job_id);
  // The exchange lets one caller through; a second call during the run returns here.
  if (flags->running.exchange(true)) return;
  // Cleared only after winning the exchange, so a cancel left from an earlier run does not stop
  // this one.
  flags->cancel.store(false, std::memory_order_release);
  std::uint64_t lanes = 2;
  // Out-of-range values are pulled in: 0 gives 1 lane, 9 gives 4. The 2 stands when the job is not
  // in the table.
  if (auto copy = st->copy_job(job_id)) lanes = std::clamp<std::uint64_t>(copy->lanes, 1, 4);
  auto mark = [&](bool running) {
    std::lock_guard l(st->mu);
    if (IngestJob* job = st->find_job(job_id)) {
      job->running = running;
      job->updated_at = st->now_ms();
      persist_logged(*job);
    }
  };
  mark(true);
  // Counted before the thread exists, so a waiter cannot see the table as idle in between. The
  // supervisor takes the count back, or the catch below does.
  st->runner_started();
  try {
    // The detached thread holds app by reference, so app must outlive it. The state and flags are
    // shared pointers and live on even if the table drops the flags.
    std::thread([&app, st, job_id, flags, lanes] { supervise_ingest_job(app, st, job_id, flags, lanes); }).detach();
  } catch (const std::system_error& e) {
    log_error(kLog, "spawn " + job_id + ": " + e.what());
    flags->running.store(false, std::memory_order_release);
    mark(false);
    st->runner_ended();
  }
}

}  // namespace tovel::ingest
