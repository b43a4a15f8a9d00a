#include "scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "asset_names.h"
#include "scan_state.h"
#include "tovel/assets/hash.h"
#include "tovel/assets/model_stats.h"
#include "tovel/assets/sniff.h"
#include "tovel/assets/thumb.h"
#include "tovel/caps/fs_roots.h"
#include "tovel/core/ids.h"
#include "tovel/core/log.h"
#include "tovel/core/time.h"
#include "tovel/core/unique_fd.h"
#include "tovel/stores/vault_index.h"
#include "tovel/stores/vault_manifest.h"
#include "tree_walk.h"
#include "vault_library.h"

namespace tovel::vault {

unsigned scan_reading_threads() {
  unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw / 2, 1u, 4u) + 1;
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kScanning = "Scanning…";

TaskProgress record(std::string id, std::string label, std::optional<float> fraction = std::nullopt,
                    TaskState state = TaskState::Running) {
  return TaskProgress{std::move(id), TaskKind::ArtistVaultScan, std::move(label), fraction, state, std::nullopt};
}

bool image_like(AssetKind k) {
  return k == AssetKind::image || k == AssetKind::texture || k == AssetKind::layered || k == AssetKind::vector;
}


fs::path fd_path(const UniqueFd& fd) { return fs::path("/proc/self/fd") / std::to_string(fd.get()); }

// Hashes a new or changed file and reads what follows from it. A small file
// is read once: the hash keeps its bytes, and the header readers and the
// model counters that can answer from them do.
void analyse(IndexEntry& e, int root_fd, int proc_fd, const std::string& raw_rel, std::optional<PinnedFile> pinned,
             const fs::path& pool, bool index_only) {
  auto file = pinned ? open_pinned_file(std::move(*pinned), proc_fd) : open_walked_file(root_fd, proc_fd, raw_rel);
  thread_local std::vector<std::uint8_t> held_buf(assets::kHeldFileBytes);
  std::optional<std::size_t> held_len;
  std::expected<std::string, std::string> hash = std::unexpected(std::string());
  if (file) {
    hash = assets::hash_fd_hex(file->fd.get(), file->st, held_buf, &held_len);
  } else {
    hash = std::unexpected(file.error());
  }
  if (!hash) {
    e.id = placeholder_asset_id(e.relPath, e.sizeBytes);
    e.error = "hash: " + hash.error();
    e.thumbState = ThumbState::failed;
    return;
  }
  const int fd = file->fd.get();
  const bool held = held_len.has_value();
  const std::span<const std::uint8_t> bytes(held_buf.data(), held_len.value_or(0));
  e.id = assets::content_id(*hash);
  e.hashedAtMs = e.indexedAtMs;
  if (e.kind == AssetKind::model) {
    if (e.sizeBytes <= kMaxStatsBytes) {
      auto from_bytes = held ? assets::model_stats_held(bytes, e.ext) : std::nullopt;
      auto stats = from_bytes ? std::move(*from_bytes) : assets::model_stats_fd(fd, e.ext);
      if (!stats) {
        e.error = "stats: " + stats.error();
      } else {
        e.triCount = stats->triCount;
        e.meshCount = stats->meshCount;
      }
    }
  } else if (image_like(e.kind)) {
    auto from_bytes = held ? assets::sniff_held(bytes, e.ext) : std::nullopt;
    auto info = from_bytes ? std::move(*from_bytes) : assets::sniff_fd(fd, e.ext);
    if (!info) {
      e.error = "sniff: " + info.error();
    } else if (*info) {
      e.width = (*info)->width;
      e.height = (*info)->height;
      e.channels = (*info)->channels;
      e.bitDepth = (*info)->bitDepth;
      e.hdr = (*info)->hdr;
    }
    if (!index_only) make_asset_thumb(e, fd_path(file->fd), pool);
  }
}

// Threads besides the scan's own that read files for one root scan.
unsigned analysis_threads() { return scan_reading_threads() - 1; }

// What a scan does with one candidate file, decided (and, for a file to
// read, done) on whichever of the scan's threads took it.
struct Outcome {
  enum class What : std::uint8_t { nothing, made, reuse };
  What what = What::nothing;
  IndexEntry entry;                // made
  IndexEntry copy;                 // made: the store's copy of it, made here rather than on the scan's thread
  std::string text;                // made: the entry's rendered text
  std::size_t earlier = SIZE_MAX;  // reuse: the earlier entry, as it was
  std::int64_t settled_at = 0;     // nothing: when a new file left out as recent settles
};

// One root's pass: the walk's candidates against the root's earlier index.
//
// A walker thread hands the candidates over in batches as it meets them;
// each batch is decided (and its files read) by one thread alone, one of a
// few helpers or the scan's own thread, while the scan's thread adds the
// entries in walk order and saves. So each file costs no hand-off between
// threads, the walk never waits for a save, and the index grows exactly as if
// the files had been read one by one.
class RootScan {
 public:
  RootScan(App& app, std::string scope, VaultRoot root, bool index_only, fs::path pool, const std::string& task_id,
           std::shared_ptr<std::atomic<bool>> paused)
      : app_(app),
        scope_(std::move(scope)),
        root_(std::move(root)),
        index_only_(index_only),
        pool_(std::move(pool)),
        task_id_(task_id),
        paused_(std::move(paused)) {}

  // When the last new file this scan left out for being recent has settled
  // (wall clock); 0 when none was left out.
  std::int64_t settled_at() const { return settled_at_; }

  // The text of a failed final index write, if it failed.
  std::optional<std::string> run() {
    label_ = root_label(root_.path);
    UniqueFd root_fd(::open(root_.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A root whose folder cannot be opened at all (an unmounted drive, a
    // folder that went away) keeps its index: emptying it would hash every
    // file again when the folder comes back.
    if (root_fd.get() < 0) return std::nullopt;
    root_fd_ = root_fd.get();
    // The process's descriptor folder, through which a pinned file is opened.
    proc_fd_ = UniqueFd(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    max_helpers_ = analysis_threads();
    by_path_marks_ = [] {
      const char* fake = std::getenv("TOVEL_VAULT_FAKE_PLACEHOLDER");
      return fake != nullptr && *fake != '\0';
    }();
    load_earlier();
    scan_time_ = static_cast<std::int64_t>(now_ms());
    last_save_ = Clock::now();
    last_progress_ = last_save_ - std::chrono::seconds(1);

    std::thread walker;
    try {
      walker = std::thread([this] { walk(); });
    } catch (const std::system_error&) {
      walk();  // no thread to spare: the walk runs first
    }
    for (std::size_t b = 0; await_batch(b); ++b) take_batch(b);
    if (walker.joinable()) walker.join();
    for (auto& t : helpers_) t.join();
    if (!listed_) return std::nullopt;
    auto w = save(/*final=*/true);
    if (!w) return to_text(w.error());
    return std::nullopt;
  }

 private:
  // Files decided together by one thread.
  static constexpr std::size_t kBatch = 16;

  struct Batch {
    std::vector<WalkFile> files;
    std::vector<Outcome> outcomes;  // written by the thread deciding the batch
    bool done = false;              // under mu_
  };

  // The walker thread's body.
  void walk() {
    std::vector<WalkSkip> skipped;
    std::vector<WalkFile> pending;
    std::size_t total = 0;
    // The walk reads the status of a file the index knows (its size and
    // time decide whether it is unchanged, without opening it); a new file's
    // status comes from its pin when it is read. A name whose stored form
    // differs from its spelling (not plain ASCII, or with a backslash), and
    // every file while placeholders are marked by path, keep the walk's read.
    const std::function<bool(std::string_view)> status_needed = [&](std::string_view rel) {
      if (by_path_marks_) return true;
      for (char c : rel) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\\') return true;
      }
      return by_path_.find(std::string(rel)) != by_path_.end();
    };
    const bool listed = walk_root(
        root_fd_, root_.path,
        [&](WalkFile&& file) {
          pending.push_back(std::move(file));
          ++total;
          if (pending.size() == kBatch) {
            publish(std::exchange(pending, {}), /*last=*/false);
            pending.reserve(kBatch);
          }
        },
        &skipped, &status_needed);
    if (!pending.empty()) publish(std::move(pending), /*last=*/true);
    for (const auto& skip : skipped) {
      const std::string line = "[artistvault] scan skipped " + label_ + "/" + skip.rel + ": " + skip.reason;
      std::fprintf(stderr, "%s\n", line.c_str());
      log_warn("artistvault", "scan skipped a file", {{"path", skip.rel}, {"reason", skip.reason}});
    }
    {
      std::lock_guard lock(mu_);
      walked_ = true;
      walked_total_ = total;
      listed_ = listed;
    }
    work_cv_.notify_all();
    done_cv_.notify_one();
  }

  // Makes a batch of candidates available; when no helper is idle, starts
  // one more while there are fewer than the scan may have (the last batch
  // goes to whoever is free: the walk is over).
  void publish(std::vector<WalkFile> files, bool last) {
    bool wake_helper = false;
    bool wake_scan = false;
    {
      std::lock_guard lock(mu_);
      batches_.push_back(Batch{std::move(files), {}, false});
      wake_helper = helpers_waiting_ > 0;
      wake_scan = !wake_helper && scan_waiting_;
    }
    if (wake_helper) {
      work_cv_.notify_one();
    } else if (wake_scan) {
      done_cv_.notify_one();
    } else if (!last && helpers_.size() < max_helpers_) {
      try {
        helpers_.emplace_back([this] { help(); });
      } catch (const std::system_error&) {
        // Fewer helpers still finish the work.
      }
    }
  }

  // The next batch to decide, if one is waiting. Called under mu_.
  std::optional<std::size_t> claim_locked() {
    if (next_ >= batches_.size()) return std::nullopt;
    return next_++;
  }

  void decide_batch(std::size_t b) {
    Batch* batch;
    {
      std::lock_guard lock(mu_);
      batch = &batches_[b];  // stays where it is while batches are added
    }
    batch->outcomes.resize(batch->files.size());
    for (std::size_t i = 0; i < batch->files.size(); ++i) {
      // A paused scan finishes the file in hand and reads no further.
      while (paused_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      decide(batch->files[i], batch->outcomes[i]);
    }
    std::lock_guard lock(mu_);
    batch->done = true;
    if (scan_waiting_ && b == waited_) done_cv_.notify_one();
  }

  // A helper thread: decides batches until the walk is over and none is left.
  void help() {
    for (;;) {
      std::optional<std::size_t> b;
      {
        std::unique_lock lock(mu_);
        while (!(b = claim_locked()) && !walked_) {
          ++helpers_waiting_;
          work_cv_.wait(lock);
          --helpers_waiting_;
        }
      }
      if (!b) return;
      decide_batch(*b);
    }
  }

  // Waits until batch b is decided, deciding batches meanwhile; false when
  // the walk ended before it.
  bool await_batch(std::size_t b) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (walked_ && !total_known_) {
        total_known_ = true;
        total_ = walked_total_;
        results_.reserve(total_);
        result_texts_.reserve(total_);
      }
      if (b < batches_.size() && batches_[b].done) return true;
      if (b >= batches_.size() && walked_) return false;
      if (auto c = claim_locked()) {
        lock.unlock();
        decide_batch(*c);
        lock.lock();
        continue;
      }
      scan_waiting_ = true;
      waited_ = b;
      done_cv_.wait(lock);
      scan_waiting_ = false;
    }
  }

  // Adds the entries of a decided batch, then lets its memory go.
  void take_batch(std::size_t b) {
    Batch* batch;
    {
      std::lock_guard lock(mu_);
      batch = &batches_[b];
    }
    for (std::size_t i = 0; i < batch->outcomes.size(); ++i) take(std::move(batch->outcomes[i]), b * kBatch + i + 1);
    std::vector<WalkFile>().swap(batch->files);
    std::vector<Outcome>().swap(batch->outcomes);
  }

  void load_earlier() {
    std::vector<IndexEntry> list;
    {
      auto h = scope_store(app_, scope_);
      std::lock_guard lock(h->mu);
      list = load_vault_index(h->store, root_.id);
    }
    for (auto& e : list) {
      if (e.id.starts_with("pv1:") && e.fileIdHint) id_by_hint_.insert_or_assign(*e.fileIdHint, e.id);
      if (auto it = by_path_.find(e.relPath); it != by_path_.end()) {
        earlier_[it->second] = std::move(e);  // a later duplicate replaces the earlier one
        verbatim_ = false;
      } else {
        by_path_.emplace(e.relPath, earlier_.size());
        earlier_.push_back(std::move(e));
      }
    }
    // Every earlier entry's text, for the saves that keep it: a large index
    // is rendered on several threads, each its own stretch.
    earlier_texts_.resize(earlier_.size());
    auto render = [this](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) earlier_texts_[k] = render_index_entry(earlier_[k]);
    };
    constexpr std::size_t kRenderStretch = 2048;
    const std::size_t threads =
        std::min<std::size_t>(max_helpers_ + 1, (earlier_.size() + kRenderStretch - 1) / kRenderStretch);
    std::vector<std::thread> renderers;
    const std::size_t per = threads > 1 ? (earlier_.size() + threads - 1) / threads : earlier_.size();
    std::size_t from = per;
    for (; threads > 1 && from < earlier_.size(); from += per) {
      try {
        renderers.emplace_back(render, from, std::min(earlier_.size(), from + per));
      } catch (const std::system_error&) {
        break;
      }
    }
    render(0, std::min(per, earlier_.size()));
    render(from, earlier_.size());  // what no thread took
    for (auto& t : renderers) t.join();
    seen_.assign(earlier_.size(), false);
  }

  void add(IndexEntry e, std::string_view text) {
    if (auto it = by_path_.find(e.relPath); it != by_path_.end()) seen_[it->second] = true;
    results_.push_back(std::move(e));
    result_texts_.push_back(text);
  }

  // Adds the n-th candidate's entry, in walk order.
  void take(Outcome&& o, std::size_t n) {
    switch (o.what) {
      case Outcome::What::nothing:
        settled_at_ = std::max(settled_at_, o.settled_at);
        return;
      case Outcome::What::reuse:
        verbatim_ = verbatim_ && o.earlier == results_.size();
        add(earlier_[o.earlier], earlier_texts_[o.earlier]);
        break;
      case Outcome::What::made:
        verbatim_ = false;
        made_at_.push_back(results_.size());
        made_texts_.push_back(std::move(o.text));
        copies_.emplace_back(results_.size(), std::move(o.copy));
        add(std::move(o.entry), made_texts_.back());
        break;
    }
    after_add(n);
  }

  static void made(Outcome& out, IndexEntry e) {
    out.what = Outcome::What::made;
    out.text = render_index_entry(e);
    out.copy = e;
    out.entry = std::move(e);
  }

  // Decides what the file is and does what it needs. Reads nothing of the
  // scan but what stays fixed while files are decided.
  void decide(const WalkFile& file, Outcome& out) const {
    // A file the walk did not read the status of (a new one, by its name) is
    // pinned now, and the pin's status serves the decision and the hash. One
    // that went away or is no longer a regular file is left out, as the walk
    // would have left it.
    std::optional<PinnedFile> pinned;
    if (!file.status_read) {
      auto p = pin_walked_file(root_fd_, file.raw_rel);
      if (!p) return;
      pinned = std::move(*p);
    }
    const struct stat& st = pinned ? pinned->st : file.st;
    IndexEntry e;
    e.relPath = stored_rel_path(file.raw_rel);
    e.ext = ext_of_rel_path(e.relPath);
    e.sizeBytes = static_cast<std::uint64_t>(st.st_size);
    e.mtimeMs = caps::mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);

    // Linux file systems carry no dataless flag, so only the test switch
    // marks cloud placeholders here (read once per root). A placeholder is
    // never opened.
    if (const fs::path full = by_path_marks_ ? fs::path(root_.path) / file.raw_rel : fs::path();
        by_path_marks_ && caps::placeholder_state(full, 0)) {
      e.hydration = Hydration::placeholder;
      e.kind = assets::asset_kind_for_ext(e.ext, false);
      e.thumbState = ThumbState::cloudOnly;
      struct stat st {};
      if (::stat(full.c_str(), &st) == 0) {
        e.fileIdHint = file_identity(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
      }
      auto known = e.fileIdHint ? id_by_hint_.find(*e.fileIdHint) : id_by_hint_.end();
      e.id = known != id_by_hint_.end() ? known->second : placeholder_asset_id(e.relPath, e.sizeBytes);
      e.indexedAtMs = scan_time_;
      made(out, std::move(e));
      return;
    }

    auto prev_it = by_path_.find(e.relPath);
    const std::size_t prev_idx = prev_it == by_path_.end() ? SIZE_MAX : prev_it->second;
    const IndexEntry* prev = prev_idx == SIZE_MAX ? nullptr : &earlier_[prev_idx];

    // Possibly still being written: keep what was known, or wait for the next scan.
    if (scan_time_ - e.mtimeMs < kRecentMs) {
      if (prev != nullptr) {
        out.what = Outcome::What::reuse;
        out.earlier = prev_idx;
      } else if (e.mtimeMs <= scan_time_) {
        out.settled_at = e.mtimeMs + kRecentMs;
      }
      return;
    }

    // Unchanged. An entry made while the file was a cloud placeholder does
    // not count: its bytes are here now and get hashed.
    if (prev != nullptr && prev->sizeBytes == e.sizeBytes && prev->mtimeMs == e.mtimeMs &&
        prev->hydration != Hydration::placeholder) {
      if (!index_only_ && image_like(prev->kind) && prev->id.starts_with("blake3:") &&
          (prev->thumbState == ThumbState::pending || thumb_missing(*prev))) {
        IndexEntry again = *prev;
        if (auto f = open_walked_file(root_fd_, proc_fd_.get(), file.raw_rel); !f) {
          again.thumbState = ThumbState::failed;
          again.error = "thumb: " + f.error();
        } else {
          make_asset_thumb(again, fd_path(f->fd), pool_);
        }
        made(out, std::move(again));
      } else {
        out.what = Outcome::What::reuse;
        out.earlier = prev_idx;
      }
      return;
    }

    // New or changed.
    auto guess = guess_channel(e.relPath);
    e.kind = assets::asset_kind_for_ext(e.ext, guess.has_value());
    e.hydration = Hydration::hydrated;
    e.thumbState = ThumbState::pending;
    if (guess) {
      e.channelRole = std::move(guess->role);
      e.materialKey = std::move(guess->materialKey);
    }
    e.indexedAtMs = scan_time_;
    analyse(e, root_fd_, proc_fd_.get(), file.raw_rel, std::move(pinned), pool_, index_only_);
    made(out, std::move(e));
  }

  // A thumbnail the entry says is ready that is not in the pool (removed,
  // or made into another pool by an earlier version): made again.
  bool thumb_missing(const IndexEntry& e) const {
    if (e.thumbState != ThumbState::ready || !e.thumbRel) return false;
    struct stat st {};
    return ::lstat((pool_ / *e.thumbRel).c_str(), &st) != 0 && errno == ENOENT;
  }

  void after_add(std::size_t n) {
    auto now = Clock::now();
    // Progress names the number of candidates, known once the walk is over.
    if (total_known_ && now - last_progress_ >= std::chrono::milliseconds(100)) {
      last_progress_ = now;
      std::string label = "Scanning " + label_ + " — " + std::to_string(n) + "/" + std::to_string(total_);
      float fraction = static_cast<float>(n) / static_cast<float>(std::max<std::size_t>(total_, 1));
      emit_task_progress(app_, record(task_id_, std::move(label), fraction));
    }
    if (results_.size() - streamed_ >= kSaveEvery) stream();
    if (results_.size() % kSaveEvery == 0 ||
        std::chrono::duration_cast<std::chrono::seconds>(now - last_save_).count() >= 3) {
      last_save_ = now;
      (void)save(/*final=*/false);  // a failed save is made good by the next
    }
    release_written_texts();
    // The store's copies of the results saved so far went to it (or were not
    // needed: a whole write copies the list).
    while (!copies_.empty() && copies_.front().first < saved_) copies_.pop_front();
  }

  // Lets go of the texts made for results that both the streamed final
  // write and the saves have taken, so that the threads that made them reuse
  // the memory instead of growing their heaps a page at a time. A whole
  // write that needs one of them again renders it again (texts_for_whole).
  void release_written_texts() {
    const std::size_t taken = std::min(streamed_, saved_);
    while (!made_at_.empty() && made_at_.front() < taken) {
      result_texts_[made_at_.front()] = std::string_view();
      made_at_.pop_front();
      made_texts_.pop_front();
    }
  }

  // The reading thread's copy of result i, while one is held; `from` walks
  // forward through copies_ as i grows.
  using Copies = std::deque<std::pair<std::size_t, IndexEntry>>;
  IndexEntry* copy_of(std::size_t i, Copies::iterator& from) {
    while (from != copies_.end() && from->first < i) ++from;
    return from != copies_.end() && from->first == i ? &from->second : nullptr;
  }

  // Every result's text for a whole write, the released ones rendered again
  // into again.
  std::vector<std::string_view> texts_for_whole(std::deque<std::string>& again) const {
    std::vector<std::string_view> texts(result_texts_.begin(), result_texts_.end());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].data() == nullptr) texts[i] = again.emplace_back(render_index_entry(results_[i]));
    }
    return texts;
  }

  // Hands the texts added since the last call to the final write, which is
  // streamed while the scan runs: its list is the results in order. A
  // failure leaves the final save to write the list whole.
  void stream() {
    if (stream_failed_) return;
    if (!stream_) {
      auto opened = [&] {
        auto h = scope_store(app_, scope_);
        std::lock_guard lock(h->mu);
        return IndexWriter::open(h->store, root_.id);
      }();
      if (!opened) {
        stream_failed_ = true;
        return;
      }
      stream_.emplace(std::move(*opened));
    }
    auto w = stream_->append(std::span<const std::string_view>(result_texts_).subspan(streamed_));
    streamed_ = results_.size();
    if (!w) {
      stream_.reset();
      stream_failed_ = true;
    }
  }

  // Periodic saves keep every earlier entry not rescanned yet; the final one
  // writes exactly what this scan found. The first periodic save that
  // changes anything writes the index whole; each later one adds only the
  // entries found since, in place of their earlier entries (or after them),
  // so that a save costs what it adds.
  std::expected<void, StoreError> save(bool final) {
    if (!final && verbatim_) {
      // So far every file matched its entry, in the same place: the list
      // to save is the index as it stands. Writing it again changes nothing.
      bump_vault_revision(app_);
      return {};
    }
    std::expected<void, StoreError> w;
    if (!final && interim_) {
      std::vector<IndexAddition> added;
      added.reserve(results_.size() - saved_);
      auto copy = copies_.begin();
      for (std::size_t i = saved_; i < results_.size(); ++i) {
        std::size_t position = SIZE_MAX;
        if (auto it = by_path_.find(results_[i].relPath); it != by_path_.end()) position = cache_pos_[it->second];
        added.push_back(IndexAddition{position, results_[i], result_texts_[i], copy_of(i, copy)});
      }
      {
        auto h = scope_store(app_, scope_);
        std::lock_guard lock(h->mu);
        // Once the walk has counted the candidates, the cached list gets room
        // for all of them at once.
        w = append_vault_index(h->store, root_.id, added, total_known_ ? std::max(total_, earlier_.size()) : 0);
      }
      saved_ = results_.size();
      if (!w) interim_ = false;  // the next save writes the whole list again
      bump_vault_revision(app_);
      return w;
    }
    if (final) {
      stream();
      if (stream_) {
        auto h = scope_store(app_, scope_);
        std::lock_guard lock(h->mu);
        w = commit_vault_index(h->store, root_.id, std::move(*stream_), std::move(results_), &retired_, &replaced_);
        stream_.reset();
        bump_vault_revision(app_);
        return w;
      }
    }
    std::deque<std::string> again;
    std::vector<std::string_view> texts = texts_for_whole(again);
    // The final list is the results themselves, which are not needed after it.
    std::vector<IndexEntry> list;
    if (final) {
      list = std::move(results_);
    } else {
      // The store's copies made on the reading threads go in as they are.
      list.reserve(results_.size());
      auto copy = copies_.begin();
      for (std::size_t i = 0; i < results_.size(); ++i) {
        if (IndexEntry* c = copy_of(i, copy)) {
          list.push_back(std::move(*c));
        } else {
          list.push_back(results_[i]);
        }
      }
      copies_.clear();
    }
    if (!final) {
      // Where each earlier entry not rescanned yet stands in the saved list,
      // for the later saves that replace it.
      cache_pos_.assign(earlier_.size(), SIZE_MAX);
      for (std::size_t k = 0; k < earlier_.size(); ++k) {
        if (seen_[k]) continue;
        cache_pos_[k] = list.size();
        list.push_back(earlier_[k]);
        texts.push_back(earlier_texts_[k]);
      }
    }
    {
      auto h = scope_store(app_, scope_);
      std::lock_guard lock(h->mu);
      w = save_vault_index(h->store, root_.id, std::move(list), texts);
    }
    if (!final && w) {
      interim_ = true;
      saved_ = results_.size();
    }
    bump_vault_revision(app_);
    return w;
  }

  App& app_;
  std::string scope_;
  VaultRoot root_;
  bool index_only_;
  fs::path pool_;
  const std::string& task_id_;
  std::shared_ptr<std::atomic<bool>> paused_;

  std::string label_;
  int root_fd_ = -1;
  bool by_path_marks_ = false;  // TOVEL_VAULT_FAKE_PLACEHOLDER marks placeholders by path
  UniqueFd proc_fd_;
  std::size_t total_ = 0;
  std::int64_t scan_time_ = 0;
  std::int64_t settled_at_ = 0;
  Clock::time_point last_save_;
  Clock::time_point last_progress_;

  // The candidates in batches, in walk order. Under mu_: batches_ as it
  // grows (a deque: a batch stays where it is), the next batch to decide,
  // each batch's done flag, who waits, and the walk's end. The walker alone
  // starts helpers.
  std::deque<Batch> batches_;
  std::vector<std::thread> helpers_;
  std::size_t max_helpers_ = 0;
  std::mutex mu_;
  std::condition_variable done_cv_;  // the scan's thread waits for the batch it adds next
  std::condition_variable work_cv_;  // helpers wait for batches
  std::size_t next_ = 0;
  bool scan_waiting_ = false;
  std::size_t waited_ = 0;
  int helpers_waiting_ = 0;
  bool walked_ = false;
  std::size_t walked_total_ = 0;
  bool listed_ = false;
  bool total_known_ = false;  // the scan's thread's: total_ is the walk's count

  std::vector<IndexEntry> earlier_;  // the root's index at the start, one entry per path
  std::vector<std::string> earlier_texts_;
  std::vector<bool> seen_;  // earlier entries that this scan has rescanned
  // True while the results are the earlier entries themselves, in order.
  bool verbatim_ = true;
  std::unordered_map<std::string, std::size_t> by_path_;
  std::unordered_map<std::string, std::string> id_by_hint_;
  std::vector<IndexEntry> results_;
  // Each result's text: an earlier entry's, or one of made_texts_ (a deque,
  // so that a text never moves once it is there); empty once released.
  std::vector<std::string_view> result_texts_;
  std::deque<std::string> made_texts_;
  std::deque<std::size_t> made_at_;  // the result each of made_texts_ belongs to
  // Copies of made results for the store's cached list, by result, until a
  // save hands them over.
  Copies copies_;
  // After the first periodic write: results_[0, saved_) are on disk, and
  // cache_pos_ gives each earlier entry's place in the saved list.
  bool interim_ = false;
  std::size_t saved_ = 0;
  std::vector<std::size_t> cache_pos_;
  // The final write as it is streamed: results_[0, streamed_) are in it.
  std::optional<IndexWriter> stream_;
  bool stream_failed_ = false;
  std::size_t streamed_ = 0;
  // Journals the final write made stale, moved aside, for removal once the
  // scan has ended; the cached list it replaced, to free then.
  std::vector<fs::path> retired_;
  std::vector<IndexEntry> replaced_;

 public:
  std::vector<fs::path> take_retired() { return std::move(retired_); }
  std::vector<IndexEntry> take_replaced() { return std::move(replaced_); }
};

void run_vault_scan(App& app, std::string scope, std::optional<std::string> root_id, bool index_only,
                    std::string task_id, std::shared_ptr<std::atomic<bool>> paused, std::shared_ptr<ScanState> st,
                    std::shared_ptr<ScanRegistry> registry) {
  std::vector<VaultRoot> roots;
  std::optional<VaultRoot> lib;
  {
    auto h = scope_store(app, scope);
    std::lock_guard lock(h->mu);
    for (const auto& r : h->store.roots) {
      if (!root_id || r.id == *root_id) roots.push_back(r);
    }
    if (const VaultRoot* l = find_library_root(h->store.roots)) lib = *l;
  }
  // Thumbnails go where every record's thumbPath points: the library's
  // pool whenever the scope has a library root, whichever roots this scan
  // covers (a watcher's scan of one content root, an import).
  fs::path pool = lib ? library_thumbs_dir(lib->path) : artistvault_dir() / "thumbs-local";

  std::optional<std::string> failure;
  // Thumbnails go into the shared library folder: never through a link.
  if (lib) {
    if (auto real = check_library_folders(lib->path, LibraryUse::Read); !real) {
      failure = real.error();
      roots.clear();
    }
  }
  std::vector<fs::path> retired;
  std::vector<std::vector<IndexEntry>> replaced;
  for (const auto& root : roots) {
    RootScan pass(app, scope, root, index_only, pool, task_id, paused);
    auto err = pass.run();
    for (auto& p : pass.take_retired()) retired.push_back(std::move(p));
    replaced.push_back(pass.take_replaced());
    if (err && !failure) failure = std::move(err);
    // Files left out while being written get a look once they are old enough.
    if (pass.settled_at() > 0) registry->rescan_later(app, scope, root.id, pass.settled_at() + 200);
  }

  // A scan always ends with "Scan complete"; when a root's final index write
  // failed the index on disk is stale, and the end says so.
  TaskProgress done = record(task_id, "Scan complete", 1.0f, failure ? TaskState::Failed : TaskState::Done);
  done.error = failure;
  st->lastScanMs.store(static_cast<std::int64_t>(now_ms()));
  {
    std::lock_guard lock(st->active_mu);
    st->active.reset();
  }
  bump_vault_revision(app);
  emit_task_progress(app, done);
  for (const auto& p : retired) (void)::unlink(p.c_str());
  replaced.clear();
  std::set<std::string> queued;
  {
    std::lock_guard lock(st->queued_mu);
    queued.swap(st->queued);
  }
  // Every queued request, whatever its root, becomes one scan of all roots.
  if (!queued.empty()) (void)start_scan_in(app, *registry, scope, std::nullopt, false);
  registry->thread_ended();
}

}  // namespace

void make_asset_thumb(IndexEntry& entry, const fs::path& file, const fs::path& pool) {
  constexpr std::string_view kPrefix = "blake3:";
  if (!entry.id.starts_with(kPrefix)) return;
  auto thumb = assets::make_thumb(file, entry.ext, std::string_view(entry.id).substr(kPrefix.size()), kThumbEdge, pool);
  if (thumb) {
    entry.thumbRel = thumb->rel;
    entry.thumbState = ThumbState::ready;
  } else {
    entry.thumbState = ThumbState::failed;
    entry.error = "thumb: " + thumb.error();
  }
}

std::expected<TaskProgress, ApiError> start_vault_scan(App& app, std::string_view scope,
                                                       const std::optional<std::string>& root_id, bool index_only) {
  return start_scan_in(app, *scan_registry(app), scope, root_id, index_only);
}

std::expected<TaskProgress, ApiError> start_scan_in(App& app, ScanRegistry& reg, std::string_view scope,
                                                    const std::optional<std::string>& root_id, bool index_only) {
  auto registry = reg.weak_from_this().lock();
  if (!registry) return std::unexpected(internal_error("the vault is shutting down"));
  auto st = registry->state(scope);
  ActiveScan scan;
  {
    std::lock_guard lock(st->active_mu);
    if (st->active) {
      return std::unexpected(
          ApiError{ApiErrorCode::Busy, "a scan is already running (pause/resume it instead)", true});
    }
    scan = ActiveScan{new_uuid(), std::make_shared<std::atomic<bool>>(false)};
    st->active = scan;
  }
  TaskProgress initial = record(scan.taskId, kScanning);
  emit_task_progress(app, initial);
  registry->thread_started();
  try {
    std::thread(run_vault_scan, std::ref(app), std::string(scope), root_id, index_only, scan.taskId, scan.paused, st,
                registry)
        .detach();
  } catch (const std::system_error& e) {
    registry->thread_ended();
    {
      std::lock_guard lock(st->active_mu);
      st->active.reset();
    }
    return std::unexpected(internal_error(std::string("scan thread: ") + e.what()));
  }
  return initial;
}

std::expected<TaskProgress, ApiError> queue_rescan(App& app, std::string_view scope,
                                                   const std::optional<std::string>& root_id, bool index_only) {
  return queue_rescan_in(app, *scan_registry(app), scope, root_id, index_only);
}

std::expected<TaskProgress, ApiError> queue_rescan_in(App& app, ScanRegistry& registry, std::string_view scope,
                                                      const std::optional<std::string>& root_id, bool index_only) {
  auto st = registry.state(scope);
  const std::string key = root_id.value_or("*");
  auto queue_behind = [&](std::string running) {
    {
      std::lock_guard lock(st->queued_mu);
      st->queued.insert(key);
    }
    return record(std::move(running), "Scan queued");
  };
  std::optional<std::string> running;
  {
    std::lock_guard lock(st->active_mu);
    if (st->active) running = st->active->taskId;
  }
  if (running) return queue_behind(*running);
  auto started = start_scan_in(app, registry, scope, root_id, index_only);
  if (!started && started.error().code == ApiErrorCode::Busy) {
    std::string now_running;
    {
      std::lock_guard lock(st->active_mu);
      if (st->active) now_running = st->active->taskId;
    }
    return queue_behind(std::move(now_running));
  }
  return started;
}

std::expected<TaskProgress, ApiError> scan_control(App& app, std::string_view plugin_id,
                                                   const std::optional<std::string>& root_id,
                                                   const std::optional<std::string>& mode,
                                                   const std::optional<std::string>& action) {
  auto scope = check_vault_access(app, plugin_id);
  if (!scope) return std::unexpected(scope.error());
  const std::string act = action.value_or("start");
  if (act == "pause" || act == "resume") {
    auto st = scan_state(app, *scope);
    std::lock_guard lock(st->active_mu);
    if (!st->active) return std::unexpected(ApiError{ApiErrorCode::InvalidState, "no scan is running", std::nullopt});
    st->active->paused->store(act == "pause");
    return record(st->active->taskId, act == "pause" ? "Scan paused" : kScanning);
  }
  return queue_rescan(app, *scope, root_id, mode && *mode == "indexOnly");
}

}  // namespace tovel::vault
