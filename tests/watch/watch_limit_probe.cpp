// Run under a user namespace whose inotify watch limit is small: watches a
// tree of more folders than the limit allows, then reports what it saw.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tovel/core/log.h"
#include "tovel/watch/folder_watcher.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tovel::init_logging();
  fs::path root = fs::canonical(argv[1]);
  for (int i = 0; i < 12; ++i) fs::create_directories(root / ("d" + std::to_string(i)));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto w = tovel::watch::make_folder_watcher([&](const tovel::watch::WatchResult& r) {
    std::lock_guard lock(mu);
    if (r) seen.insert(seen.end(), r->begin(), r->end());
    cv.notify_all();
  });
  if (!w) return 3;
  auto watched = (*w)->watch(root);
  std::printf("watch: %s\n", watched ? "ok" : watched.error().c_str());
  // More folders appear than there are watches left.
  for (int i = 0; i < 5; ++i) fs::create_directories(root / ("late" + std::to_string(i)) / "x");
  std::ofstream(root / "top.md") << "x";
  {
    std::unique_lock lock(mu);
    bool got = cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(seen.begin(), seen.end(), (root / "top.md").string()) != seen.end();
    });
    std::printf("still watched: %s\n", got ? "yes" : "no");
  }
  int warnings = 0;
  for (const auto& e : tovel::log_ring_snapshot()) {
    if (e.level == "WARN" && e.module == "watch") {
      ++warnings;
      std::printf("warn: %s\n", e.message.c_str());
    }
  }
  std::printf("warnings: %d\n", warnings);
  std::fflush(stdout);
  ::_exit(0);
}
