// tovel-vault-bench: the vault scanner against the lower bound of hashing
// every file once with as many processes as the scan has threads reading.
//
//   tovel-vault-bench [--dir DIR] [--files N]... [--rounds N]
//
// For each N (10,000 and 50,000 unless given), generates (once) a tree of N
// files under DIR/N/tree: small PNGs, each with
// its own pixels, and OBJ models, in folders of a hundred. Then prints, with
// the page cache warm for every run:
//   - the lower bound: find TREE -type f -print0 | xargs -0 -P T -n N/T
//     b3sum --num-threads 1, T being the scan's reading threads;
//   - a cold scan, index only and with thumbnails, each into a fresh data
//     directory, as a ratio to the lower bound (the bound and the index-only
//     scan in interleaved rounds, their ratios given as minimum and median);
//   - a warm rescan of the thumbnailed data directory, as a ratio to its
//     cold scan;
//   - the asset files that a warm rescan in a new process opens, counted
//     under strace -f -e trace=open,openat,openat2 (expected: none).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>

#include "artist_vault/scanner.h"
#include "artist_vault/vault_commands.h"
#include "fixtures.h"
#include "round_ratios.h"
#include "plugins/plugins_app.h"
#include "startup.h"
#include "tovel/core/json.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tovel::Json;

namespace {

// Counts finished scans.
class Sink : public tovel::EventSink {
 public:
  void emit(const std::string&, const Json& payload) override {
    if (payload.value("type", "") != "taskProgress" || payload["task"]["label"] != "Scan complete") return;
    std::lock_guard l(mu_);
    ++done_;
    cv_.notify_all();
  }
  void channel_send(std::uint32_t, const Json&) override {}
  void wait(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
};

class NoMainThread : public tovel::MainThread {
 public:
  void post(std::function<void()> job) override { job(); }
};

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void generate(const fs::path& tree, int files) {
  namespace fx = tovel::assets::fixtures;
  fs::remove_all(tree);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < files; ++i) {
    fs::path folder = tree / ("set" + std::to_string(i / 1000)) / ("part" + std::to_string(i / 100 % 10));
    fs::create_directories(folder);
    fs::path file;
    if (i % 5 == 4) {
      file = folder / ("model_" + std::to_string(i) + ".obj");
      write_text(file, "# model " + std::to_string(i) + "\n" + fx::obj_text(1 + i % 3, 8 + i % 24));
    } else {
      file = folder / ("tex_" + std::to_string(i) + "_basecolor.png");
      const std::uint32_t w = 48 + i % 32, h = 48 + i % 17;
      auto px = fx::picture(w, h, 3);
      for (int k = 0; k < 4; ++k) px[k] = static_cast<std::uint8_t>(i >> (8 * k));  // its own pixels
      fx::write_png_pixels(file, w, h, 3, px);
    }
    fs::last_write_time(file, old);  // settled: the scanner leaves recent files for later
  }
}

double seconds_of(const std::string& shell) {
  auto t0 = Clock::now();
  if (std::system(shell.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", shell.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A data directory with the chip "vault" (granted the library) whose one
// root is the tree.
void prepare_data(const fs::path& data, const fs::path& tree) {
  fs::remove_all(data);
  Json m = {{"schemaVersion", 1},         {"id", "vault"},
            {"version", "1.0.0"},         {"engineApiRange", "0.25.0"},
            {"entry", {{"ui", "ui.js"}}}, {"capabilities", {{"grants", {"files:library"}}}}};
  write_text(data / "plugins/vault/1.0.0/manifest.json", m.dump(2));
  write_text(data / "plugins/vault/1.0.0/ui.js", "export default {};\n");
  Json roots = Json::array({{{"id", "bench"}, {"path", tree.string()}, {"kind", "content"}, {"addedAtMs", 1}}});
  write_text(data / "artistvault/scopes/vault/roots.json", roots.dump(2));
}

// Runs scans in a child process (each measurement starts like a new
// program: stores opened, index read from disk) and reads their seconds back.
std::vector<double> scans_in_child(const fs::path& data, const std::vector<std::string>& modes,
                                   const std::string& wrap = "") {
  fs::path out = data.string() + ".times";
  std::string cmd = wrap + " '" + fs::read_symlink("/proc/self/exe").string() + "' --child '" + data.string() +
                    "' '" + out.string() + "'";
  for (const auto& m : modes) cmd += " '" + (m.empty() ? std::string("thumbs") : m) + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  std::vector<double> times;
  std::ifstream in(out);
  double t;
  while (in >> t) times.push_back(t);
  return times;
}

int child_main(int argc, char** argv) {
  fs::path data = argv[2];
  fs::path out = argv[3];
  std::vector<std::string> modes;
  for (int i = 4; i < argc; ++i) modes.push_back(std::strcmp(argv[i], "thumbs") == 0 ? "" : argv[i]);
  setenv("TOVEL_DATA_DIR", data.c_str(), 1);
  auto core = tovel::open_app_core();
  auto state = std::make_shared<tovel::AppState>();
  state->core = core;
  auto sink = std::make_shared<Sink>();
  tovel::App app(state, sink, std::make_shared<NoMainThread>(), std::make_shared<tovel::Runtime>(1, 1));
  tovel::install_plugin_services(app);
  tovel::install_vault_services(app);
  std::ofstream times(out, std::ios::trunc);
  int n = 0;
  for (const auto& mode : modes) {
    auto t0 = Clock::now();
    std::optional<std::string> m;
    if (!mode.empty()) m = mode;
    auto r = tovel::vault::scan_control(app, "vault", std::nullopt, m, std::nullopt);
    if (!r) {
      std::fprintf(stderr, "scan refused: %s\n", r.error().message.c_str());
      return 1;
    }
    sink->wait(++n);
    times << std::chrono::duration<double>(Clock::now() - t0).count() << "\n";
  }
  times.close();
  std::fflush(nullptr);
  ::_exit(0);  // the scan thread may still be letting go of the handle
}

// One file count: its own tree under dir, generated once.
void run_count(const fs::path& dir, int files, int rounds) {
  const fs::path base = dir / std::to_string(files);
  const fs::path tree = base / "tree";
  const fs::path marker = base / "tree.done";
  if (!fs::exists(marker)) {
    std::printf("generating %d files in %s ...\n", files, tree.c_str());
    std::fflush(stdout);
    fs::create_directories(base);
    generate(tree, files);
    write_text(marker, "");
  }

  // The lower bound hashes every file once with as many b3sum processes as
  // the scan has threads reading files, each given an equal share.
  const unsigned threads = tovel::vault::scan_reading_threads();
  const int per_process = std::max(1, (files + int(threads) - 1) / int(threads));
  const std::string lower = "find '" + tree.string() + "' -type f -print0 | xargs -0 -P " + std::to_string(threads) +
                            " -n " + std::to_string(per_process) + " b3sum --num-threads 1 >/dev/null";
  (void)seconds_of(lower);  // warms the page cache

  // Interleaved rounds: the bound, then a cold index-only scan into a fresh
  // data directory.
  const fs::path data_index = base / "data-index";
  tovel::bench::RoundRatios index_ratios;
  double bound = 1e300, cold_index = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const double b = seconds_of(lower);
    prepare_data(data_index, tree);
    const double c = scans_in_child(data_index, {"indexOnly"}).at(0);
    bound = std::min(bound, b);
    cold_index = std::min(cold_index, c);
    index_ratios.add(c, b);
  }
  const fs::path data_thumbs = base / "data-thumbs";
  prepare_data(data_thumbs, tree);
  auto thumbs = scans_in_child(data_thumbs, {"", ""});
  const double cold_thumbs = thumbs.at(0);
  const double warm = thumbs.at(1);

  // A warm rescan in a new process, under strace: which asset files did it open?
  const fs::path log = base / "warm.strace";
  (void)scans_in_child(data_thumbs, {""}, "strace -f -qq -e trace=open,openat,openat2 -o '" + log.string() + "'");
  std::ifstream in(log);
  std::string line;
  int opened = 0;
  const std::regex asset_open(R"(\.(png|obj)\"|\"/proc/self/fd/)");
  while (std::getline(in, line)) {
    if (std::regex_search(line, asset_open)) ++opened;
  }

  std::printf("files: %d (%s), %u threads reading\n", files, tree.c_str(), threads);
  std::printf("  lower bound, %u b3sum processes:  %8.3f s\n", threads, bound);
  std::printf("  cold scan, index only:           %8.3f s   ratio to lower bound %.2f, per round %s\n", cold_index,
              cold_index / bound, index_ratios.text().c_str());
  std::printf("  cold scan, with thumbnails:      %8.3f s   ratio to lower bound %.2f\n", cold_thumbs,
              cold_thumbs / bound);
  std::printf("  warm rescan:                     %8.3f s   ratio to cold scan   %.3f\n", warm, warm / cold_thumbs);
  std::printf("  asset files opened by a warm rescan (strace): %d\n", opened);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) return child_main(argc, argv);
  fs::path dir = "/tmp/tovel-vault-bench";
  std::vector<int> counts;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      counts.push_back(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: tovel-vault-bench [--dir DIR] [--files N]... [--rounds N]\n");
      return 2;
    }
  }
  if (counts.empty()) counts = {10000, 50000};
  for (int files : counts) run_count(dir, files, rounds);
  return 0;
}
