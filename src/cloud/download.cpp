/*
 * Downloads one stored file to disk, resumably and checked against its SHA-256.
 * cloud_download_to_file checks the reference, picks the target, registers a cancel flag and runs
 * a Transfer, which fetches ranges into a part file named after the hash and moves it into place
 * only once the hash matches. The part outlives a failed fetch, so a later transfer of the same
 * content continues from it; a cancelled fetch or a hash mismatch deletes it. DownloadState holds
 * what concurrent downloads share: cancel flags, claimed names, per-hash locks and the clock.
 */
#include "cloud/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "app.h"
#include "cloud/client.h"
#include "cloud/errors.h"
#include "cloud/open_files.h"
#include "cloud/range_fetch.h"
#include "cloud/sha256.h"
#include "cloud/storage_ids.h"
#include "dialogs/dialogs.h"
#include "opener/opener.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/core/unique_fd.h"
#include "tovel/stores/store_io.h"
#include "tovel/stores/user_dirs.h"

namespace tovel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

ApiError invalid(std::string message) {
  return cloud_failure(ApiErrorCode::InvalidArgument, std::move(message), false);
}
ApiError cancelled() { return invalid(kDownloadCancelled); }

ApiError io_error(int err) { return cloud_failure(ApiErrorCode::Io, std::strerror(err), false); }
ApiError io_error(const std::error_code& ec) { return cloud_failure(ApiErrorCode::Io, ec.message(), false); }

// Retried: what says it may be, and storage answers 408, 429 and 5xx.
bool worth_retrying(const ApiError& e) {
  if (e.retryable.value_or(false)) return true;
  // The status is read from the message text: "storage:503:" gives 503 and is retried,
  // "storage:404:" is not, and neither is a message without digits between the two colons.
  std::string_view m = e.message;
  if (!m.starts_with("storage:")) return false;
  m.remove_prefix(8);
  auto colon = m.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  long status = 0;
  for (char c : m.substr(0, colon)) {
    if (c < '0' || c > '9' || status > 100000) return false;
    status = status * 10 + (c - '0');
  }
  return status == 408 || status == 429 || status >= 500;
}


bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A downloaded file is never executable, whatever was there before.
void drop_exec_bits(int fd) {
  struct stat st{};
  // The mask clears just the three execute bits, so 0755 becomes 0644; a failure here is ignored.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0111) != 0) (void)::fchmod(fd, st.st_mode & 07666);
}

// Open goes to a folder named from the hash and is then opened, Chosen goes where the save dialog
// said, and Downloads takes a free name that must not replace an existing file.
enum class TargetKind { Open, Chosen, Downloads };

struct Target {
  TargetKind kind;
  fs::path path;
  std::optional<NameClaim> claim;  // Downloads only
  std::string name;                // the sanitised name (Downloads: for a new claim)
};

// Copies the partial file to the target when a rename cannot (another
// volume), then removes the partial file; 0 or the errno. A Downloads target
// is created exclusively; a failed copy removes what it wrote.
int copy_into_place(const fs::path& part, const fs::path& target, bool exclusive) {
  UniqueFd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno;
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0666));
  // Returned without calling fail: with O_EXCL, EEXIST means the file there belongs to someone
  // else and must not be unlinked.
  if (out.get() < 0) return errno;
  drop_exec_bits(out.get());
  // The errno is passed by value, so the close and unlink here cannot change the error that is
  // returned.
  auto fail = [&](int err) {
    out.reset();
    ::unlink(target.c_str());
    return err;
  };
  std::vector<char> buf(262144);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    if (!write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)))) return fail(errno);
  }
  if (::fsync(out.get()) != 0) return fail(errno);
  // A write error can surface as late as the close, so the part is removed only after that has
  // succeeded.
  if (out.close_checked() != 0) return fail(errno);
  ::unlink(part.c_str());
  return 0;
}

// Never replaces an entry that appeared in the Downloads folder after its
// name was checked: such a name is skipped for the next free one.
std::expected<void, ApiError> move_into_downloads(App& app, const fs::path& part, Target& target) {
  // Each pass tries one name; EEXIST moves on to the next free one, and the bound ends the search
  // if names keep being taken.
  for (int attempt = 0; attempt <= kMaxNumberedDownloadNames + 1; ++attempt) {
    int err = ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.path.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (err == EINVAL) {
      // A file system without the flag: a hard link refuses an existing name too.
      err = ::link(part.c_str(), target.path.c_str()) == 0 ? 0 : errno;
      if (err == 0) ::unlink(part.c_str());
    }
    // The copy covers another volume (EXDEV) and file systems that refuse hard links (EPERM).
    if (err == EXDEV || err == EPERM) err = copy_into_place(part, target.path, /*exclusive=*/true);
    if (err == 0) return {};
    // The part stays on disk after such an error, so a later transfer finds it complete and only
    // has to hash it.
    if (err != EEXIST) return std::unexpected(io_error(err));
    auto next = claim_free_download_path(download_state(app).names, target.path.parent_path(), target.name);
    if (!next) return std::unexpected(next.error());
    target.path = next->path();
    target.claim = std::move(*next);
  }
  return std::unexpected(io_error(EEXIST));
}

std::expected<void, ApiError> move_into_place(App& app, const fs::path& part, Target& target) {
  if (target.kind == TargetKind::Downloads) return move_into_downloads(app, part, target);
  if (::rename(part.c_str(), target.path.c_str()) == 0) return {};
  int err = errno;
  if (err == EXDEV) err = copy_into_place(part, target.path, /*exclusive=*/false);
  if (err != 0) return std::unexpected(io_error(err));
  return {};
}

std::optional<std::string> read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path marker_path(const fs::path& target) { return fs::path(target.string() + ".tovel-verified"); }

// The lock of one content hash; entries no transfer holds any more go.
std::shared_ptr<std::mutex> hash_lock(DownloadState& st, const std::string& hash) {
  std::lock_guard l(st.hash_locks_mu);
  for (auto it = st.hash_locks.begin(); it != st.hash_locks.end();) {
    // A count of 1 means only the map holds the lock. Copies are handed out only under
    // hash_locks_mu, so that count cannot rise during the sweep.
    it = it->second.use_count() == 1 && it->first != hash ? st.hash_locks.erase(it) : std::next(it);
  }
  auto& slot = st.hash_locks[hash];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Large enough that a range arrives in a few hundred pieces, not thousands.
constexpr std::size_t kReceiveBufferBytes = 512 * 1024;

// One download from taking the hash lock to the final move. It keeps references to the plan,
// target, cancel flag and progress function, so these must outlive run.
class Transfer {
 public:
  Transfer(App& app, const DownloadPlan& plan, Target& target, const std::atomic<bool>& cancel,
           const DownloadProgressFn& progress)
      : app_(app), plan_(plan), target_(target), cancel_(cancel), progress_(progress),
        clock_(download_state(app).clock), part_(download_part_path(plan.hash)) {}

  std::expected<void, ApiError> run() {
    // Transfers of the same content share one part file, so a second one waits here; an Open one
    // may then find the finished copy and fetch nothing. lock is declared before held so that the
    // mutex is unlocked before its ownership is given up.
    auto lock = hash_lock(download_state(app_), plan_.hash);
    std::lock_guard held(*lock);
    if (target_.kind == TargetKind::Open && verified_copy_in_place()) return {};
    auto fetched = fetch();
    if (!fetched && cancel_.load()) {
      ::unlink(part_.c_str());
      return std::unexpected(cancelled());
    }
    if (!fetched) return fetched;
    if (auto moved = move_into_place(app_, part_, target_); !moved) return moved;
    if (target_.kind == TargetKind::Open) {
      // Taken after the move, since it must describe the file in its final place. If the marker
      // cannot be written, the next Open request simply downloads again.
      if (auto fp = file_fingerprint(target_.path)) {
        (void)write_atomic(marker_path(target_.path), *fp);
      }
    }
    return {};
  }

 private:
  // Compares the file's current fingerprint with the one saved after the last verified move. The
  // content is not hashed again; if either value cannot be read, the file is downloaded.
  bool verified_copy_in_place() {
    auto fp = file_fingerprint(target_.path);
    auto marker = read_small_file(marker_path(target_.path));
    return fp && marker && *fp == *marker;
  }

  void report(std::uint64_t received) {
    if (progress_) progress_(received, plan_.size);
  }

  std::expected<void, ApiError> fetch() {
    std::error_code ec;
    fs::create_directories(part_.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec));
    // The kept part is resumed only when it is our own plain file: a link or
    // a second name planted under the part's name starts a new file.
    UniqueFd fd(::open(part_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666));
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != ::geteuid()) {
      // ELOOP is how O_NOFOLLOW reports a symbolic link, which is replaced below rather than
      // treated as an error.
      if (fd.get() < 0 && errno != ELOOP) return std::unexpected(io_error(errno));
      fd.reset();
      ::unlink(part_.c_str());
      // O_EXCL makes this fail if something has taken the name again since the unlink. st is
      // refilled, so the size used below is that of the new file.
      fd.reset(::open(part_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno));
    }
    drop_exec_bits(fd.get());
    Sha256 hash;
    std::uint64_t offset = static_cast<std::uint64_t>(st.st_size);
    // A part longer than the file cannot be the start of it, so it is emptied; one of exactly the
    // right size skips the range loop and goes straight to the hash check.
    if (offset > plan_.size) {
      if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(io_error(errno));
      offset = 0;
    } else if (offset > 0) {
      // The kept bytes are hashed again from disk, never fetched again.
      std::vector<char> buf(262144);
      std::uint64_t at = 0;
      while (at < offset) {
        ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(io_error(errno));
        if (n == 0) break;
        hash.update(buf.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
      }
      offset = at;
    }
    report(offset);
    auto client = transfer_http_client();
    if (!client) return std::unexpected(client.error());
    // One connection for all the ranges, and the bytes handed over in large
    // pieces.
    client->options().connections = std::make_shared<HttpConnectionCache>();
    client->options().receive_buffer_bytes = kReceiveBufferBytes;
    // A range is written and hashed while the next one is fetched: `pending`
    // writes one buffer while the other fills. Every range reaches the file
    // in order, and a range is fetched only once the one before it came whole.
    std::string filling, writing;
    // Must stay declared after the buffers, hash and fd: the destructor of a future from
    // std::async waits for its task, so on an early return or exception the writer ends before
    // what it uses is destroyed.
    Pending pending;
    while (offset < plan_.size) {
      if (cancel_.load()) {
        if (auto written = finish(pending); !written) return written;
        return std::unexpected(cancelled());
      }
      // end is exclusive, hence end - 1 as the last byte asked for. With a range size R and a file
      // of 2.5 R, ranges start at 0, R and 2 R, and the last is half as long.
      const std::uint64_t end = std::min(offset + kDownloadRangeBytes, plan_.size);
      auto fetched = fetch_range_with_retries(*client, offset, end - 1, filling, pending);
      // Waits for the previous write before looking at the fetch: a write error takes precedence,
      // and only now is writing free to be swapped.
      if (auto written = finish(pending); !written) return written;
      if (!fetched) return fetched;
      if (filling.size() != end - offset) return std::unexpected(download_stopped_early());
      std::swap(filling, writing);
      // Only one writer runs at a time, so the file and the hash take the ranges in order and
      // progress calls do not overlap, although they come from the writer's thread. The error is
      // built inside the task because errno belongs to that thread.
      pending = std::async(std::launch::async, [this, fd = fd.get(), &hash, &writing, end]() -> Written {
        if (!write_all(fd, writing)) return std::unexpected(io_error(errno));
        hash.update(writing.data(), writing.size());
        report(end);
        return {};
      });
      offset = end;
    }
    if (auto written = finish(pending); !written) return written;
    // The bytes must reach the disk before the file gets its final name.
    if (::fsync(fd.get()) != 0 || fd.close_checked() != 0) return std::unexpected(io_error(errno));
    // A part with the wrong hash has to go: a later transfer would find it at full size, hash the
    // same bytes and fail again.
    if (hash.hex() != plan_.hash) {
      ::unlink(part_.c_str());
      return std::unexpected(invalid("the downloaded file does not match its hash - removed"));
    }
    return {};
  }

  using Written = std::expected<void, ApiError>;
  using Pending = std::future<Written>;

  // get empties the future, so a second finish on it counts as success. It also rethrows an
  // exception from the writer, which cloud_download_to_file turns into an Internal error.
  static Written finish(Pending& pending) { return pending.valid() ? pending.get() : Written{}; }

  // A write that already failed ends the wait for the range after it.
  static std::optional<ApiError> failed_write(Pending& pending) {
    // The zero wait only polls. Once get has taken the result, the finish in fetch finds nothing
    // pending, so a failure travels on as the range's own error.
    if (!pending.valid() || pending.wait_for(0s) != std::future_status::ready) return std::nullopt;
    auto written = pending.get();
    if (written) return std::nullopt;
    return written.error();
  }

  // Asks for the same range until it arrives, the error is not worth retrying, the time is used
  // up, or a cancel or a failed write is seen.
  Written fetch_range_with_retries(HttpClient& client, std::uint64_t first, std::uint64_t last,
                                   std::string& body, Pending& pending) {
    const StoredObject object{plan_.bucket, plan_.path, plan_.size};
    const auto started = clock_.now();
    std::chrono::seconds delay = 1s;
    for (;;) {
      auto bytes = fetch_cloud_range_into(app_, client, object, first, last, body);
      if (bytes) return bytes;
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - started);
      // The next attempt connects afresh: no connection is held open to a
      // storage that failed, through the wait or after it.
      client.options().connections = std::make_shared<HttpConnectionCache>();
      // waited is in whole seconds, rounded down, so this gives up from 600 s after the first
      // attempt; each range starts its own count.
      if (!worth_retrying(bytes.error()) || waited > 599s) return bytes;
      if (auto failed = failed_write(pending)) return std::unexpected(*failed);
      log_info("cloud.download", "range " + std::to_string(first) + "-" + std::to_string(last) +
                                     " failed, retrying in " + std::to_string(delay.count()) +
                                     "s: " + bytes.error().message);
      // Sleeping in steps of at most 250 ms lets a cancel be noticed within about that time; a
      // delay of 1 s takes four steps.
      for (auto left = std::chrono::milliseconds(delay); left > 0ms; left -= 250ms) {
        if (cancel_.load()) return std::unexpected(cancelled());
        clock_.sleep(std::min<std::chrono::milliseconds>(left, 250ms));
      }
      if (cancel_.load()) return std::unexpected(cancelled());
      // The delays run 1, 2, 4, 8, 16 and then 30 s: 2 * min(16, 15) is 30, and it stays there.
      delay = 2 * std::min(delay, std::chrono::seconds(15));
    }
  }

  App& app_;
  const DownloadPlan& plan_;
  Target& target_;
  const std::atomic<bool>& cancel_;
  const DownloadProgressFn& progress_;
  DownloadClock clock_;
  fs::path part_;
};

// The cancel flag under the download's id for the time of the command; an
// entry that a later download with the same id put there stays.
class Registration {
 public:
  Registration(DownloadState& st, std::string id) : st_(st), id_(std::move(id)) {
    flag_ = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard l(st_.registry_mu);
    st_.registry[id_] = flag_;
  }
  ~Registration() {
    std::lock_guard l(st_.registry_mu);
    auto it = st_.registry.find(id_);
    if (it != st_.registry.end() && it->second == flag_) st_.registry.erase(it);
  }
  const std::atomic<bool>& flag() const { return *flag_; }

 private:
  DownloadState& st_;
  std::string id_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace

fs::path download_part_path(std::string_view hash) {
  return open_files_dir() / "parts" / (std::string(hash) + ".part");
}

DownloadState& download_state(App& app) {
  static std::mutex create_mu;
  if (auto s = app.get<DownloadState>()) return *s;
  std::lock_guard l(create_mu);
  // Looked up again under the lock, as another thread may have created the state in between. The
  // clock is filled in before manage publishes the state.
  if (auto s = app.get<DownloadState>()) return *s;
  auto s = std::make_shared<DownloadState>();
  s->clock.now = [] { return std::chrono::steady_clock::now(); };
  s->clock.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  app.manage<DownloadState>(s);
  return *s;
}

std::expected<DownloadPlan, ApiError> check_cloud_file_ref(std::string_view org_id, std::string_view bucket,
                                                           std::string_view path, std::string_view sha256,
                                                           std::uint64_t size) {
  const bool plugin = bucket == "plugin-files";
  if (!plugin && bucket != "flow-files") return std::unexpected(invalid("cloud: not a file bucket"));
  auto checked = check_company_file_path(org_id, plugin ? std::optional<std::string>("*") : std::nullopt, path);
  if (!checked) return std::unexpected(checked.error());
  std::string given(trim_unicode_ws(sha256));
  for (char& c : given) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The hash found in the path decides; the given one may differ from it only in letter case and
  // surrounding white space.
  if (given != checked->hash) return std::unexpected(invalid("file path does not match its hash"));
  if (size > (plugin ? kPluginFilesCap : kFlowFilesCap)) return std::unexpected(invalid("bad file size"));
  return DownloadPlan{std::move(checked->path), std::move(checked->hash), std::string(bucket), size};
}

std::expected<Json, ApiError> cloud_download_to_file(App& app, const DownloadRequest& request,
                                                     const DownloadProgressFn& progress) {
  // Checked before the dialog, the folders and the network, so a bad reference has no side
  // effects.
  auto plan = check_cloud_file_ref(request.org_id, request.bucket, request.path, request.sha256, request.size);
  if (!plan) return std::unexpected(plan.error());
  const std::string name = sanitize_download_name(request.name);
  const std::optional<fs::path> downloads = xdg_download_dir();
  DownloadState& st = download_state(app);

  Target target{TargetKind::Downloads, {}, std::nullopt, name};
  if (request.open) {
    target.kind = TargetKind::Open;
    // A folder per hash lets different contents with the same file name lie side by side.
    fs::path folder = open_files_dir() / plan->hash.substr(0, 16);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(io_error(ec));
    target.path = folder / name;
  } else if (request.ask) {
    auto chosen = dialog_save_file(app, name, downloads ? std::optional<std::string>(downloads->string()) : std::nullopt);
    if (!chosen) return std::unexpected(chosen.error());
    // Leaving the dialog without a choice is not an error: the reply is null and nothing is
    // fetched.
    if (!*chosen) return Json(nullptr);
    target.kind = TargetKind::Chosen;
    target.path = **chosen;
  } else {
    if (!downloads) return std::unexpected(cloud_failure(ApiErrorCode::Internal, "no Downloads folder", false));
    // A configured folder that is not there yet is made, as a browser does.
    std::error_code ec;
    fs::create_directories(*downloads, ec);
    if (ec) return std::unexpected(io_error(ec));
    auto claim = claim_free_download_path(st.names, *downloads, name);
    if (!claim) return std::unexpected(claim.error());
    target.path = claim->path();
    target.claim = std::move(*claim);
  }

  std::expected<void, ApiError> done;
  {
    Registration registration(st, request.id);
    try {
      done = Transfer(app, *plan, target, registration.flag(), progress).run();
    } catch (const std::exception& e) {
      done = std::unexpected(cloud_failure(ApiErrorCode::Internal, std::string("cloud task: ") + e.what(), false));
    }
  }
  // The id and the name are free again whatever the outcome.
  target.claim.reset();
  if (!done) return std::unexpected(done.error());
  if (target.kind == TargetKind::Open) {
    if (auto opened = open_with_os(app, target.path.string()); !opened) {
      return std::unexpected(cloud_failure(ApiErrorCode::Internal, "open: " + opened.error().message, false));
    }
  }
  return Json(target.path.string());
}

// Only raises the flag. The transfer looks at it between ranges and during retry waits, and an id
// that is not registered is ignored.
void cloud_download_cancel(App& app, const std::string& id) {
  DownloadState& st = download_state(app);
  std::lock_guard l(st.registry_mu);
  if (auto it = st.registry.find(id); it != st.registry.end()) it->second->store(true);
}

}  // namespace tovel
