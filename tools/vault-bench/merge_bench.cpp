// tovel-vault-merge-bench: the merged view of a library beside the cost of
// reading its documents, and the cost of one edit against document size.
//
//   tovel-vault-merge-bench [--dir DIR] [--devices N] [--assets N]
//
// Generates N devices' state documents (each with N assets carrying tags and
// a slot map, and 300 activity entries) in DIR/lib/.artistvault/state, then
// prints the time of one load_merged_state beside `jq empty` over the same
// files, and the time of one rating edit of a document of each size.
#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tovel/core/ids.h"
#include "tovel/core/time.h"
#include "tovel/stores/own_state.h"
#include "tovel/stores/state_doc.h"
#include "tovel/stores/vault_manifest.h"
#include "tovel/stores/vault_merge.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tovel;

namespace {

StateDoc make_doc(const std::string& device, int assets) {
  StateDoc d;
  d.deviceId = device;
  d.user = "bench";
  d.hlc = 1'800'000'000'000;
  for (int i = 0; i < assets; ++i) {
    char id[80];
    std::snprintf(id, sizeof id, "blake3:%064x", i);
    AssetState& a = d.assets[id];
    a.fields.rating = Lww<std::uint8_t>{static_cast<std::uint8_t>(i % 6), d.hlc - i};
    a.tags["tag" + std::to_string(i % 7)] = TagCell{true, d.hlc - i};
    a.tags["wip"] = TagCell{i % 2 == 0, d.hlc - i};
    SlotConfig s;
    s.set = "set" + std::to_string(i % 13);
    s.roughness = 0.5f;
    s.uvTiling = 2.0f;
    a.fields.slots = Lww<std::map<std::string, SlotConfig>>{{{"body", s}, {"trim", s}}, d.hlc - i};
  }
  for (int i = 0; i < 300; ++i) d.activity.push_back(ActivityEntry{"meta.set", "blake3:a", "rating=3", d.hlc - i, d.hlc - i});
  return d;
}

double secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = "/tmp/tovel-vault-merge-bench";
  int devices = 5, assets = 10000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--devices") == 0 && i + 1 < argc) {
      devices = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--assets") == 0 && i + 1 < argc) {
      assets = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: tovel-vault-merge-bench [--dir DIR] [--devices N] [--assets N]\n");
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

  const int rounds = 5;
  auto t0 = Clock::now();
  std::size_t merged = 0;
  for (int r = 0; r < rounds; ++r) merged = load_merged_state(store).assets.size();
  const double merge = secs(t0) / rounds;
  const std::string jq = "jq empty '" + library_state_dir(lib).string() + "'/*.json";
  (void)std::system(jq.c_str());  // warm the page cache
  t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    if (std::system(jq.c_str()) != 0) return 1;
  }
  const double read = secs(t0) / rounds;

  std::printf("%d documents, %d assets each, %.1f MB\n", devices, assets, static_cast<double>(bytes) / 1e6);
  std::printf("load_merged_state: %8.3f s (%zu assets)\n", merge, merged);
  std::printf("jq empty:          %8.3f s   ratio %.2f\n", read, merge / read);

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
  return 0;
}
