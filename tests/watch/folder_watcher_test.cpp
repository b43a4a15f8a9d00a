// The recursive watcher on a real file system.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "tovel/watch/folder_watcher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovel::watch::WatchResult;

namespace {

// Exercises the recursive watcher with real files in a temporary folder. The watcher's callback
// passes its reports to a collector, and the test thread waits there for an expected path. To show
// that something is not reported, most tests make the unwanted change first and a watched change
// second, wait for the second, and then look through everything collected.
class Collector {
 public:
  void operator()(const WatchResult& r) {
    // The callback may run on another thread than the waiting test, so the lock guards both the
    // list and the wake-up. A failed result adds no path.
    std::unique_lock lock(mu_);
    if (r) {
      paths_.insert(paths_.end(), r->begin(), r->end());
      ++reports_;
    }
    cv_.notify_all();
  }
  // Waits (generously) until a report holds the path.
  bool saw(const std::string& path, std::chrono::milliseconds within = 10s) {
    std::unique_lock lock(mu_);
    // Compares whole path texts. Paths that came before the call count too, so an old report can
    // satisfy a new wait until clear() is called.
    return cv_.wait_for(lock, within, [&] { return std::find(paths_.begin(), paths_.end(), path) != paths_.end(); });
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    paths_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
  int reports_ = 0;
};

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// The directory iterator's own descriptor is counted as well, but equally in each call, so counts
// can be compared with one another.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

class FolderWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-watch-XXXXXX";
    // Reported paths are canonical and are compared as text, so the expected ones must be free of
    // links too. mkdtemp writes the final name into the array, which therefore has to be writable.
    dir_ = fs::canonical(mkdtemp(tmpl));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST_F(FolderWatcher, ReportsChangesAtAnyDepthUnderTheCanonicalRoot) {
  fs::create_directories(dir_ / "real" / "old");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  auto collector = std::make_shared<Collector>();
  auto w = tovel::watch::make_folder_watcher([collector](const WatchResult& r) { (*collector)(r); }).value();
  ASSERT_TRUE(w->watch(dir_ / "link"));  // watched through a link: paths begin with the real folder
  const std::string root = (dir_ / "real").string();

  touch(dir_ / "real" / "old" / "a.md");
  EXPECT_TRUE(collector->saw(root + "/old/a.md"));

  // A tree made at once: files made before their folder's watch still count.
  fs::create_directories(dir_ / "real" / "new" / "deep" / "er");
  touch(dir_ / "real" / "new" / "deep" / "er" / "b.md");
  EXPECT_TRUE(collector->saw(root + "/new/deep/er/b.md"));
  // Made after b.md was reported, so this one checks that the new folder stays watched, beyond the
  // files found when it appeared.
  touch(dir_ / "real" / "new" / "deep" / "er" / "c.md");
  EXPECT_TRUE(collector->saw(root + "/new/deep/er/c.md"));

  // A folder moved in is watched; one moved out is not any more.
  fs::create_directories(dir_ / "outside" / "sub");
  // The subfolder already exists when the tree arrives, so the watcher has to take in the whole
  // tree and not just its top folder.
  fs::rename(dir_ / "outside", dir_ / "real" / "moved");
  EXPECT_TRUE(collector->saw(root + "/moved"));
  touch(dir_ / "real" / "moved" / "sub" / "d.md");
  EXPECT_TRUE(collector->saw(root + "/moved/sub/d.md"));
  fs::rename(dir_ / "real" / "moved", dir_ / "gone");
  EXPECT_TRUE(collector->saw(root + "/moved"));
  collector->clear();
  touch(dir_ / "gone" / "sub" / "e.md");
  // A watched change made after the one in the moved-out tree; waiting for it gives the earlier
  // one time to show up.
  fs::remove(dir_ / "real" / "old" / "a.md");
  EXPECT_TRUE(collector->saw(root + "/old/a.md"));
  for (const auto& p : collector->paths()) EXPECT_TRUE(p.starts_with(root + "/")) << p;

  EXPECT_FALSE(w->watch(dir_ / "missing"));
}

TEST_F(FolderWatcher, RootsCountAndStopOnTheirLastUnwatch) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  auto collector = std::make_shared<Collector>();
  auto w = tovel::watch::make_folder_watcher([collector](const WatchResult& r) { (*collector)(r); }).value();
  ASSERT_TRUE(w->watch(dir_ / "a"));
  ASSERT_TRUE(w->watch(dir_ / "a/"));  // the same folder by another text
  ASSERT_TRUE(w->watch(dir_ / "b"));
  // Two watches on this folder leave one after this call and none after the next, so a third
  // unwatch is refused.
  ASSERT_TRUE(w->unwatch(dir_ / "a"));
  touch(dir_ / "a" / "1.md");
  EXPECT_TRUE(collector->saw((dir_ / "a" / "1.md").string()));  // still watched once
  ASSERT_TRUE(w->unwatch(dir_ / "a/"));
  EXPECT_FALSE(w->unwatch(dir_ / "a"));
  collector->clear();
  touch(dir_ / "a" / "2.md");
  touch(dir_ / "b" / "3.md");
  EXPECT_TRUE(collector->saw((dir_ / "b" / "3.md").string()));
  for (const auto& p : collector->paths()) EXPECT_FALSE(p.starts_with((dir_ / "a").string())) << p;
}

TEST_F(FolderWatcher, AnOverflowReportsEveryRoot) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  // The gate is captured by reference, so it is declared before the watcher and outlives it.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  auto collector = std::make_shared<Collector>();
  auto w = tovel::watch::make_folder_watcher([&, collector](const WatchResult& r) {
             {
               // The first report holds the reader up while the queue fills.
               std::unique_lock lock(gate_mu);
               gate_cv.wait(lock, [&] { return open; });
             }
             (*collector)(r);
           }).value();
  ASSERT_TRUE(w->watch(dir_ / "a"));
  ASSERT_TRUE(w->watch(dir_ / "b"));
  // The files must outnumber what the kernel's event queue holds while the callback is blocked; if
  // they all fitted, there would be no overflow to report.
  for (int i = 0; i < 17000; ++i) touch(dir_ / "a" / ("f" + std::to_string(i)));
  {
    // Changing the flag under the lock keeps the callback from missing the wake-up between its
    // check and its wait.
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(collector->saw((dir_ / "a").string(), 30s));
  // Nothing was touched in this folder, so its path can only come from the overflow report.
  EXPECT_TRUE(collector->saw((dir_ / "b").string(), 30s));
}

TEST_F(FolderWatcher, DroppingTheWatcherClosesItsDescriptorsAndEndsItsThread) {
  std::size_t before = open_descriptors();
  auto collector = std::make_shared<Collector>();
  {
    auto w = tovel::watch::make_folder_watcher([collector](const WatchResult& r) { (*collector)(r); }).value();
    ASSERT_TRUE(w->watch(dir_));
    // Shows that the count does notice a live watcher, which gives the equality after the block
    // its meaning.
    EXPECT_GT(open_descriptors(), before);
  }
  EXPECT_EQ(open_descriptors(), before);
  touch(dir_ / "after.md");
  // Passing means waiting out the full 300 ms, since no report is expected.
  EXPECT_FALSE(collector->saw((dir_ / "after.md").string(), 300ms));
}

TEST_F(FolderWatcher, RunningOutOfWatchesIsLoggedOnceAndKeepsWhatIsWatched) {
  // A user namespace of our own has its own, small watch limit; the
  // machine's limit is left alone.
  std::string cmd = "unshare -U -r sh -c 'echo 6 > /proc/sys/user/max_inotify_watches && exec " +
                    std::string(WATCH_LIMIT_PROBE) + " " + dir_.string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  // If the namespace or its limit cannot be set up, the && keeps the probe from starting and its
  // "watch: " line is absent, so the test is skipped.
  if (out.find("watch: ") == std::string::npos) GTEST_SKIP() << "no user namespaces here: " << out << status;
  std::string limit;
  // The warning is expected to quote this machine-wide setting, although the limit the probe runs
  // into is the namespace's 6.
  std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> limit;
  EXPECT_NE(out.find("watch: ok"), std::string::npos) << out;
  EXPECT_NE(out.find("still watched: yes"), std::string::npos) << out;
  // The newline keeps a count such as 10 from matching; the closing parenthesis below does the
  // same for the limit.
  EXPECT_NE(out.find("warnings: 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("max_user_watches = " + limit + ")"), std::string::npos) << out;
}
