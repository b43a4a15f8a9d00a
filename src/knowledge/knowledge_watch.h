#pragma once
// Watched folders: the watch started with the knowledge modules, the task
// that gathers changes and lets them settle before it looks, the folder walk
// and the reconcile of one folder with the index.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "tovel/watch/folder_watcher.h"

namespace tovel {

// What the watcher's callback hands the task: the ids of folders with
// changes, and the wake-up. Shared with the callback, which may outlive the
// state by one report.
struct WatchInbox {
  // A wake given while nobody waits is held as one permit.
  void wake();
  // Waits for a wake-up; false once stopping.
  bool wait_for_wake();
  // Sleeps, woken early only by stopping; false once stopping.
  bool settle(std::chrono::milliseconds delay);
  void stop();
  bool stopped();

  std::mutex pending_mu;
  std::set<std::string> pending;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
  bool stopping_ = false;
};

struct WatcherState {
  WatcherState() = default;
  // Stops the task (after the reconcile it is in) and drops the watcher.
  ~WatcherState();

  std::shared_ptr<WatchInbox> inbox = std::make_shared<WatchInbox>();
  std::mutex watcher_mu;
  std::unique_ptr<watch::FolderWatcher> watcher;
  // The stored folders the watcher watches, by id (under watcher_mu).
  std::set<std::string> watched_ids;
  // How long changes settle before the task looks; shorter in tests.
  std::chrono::milliseconds settle{1500};
  std::thread task;
};

std::shared_ptr<WatcherState> new_watcher_state();

// Applying the module set: with the module `graph`, once per process, watch
// every stored folder, start the task, then drop what the "todos:all" and
// "meeting:" sources left behind.
void start_knowledge_watch(App& app);

struct WalkedFile {
  std::filesystem::path path;
  std::string text;  // the path as text
  UtcDateTime modified;
};
struct FolderWalk {
  std::vector<WalkedFile> files;
  // Folders that exist but could not be listed, and entries that exist but
  // could not be looked at, as text: what lies below them is unknown, not
  // gone.
  std::vector<std::string> unlisted;
};
// Depth first, in listing order; hidden entries, "node_modules", "*.app",
// "*.framework" and folders holding "CACHEDIR.TAG" are passed over; linked
// folders are followed, each folder at most once.
FolderWalk walk_knowledge_folder(const std::filesystem::path& folder);

// Brings the index in line with the folder: new files imported, changed ones
// replaced, gone ones dropped. Failures are logged.
void reconcile_knowledge_folder(App& app, const WatchedFolder& folder);

// Adds or takes back the watch of a stored folder on the running watcher, if
// any; a folder is watched at most once.
void watch_knowledge_folder(App& app, const WatchedFolder& folder);
void unwatch_knowledge_folder(App& app, const WatchedFolder& folder);

}  // namespace tovel
