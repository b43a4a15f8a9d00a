/*
 * Keeps the document index in step with the watched folders. The watcher's callback turns reported
 * paths into folder ids in the inbox and wakes the task, which waits out the settle time, takes
 * the ids as one batch and reconciles each folder that is still stored. A reconcile notes the
 * stored documents, walks the folder without the knowledge lock, removes what is gone and imports
 * what is new or newer. The knowledge lock and the inbox's locks are taken one after another, not
 * nested, and new code should keep it so.
 */
#include "knowledge_watch.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>

#include <unordered_map>
#include <unordered_set>

#include "knowledge_import.h"
#include "knowledge_state.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"

namespace tovel {

namespace fs = std::filesystem;

namespace {

// Identifies a folder by device and inode, so two paths that reach it through links compare equal.
// The device is needed because inode numbers are unique only within one file system.
struct DevIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const DevIno&) const = default;
};
struct DevInoHash {
  std::size_t operator()(const DevIno& k) const { return std::hash<std::uint64_t>{}(k.dev * 1000003ull ^ k.ino); }
};

bool skipped_folder_name(std::string_view name) {
  return name == "node_modules" || name.ends_with(".app") || name.ends_with(".framework");
}

void walk_into(const fs::path& dir, FolderWalk& out, std::unordered_set<DevIno, DevInoHash>& seen) {
  DIR* h = ::opendir(dir.c_str());
  if (h == nullptr) {
    out.unlisted.push_back(replace_invalid_utf8(dir.string()));
    return;
  }
  // The names are all read and the handle closed before any recursion, so a deep tree does not
  // hold one open directory per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(h)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(h);
  for (const auto& name : names) {
    if (name.starts_with('.')) continue;
    fs::path full = dir / name;
    struct stat st;  // links followed
    if (::stat(full.c_str(), &st) != 0) {
      // Gone (or a dangling or looping link) is skipped; an entry that is
      // there but cannot be looked at hides what it holds.
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) out.unlisted.push_back(replace_invalid_utf8(full.string()));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      // The skip tests come before the folder enters seen, so passing over it under a skipped name
      // does not stop it from being walked through a link with another name.
      if (fs::is_regular_file(full / "CACHEDIR.TAG", ec)) continue;
      if (skipped_folder_name(name)) continue;
      // A folder reached twice (a link to a parent or to a sibling) is
      // walked once, so link loops end.
      if (!seen.insert(DevIno{st.st_dev, st.st_ino}).second) continue;
      walk_into(full, out, seen);
    } else if (is_supported_knowledge_file(full)) {
      // The target's time, the one import stores, so a linked file is
      // compared with what was stored for it.
      out.files.push_back(WalkedFile{full, replace_invalid_utf8(full.string()),
                                     UtcDateTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                                 static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}});
    }
  }
}

bool lies_under(std::string_view path, std::string_view dir) {
  // The slash keeps siblings apart: with dir /a/b, the path /a/b/c.txt lies under it, but /a/bc
  // and /a/b itself do not.
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

std::int64_t whole_seconds_between(const UtcDateTime& later, const UtcDateTime& earlier) {
  // The nanoseconds are made signed before the subtraction, and 128 bits keep the product from
  // overflowing. For 12.1 s and 10.3 s this is 2000000000 - 200000000 = 1800000000 ns, which gives
  // 1.
  __int128 ns = (static_cast<__int128>(later.secs) - earlier.secs) * 1000000000 +
                (static_cast<std::int64_t>(later.nanos) - static_cast<std::int64_t>(earlier.nanos));
  return static_cast<std::int64_t>(ns / 1000000000);  // towards zero
}

void on_knowledge_fs_event(WatchInbox& inbox, AppCore& core, const watch::WatchResult& result) {
  if (!result) return;
  std::vector<std::pair<std::string, std::string>> folders;  // id, canonical path text
  {
    std::lock_guard lock(core.knowledge_mu);
    for (const auto& f : core.knowledge.folders) folders.emplace_back(f.id, f.path);
  }
  // Links are resolved outside the lock because this touches the disk. A folder that cannot be
  // resolved keeps its stored text for the comparison.
  for (auto& [id, path] : folders) {
    std::error_code ec;
    fs::path canon = fs::canonical(path, ec);
    if (!ec) path = canon.string();
  }
  {
    std::lock_guard lock(inbox.pending_mu);
    for (const auto& p : *result) {
      // As text, byte by byte: /a/b also takes what happens under /a/bc.
      for (const auto& [id, path] : folders) {
        if (p.starts_with(path)) inbox.pending.insert(id);
      }
    }
  }
  // Comes after the ids are in pending, so the woken task finds them. When no folder matched, the
  // task just takes an empty set and waits again.
  inbox.wake();
}

void knowledge_watch_task(App* app, std::shared_ptr<WatchInbox> inbox, std::chrono::milliseconds settle) {
  pthread_setname_np(pthread_self(), "knowledge-watch");
  while (inbox->wait_for_wake()) {
    // Changes that arrive while this sleeps join the same batch, since the ids are taken only
    // afterwards. They do not prolong the sleep, and the permit they leave causes one more round,
    // which may find nothing.
    if (!inbox->settle(settle)) return;
    std::set<std::string> ids;
    {
      std::lock_guard lock(inbox->pending_mu);
      // Swapping empties the shared set at once, so the callback is not held up by the reconciles.
      // Ids reported meanwhile wait for the next round.
      ids.swap(inbox->pending);
    }
    for (const auto& id : ids) {
      // Looked up afresh by id, because the folder may have been removed since the event. The copy
      // lets the lock go before the reconcile, which takes it itself.
      std::optional<WatchedFolder> folder;
      {
        std::lock_guard lock(app->core().knowledge_mu);
        for (const auto& f : app->core().knowledge.folders) {
          if (f.id == id) {
            folder = f;
            break;
          }
        }
      }
      if (folder) reconcile_knowledge_folder(*app, *folder);
      if (inbox->stopped()) return;
    }
  }
}

}  // namespace

void WatchInbox::wake() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a waiter cannot test the old value and then sleep through the
    // notification.
    permit_ = true;
  }
  cv_.notify_all();
}

bool WatchInbox::wait_for_wake() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return permit_ || stopping_; });
  permit_ = false;
  return !stopping_;
}

bool WatchInbox::settle(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  // wait_for returns the last value of the predicate: false after the full delay, true on a stop,
  // hence the negation. A wake notifies cv_ too, but leaves the predicate false, so the sleep goes
  // on.
  return !cv_.wait_for(lock, delay, [&] { return stopping_; });
}

void WatchInbox::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

bool WatchInbox::stopped() {
  std::lock_guard lock(mu_);
  return stopping_;
}

WatcherState::~WatcherState() {
  // The stop must precede the join, or the task could stay in wait_for_wake for good. The joinable
  // test covers a state whose task was never started.
  inbox->stop();
  if (task.joinable()) task.join();
  std::lock_guard lock(watcher_mu);
  watcher.reset();
}

std::shared_ptr<WatcherState> new_watcher_state() { return std::make_shared<WatcherState>(); }

FolderWalk walk_knowledge_folder(const fs::path& folder) {
  FolderWalk out;
  std::unordered_set<DevIno, DevInoHash> seen;
  struct stat st;
  // The root counts as seen from the start, so a link inside it that leads back is not walked
  // again.
  if (::stat(folder.c_str(), &st) == 0) seen.insert(DevIno{st.st_dev, st.st_ino});
  walk_into(folder, out, seen);
  return out;
}

void reconcile_knowledge_folder(App& app, const WatchedFolder& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder.path, ec)) return;  // an unmounted drive loses nothing
  struct Noted {
    std::string id;
    std::string source_path;
    std::optional<UtcDateTime> modified;
  };
  // A copy, so the walk and the imports run without the lock. A document without a source path
  // gets an empty one, which matches no file on disk.
  std::vector<Noted> noted;
  {
    std::lock_guard lock(app.core().knowledge_mu);
    for (const auto& d : app.core().knowledge.docs) {
      if (d.folderID == folder.id) noted.push_back({d.id, d.sourcePath.value_or(""), d.sourceModified});
    }
  }
  FolderWalk walk = walk_knowledge_folder(folder.path);
  bool changed = false;
  // One pass writes the index at its end (and now and then on the way), not
  // after every file.
  KnowledgeWriteBatch batch(app);

  std::unordered_set<std::string> on_disk;
  for (const auto& f : walk.files) on_disk.insert(f.text);
  for (const auto& n : noted) {
    if (on_disk.contains(n.source_path)) continue;
    bool unknown = false;
    // What lies below an unlisted folder may still exist, so its documents stay: with /d/sub
    // unlisted, the document of /d/sub/a.txt is kept.
    for (const auto& u : walk.unlisted) unknown = unknown || lies_under(n.source_path, u);
    if (unknown) continue;
    // Taken anew for each document, so other users of the store can get in between removals.
    std::lock_guard lock(app.core().knowledge_mu);
    auto r = remove_document(app.core().knowledge, n.id, IndexWrite::Later);
    changed = changed || (r && *r);
    batch.changed(app.core().knowledge);
  }

  std::unordered_map<std::string, const Noted*> by_path;
  for (const auto& n : noted) by_path.emplace(n.source_path, &n);
  for (const auto& f : walk.files) {
    auto it = by_path.find(f.text);
    if (it != by_path.end()) {
      // Without a stored time there is nothing to compare, and the document stays as it is.
      // Otherwise the file must be at least two whole seconds newer: 1.9 s is cut to 1 and
      // skipped, 2.0 s is imported again, and an older file is skipped as well.
      if (!it->second->modified) continue;
      if (whole_seconds_between(f.modified, *it->second->modified) < 2) continue;
      {
        std::lock_guard lock(app.core().knowledge_mu);
        auto r = remove_document(app.core().knowledge, it->second->id, IndexWrite::Later);
        changed = changed || (r && *r);
      }
    }
    auto imported = import_knowledge_file(app, f.path, folder.id, false, IndexWrite::Later);
    if (!imported) {
      log_warn("knowledge", "knowledge reconcile: " + f.text + " failed: " + imported.error().message);
    } else {
      changed = true;
    }
    // Reached after a failed import too, because the removal above may still be waiting for its
    // write.
    std::lock_guard lock(app.core().knowledge_mu);
    batch.changed(app.core().knowledge);
  }
  if (auto w = batch.finish(); !w) {
    log_warn("knowledge", "knowledge reconcile: " + folder.path + " failed: " + to_text(w.error()));
  }
  // Raised once for the whole pass, and even when the last write failed, because the documents in
  // memory have changed all the same.
  if (changed) bump_knowledge_revision(app);
}

void watch_knowledge_folder(App& app, const WatchedFolder& folder) {
  auto state = app.get<WatcherState>();
  if (!state) return;
  std::lock_guard lock(state->watcher_mu);
  if (!state->watcher || state->watched_ids.contains(folder.id)) return;
  // The id is recorded only when the watch took hold, so a later call can try a failed folder
  // again.
  if (state->watcher->watch(folder.path)) state->watched_ids.insert(folder.id);
}

void unwatch_knowledge_folder(App& app, const WatchedFolder& folder) {
  auto state = app.get<WatcherState>();
  if (!state) return;
  std::lock_guard lock(state->watcher_mu);
  if (!state->watcher || state->watched_ids.erase(folder.id) == 0) return;
  (void)state->watcher->unwatch(folder.path);
}

void start_knowledge_watch(App& app) {
  auto state = app.get<WatcherState>();
  std::vector<WatchedFolder> folders;
  {
    std::lock_guard lock(app.core().knowledge_mu);
    folders = app.core().knowledge.folders;
  }
  if (state) {
    // The callback shares ownership of the inbox and the core, not of the state: the state owns
    // the watcher, and a callback holding the state could keep both alive for good.
    std::shared_ptr<WatchInbox> inbox = state->inbox;
    std::shared_ptr<AppCore> core = app.state().core;
    auto made = watch::make_folder_watcher(
        [inbox, core](const watch::WatchResult& r) { on_knowledge_fs_event(*inbox, *core, r); });
    if (!made) {
      log_warn("knowledge", "knowledge watcher unavailable: " + made.error());
    } else {
      std::set<std::string> watched;
      for (const auto& f : folders) {
        if ((*made)->watch(f.path)) watched.insert(f.id);
      }
      {
        std::lock_guard lock(state->watcher_mu);
        state->watcher = std::move(*made);
        state->watched_ids = std::move(watched);
      }
      // Assigning to a std::thread that is still joinable ends the process, so a task already
      // started is kept. It holds a plain pointer to the app, which must outlive it.
      if (!state->task.joinable()) {
        App* a = &app;
        state->task = std::thread([a, inbox, settle = state->settle] { knowledge_watch_task(a, inbox, settle); });
      }
    }
  }
  // What these sources published is rebuilt by their chips; drop it.
  std::vector<std::string> stale;
  // This part runs even when no watcher could be made. The keys are copies and the lock is free
  // again, so the removal below can take it.
  for (auto& k : list_source_keys(app)) {
    if (k == "todos:all" || k.starts_with("meeting:")) stale.push_back(std::move(k));
  }
  if (!stale.empty()) {
    (void)remove_sources_by_keys(app, stale);  // one write for all of them
    bump_knowledge_revision(app);
  }
}

}  // namespace tovel
