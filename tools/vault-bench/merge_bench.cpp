// tovel-vault-merge-bench: the merged view of a library beside the cost of
// reading its documents, and the cost of one edit against document size.
//
//   tovel-vault-merge-bench [--dir DIR] [--devices N] [--assets N] [--sync-rounds N]
//
// Generates N devices' state documents (each with N assets carrying tags and
// a slot map, and 300 activity entries) in DIR/lib/.artistvault/state, then
// prints a new process of ours merging them once beside `jq empty` over the
// same files (cold, process against process, interleaved rounds), the first
// and the later (kept) calls in process, the time of one rating edit of a document of each size, and the
// two-process sync latency: two tovel-invoke processes with their own data
// directories share one library folder; the time from an edit request to A
// until B emits storeChanged.
#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_docs.h"
#include "invoke_driver.h"
#include "round_ratios.h"
#include "tovel/core/ids.h"
#include "tovel/core/time.h"
#include "tovel/stores/own_state.h"
#include "tovel/stores/state_doc.h"
#include "tovel/stores/vault_manifest.h"
#include "tovel/stores/vault_merge.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tovel;
using tovel::bench::make_doc;

namespace {

double secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool is_store_changed(const nlohmann::ordered_json& j) {
  return j.is_object() && j.value("event", "") == "engine-event" && j["payload"]["type"] == "storeChanged";
}

// Reads the driver's output until it has been quiet for `quiet`.
void drain(tovel::testing_support::DriverProcess& p, std::chrono::milliseconds quiet) {
  while (p.next(quiet)) {
  }
}

// Edits in A, waits for B's storeChanged; the latencies in milliseconds.
std::vector<double> sync_latencies(const fs::path& dir, int rounds) {
  using tovel::testing_support::DriverProcess;
  const fs::path lib = dir / "lib";
  fs::create_directories(lib);
  const std::string manifest =
      R"({"schemaVersion":1,"id":"vault","version":"1.0.0","engineApiRange":"0.25.0",)"
      R"("entry":{"ui":"ui.js"},"capabilities":{"grants":["files:library"]}})";
  for (const char* side : {"a", "b"}) {
    const fs::path plugin = dir / side / "data/plugins/vault/1.0.0";
    fs::create_directories(plugin);
    std::ofstream(plugin / "manifest.json") << manifest;
    std::ofstream(plugin / "ui.js") << "export default {};\n";
  }
  const std::string add =
      R"({"cmd":"caps_files_add_root","args":{"pluginId":"vault","path":")" + lib.string() + "\"}}";
  DriverProcess b(TOVEL_INVOKE_BIN, dir / "b", dir / "b/data");
  DriverProcess a(TOVEL_INVOKE_BIN, dir / "a", dir / "a/data");
  std::vector<double> out;
  for (auto* p : {&b, &a}) {
    auto r = p->request(add);
    if (!r || !r->contains("ok")) {
      std::fprintf(stderr, "add root: %s\n", r ? r->dump().c_str() : "no answer");
      return out;
    }
  }
  for (int r = 0; r < rounds; ++r) {
    // Both quiet first: nothing of the previous round is counted.
    drain(a, std::chrono::seconds(3));
    drain(b, std::chrono::seconds(3));
    const auto t0 = Clock::now();
    a.send(R"({"cmd":"caps_files_set_asset_meta","args":{"pluginId":"vault","id":"blake3:x","rating":)" +
           std::to_string(r % 6) + "}}");
    if (!b.wait_for(is_store_changed, std::chrono::seconds(60))) {
      std::fprintf(stderr, "no storeChanged in B within 60 s\n");
      return out;
    }
    out.push_back(secs(t0) * 1e3);
  }
  return out;
}

}  // namespace

// The child of the cold measurement: one merge of the library's documents,
// as a newly started program makes it.
int merge_once(const fs::path& lib) {
  VaultStore store;
  store.dir = lib.parent_path() / "store";
  store.identity = DeviceIdentity{"device-0", "bench", 1'800'000'000'000, std::string("bench")};
  store.roots.push_back(VaultRoot{"r", lib.string(), "library", 1, "l"});
  return load_merged_state(store).assets.empty() ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--merge-once") == 0) return merge_once(argv[2]);
  fs::path dir = "/tmp/tovel-vault-merge-bench";
  int devices = 5, assets = 10000, sync_rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--devices") == 0 && i + 1 < argc) {
      devices = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--assets") == 0 && i + 1 < argc) {
      assets = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--sync-rounds") == 0 && i + 1 < argc) {
      sync_rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: tovel-vault-merge-bench [--dir DIR] [--devices N] [--assets N] [--sync-rounds N]\n");
      return 2;
    }
  }
  fs::remove_all(dir);
  const fs::path lib = dir / "lib";
  VaultStore store;
  store.dir = dir / "store";
  store.identity = DeviceIdentity{"device-0", "bench", 1'800'000'000'000, std::string("bench")};
  store.roots.push_back(VaultRoot{"r", lib.string(), "library", 1, "l"});
  std::uintmax_t bytes = 0;
  for (int d = 0; d < devices; ++d) {
    const std::string id = "device-" + std::to_string(d);
    fs::path p = state_doc_path(lib, id);
    if (!save_state_doc(p, make_doc(id, assets))) return 1;
    bytes += fs::file_size(p);
  }

  const int rounds = tovel::bench::default_rounds(5);
  // Cold, process against process: a new process of ours that reads and
  // merges every document once, against `jq empty` reading them once.
  const std::string self = "'" + fs::read_symlink("/proc/self/exe").string() + "' --merge-once '" + lib.string() + "'";
  const std::string jq = "jq empty '" + library_state_dir(lib).string() + "'/*.json";
  (void)std::system(jq.c_str());  // warm the page cache
  double ours = 0, theirs = 0;
  tovel::bench::RoundRatios ratios;
  for (int r = 0; r < rounds; ++r) {  // interleaved rounds
    auto t0 = Clock::now();
    if (std::system(self.c_str()) != 0) return 1;
    const double o = secs(t0);
    t0 = Clock::now();
    if (std::system(jq.c_str()) != 0) return 1;
    const double j = secs(t0);
    ours += o, theirs += j;
    ratios.add(o, j);
  }
  ours /= rounds;
  theirs /= rounds;
  // In process: the first call reads and merges everything (cold); later
  // calls with the documents unchanged keep the merge (warm).
  auto t0 = Clock::now();
  std::size_t merged = load_merged_state(store).assets.size();
  const double cold_call = secs(t0);
  t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) merged = load_merged_state(store).assets.size();
  const double warm_call = secs(t0) / rounds;
  std::printf("%d documents, %d assets each, %.1f MB (%zu assets merged)\n", devices, assets,
              static_cast<double>(bytes) / 1e6, merged);
  std::printf("cold, process against process:\n");
  std::printf("  new process, load_merged_state once: %8.3f s\n", ours);
  std::printf("  jq empty over the documents:         %8.3f s   ratio %.2f, per round %s\n", theirs, ours / theirs,
              ratios.text().c_str());
  std::printf("in process (no peer does this work as a call):\n");
  std::printf("  load_merged_state, cold (first call): %8.3f s\n", cold_call);
  std::printf("  load_merged_state, warm (merge kept): %8.3f s   ratio to cold %.3f\n", warm_call,
              warm_call / cold_call);
  // One edit of this device's document at several sizes.
  std::vector<int> sizes{100, 1000, 10000};
  if (std::find(sizes.begin(), sizes.end(), assets) == sizes.end()) sizes.push_back(assets);
  for (int n : sizes) {
    if (!save_state_doc(state_doc_path(lib, "device-0"), make_doc("device-0", n))) return 1;
    const std::uintmax_t size = fs::file_size(state_doc_path(lib, "device-0"));
    t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      auto e = edit_own_state(store, static_cast<std::int64_t>(now_ms()), [](StateDoc& doc, std::int64_t stamp) {
        asset_state_entry(doc, "blake3:edited").fields.rating = Lww<std::uint8_t>{5, stamp};
        return ActivityEntry{"meta.set", "blake3:edited", "rating=5", 0, 0};
      });
      if (!e) {
        std::fprintf(stderr, "edit: %s\n", e.error().c_str());
        return 1;
      }
    }
    std::printf("edit of a %6d-asset document (%8.1f kB): %7.2f ms\n", n, static_cast<double>(size) / 1e3,
                secs(t0) / rounds * 1e3);
  }

  auto lat = sync_latencies(dir / "sync", sync_rounds);
  if (lat.size() != static_cast<std::size_t>(std::max(sync_rounds, 0))) return 1;
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    std::printf("two-process sync, edit in A to storeChanged in B: median %7.0f ms (min %.0f, max %.0f, %zu rounds)\n",
                lat[lat.size() / 2], lat.front(), lat.back(), lat.size());
  }
  return 0;
}
