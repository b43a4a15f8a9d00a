#include "vault_watchers.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "scan_state.h"
#include "scanner.h"
#include "sync_state.h"
#include "tovel/stores/vault_manifest.h"
#include "tovel/watch/folder_watcher.h"
#include "vault_library.h"

namespace tovel::vault {

namespace fs = std::filesystem;

// A folder watcher with a listener thread that acts once events have been
// quiet for the quiet period. Dropping it stops the watcher, then the
// listener, discarding what was gathered but not yet acted upon.
class QuietWatch {
 public:
  using Act = std::function<void(std::set<std::string>)>;
  // The keys a changed path counts for (none: the change is not followed).
  using Route = std::function<std::vector<std::string>(const std::string& path)>;

  QuietWatch(Route route, Act act) : route_(std::move(route)), act_(std::move(act)) {
    listener_ = std::thread([this] { listen(); });
  }
  ~QuietWatch() {
    watcher_.reset();  // no callback after this
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    listener_.join();
  }

  // Watches each folder; false when none could be watched.
  bool start(const std::vector<fs::path>& folders) {
    auto made = watch::make_folder_watcher([this](const watch::WatchResult& r) {
      if (!r) return;  // watch errors change nothing
      std::lock_guard lock(mu_);
      for (const auto& p : *r) {
        for (auto& key : route_(p)) pending_.push_back(std::move(key));
      }
      cv_.notify_all();
    });
    if (!made) return false;
    bool any = false;
    for (const auto& f : folders) any = (*made)->watch(f).has_value() || any;
    watcher_ = std::move(*made);
    return any;
  }

 private:
  void listen() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return closed_ || !pending_.empty(); });
      if (closed_) return;
      std::set<std::string> keys;
      // Gather until nothing new arrived for the quiet period.
      for (;;) {
        while (!pending_.empty()) {
          keys.insert(std::move(pending_.front()));
          pending_.pop_front();
        }
        bool more = cv_.wait_for(lock, kQuietPeriod, [this] { return closed_ || !pending_.empty(); });
        if (closed_) return;
        if (!more) break;
      }
      lock.unlock();
      act_(std::move(keys));
      lock.lock();
    }
  }

  Route route_;
  Act act_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  bool closed_ = false;
  std::unique_ptr<watch::FolderWatcher> watcher_;
  std::thread listener_;
};

namespace {

fs::path canonical_or_same(const std::string& p) {
  std::error_code ec;
  fs::path c = fs::canonical(fs::path(p), ec);
  return ec ? fs::path(p) : c;
}

// Whether `path` lies at or below `root` (both canonical text).
bool under(const std::string& path, const std::string& root) {
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root.ends_with('/');
}

}  // namespace

void spawn_scan_watcher(App& app, std::string_view scope_view) {
  auto registry = scan_registry(app);
  if (!registry) return;
  const std::string scope(scope_view);
  std::vector<VaultRoot> roots;
  {
    auto h = scope_store(app, scope);
    std::lock_guard lock(h->mu);
    roots = h->store.roots;
  }
  auto st = registry->state(scope);
  std::lock_guard lock(st->watchers_mu);
  st->watch.reset();  // the previous watchers and their listener stop first
  if (roots.empty()) return;

  // Canonical root folder and its id.
  auto table = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  std::vector<fs::path> folders;
  for (const auto& r : roots) {
    fs::path c = canonical_or_same(r.path);
    table->emplace_back(c.string(), r.id);
    folders.push_back(c);
  }

  ScanRegistry* reg = registry.get();
  // Every root a change lies under hears it: with roots nested in one
  // another, the outer root's index holds the inner root's files too.
  auto route = [table](const std::string& path) {
    std::vector<std::string> ids;
    for (const auto& [root, id] : *table) {
      if (!under(path, root)) continue;
      // The library folder is never indexed; the sync worker follows its
      // state folder. Its thumbnails and documents need no rescan.
      std::string rest = path.substr(root.size());
      if (rest.starts_with("/.artistvault/") || rest == "/.artistvault") continue;
      ids.push_back(id);
    }
    return ids;
  };
  ScanState* sp = st.get();  // owns the watch, so outlives it
  auto act = [&app, reg, scope, sp](std::set<std::string> ids) {
    ScanState* st = sp;
    bool running;
    {
      std::lock_guard a(st->active_mu);
      running = st->active.has_value();
    }
    if (running) {
      std::lock_guard q(st->queued_mu);
      st->queued.insert(ids.begin(), ids.end());
      return;
    }
    for (const auto& id : ids) {
      auto started = start_scan_in(app, *reg, scope, id, false);
      if (!started && started.error().code == ApiErrorCode::Busy) {
        std::lock_guard q(st->queued_mu);
        st->queued.insert(id);
      }
    }
  };
  auto w = std::make_shared<QuietWatch>(route, act);
  if (w->start(folders)) st->watch = std::move(w);
}

void spawn_sync_worker(App& app, std::string_view scope_view) {
  auto registry = app.get<SyncRegistry>();
  if (!registry) return;  // hosts without the vault's services follow nothing
  const std::string scope(scope_view);
  auto st = registry->state(scope);
  std::optional<fs::path> state_dir;
  {
    auto h = scope_store(app, scope);
    std::lock_guard lock(h->mu);
    if (const VaultRoot* lib = find_library_root(h->store.roots)) state_dir = library_state_dir(lib->path);
  }
  {
    std::lock_guard lock(st->watch_mu);
    if (!state_dir) {
      st->watch.reset();
    } else {
      (void)ensure_dir(*state_dir);
      SyncState* s = st.get();
      auto w = std::make_shared<QuietWatch>([](const std::string&) { return std::vector<std::string>{"*"}; },
                                            [&app, scope, s](std::set<std::string>) { sync_with(app, scope, *s); });
      if (w->start({canonical_or_same(state_dir->string())})) st->watch = std::move(w);
    }
  }
  registry->start_timer(app, scope);
}

}  // namespace tovel::vault
