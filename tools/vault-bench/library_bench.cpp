// tovel-vault-library-bench: the vault chip's reload of a large library.
//
//   tovel-vault-library-bench [--dir DIR] [--assets N] [--devices N] [--rounds N]
//
// Generates a library of N indexed assets (bundles of a model, a render and
// two textures, and loose images) with N devices' state documents in its
// shared folder, then reloads it as the chip does: caps_files_list_assets in
// pages of 500 until a short page, caps_files_list_grid, and
// caps_files_get_merged_state for every tile. Cold, process against
// process: a new process of ours doing one whole reload (index and
// documents read from disk) beside `jq empty` reading the same index and
// state documents once, as a ratio. Warm, in process: each step with the
// index and the merge kept in memory (as later reloads run) and with the
// merge dropped before every call, the dropped one as a ratio to the kept.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "round_ratios.h"
#include "artist_vault/asset_detail.h"
#include "artist_vault/asset_grid.h"
#include "artist_vault/asset_query.h"
#include "artist_vault/vault_commands.h"
#include "artist_vault/vault_library.h"
#include "bench_docs.h"
#include "plugins/plugins_app.h"
#include "startup.h"
#include "tovel/core/json.h"
#include "tovel/stores/index_entry.h"
#include "tovel/stores/state_doc.h"
#include "tovel/stores/vault_manifest.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tovel;
using tovel::bench::bench_asset_id;

namespace {

class NoEvents : public EventSink {
 public:
  void emit(const std::string&, const Json&) override {}
  void channel_send(std::uint32_t, const Json&) override {}
};

class NoMainThread : public MainThread {
 public:
  void post(std::function<void()> job) override { job(); }
};

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

IndexEntry entry(int i, std::string rel, AssetKind kind) {
  IndexEntry e;
  e.id = bench_asset_id(i);
  e.ext = rel.substr(rel.rfind('.') + 1);
  e.relPath = std::move(rel);
  e.sizeBytes = 1000 + static_cast<std::uint64_t>(i);
  e.mtimeMs = 1'700'000'000'000 + i;
  e.kind = kind;
  e.thumbState = ThumbState::ready;
  if (kind != AssetKind::model) {
    e.width = 256 + i % 512;
    e.height = 256 + i % 256;
    e.thumbRel = e.id.substr(7, 2) + "/" + e.id.substr(7) + ".jpg";
  }
  return e;
}

// Every fifth asset a model with its render and two textures beside it; the
// rest loose images, a hundred per folder.
std::vector<IndexEntry> make_index(int assets) {
  std::vector<IndexEntry> list;
  const int bundled = assets * 3 / 5 / 4 * 4;
  for (int i = 0; i < bundled; i += 4) {
    const std::string folder = "props/set" + std::to_string(i / 400) + "/item" + std::to_string(i);
    list.push_back(entry(i, folder + "/item.glb", AssetKind::model));
    list.push_back(entry(i + 1, folder + "/item_render.png", AssetKind::image));
    list.push_back(entry(i + 2, folder + "/textures/item_basecolor.png", AssetKind::texture));
    list.push_back(entry(i + 3, folder + "/textures/item_normal.png", AssetKind::texture));
  }
  for (int i = bundled; i < assets; ++i) {
    list.push_back(entry(i, "loose/" + std::to_string(i / 100) + "/img" + std::to_string(i) + ".png", AssetKind::image));
  }
  return list;
}

constexpr std::size_t kDroppedSample = 20;

double secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = "/tmp/tovel-vault-library-bench";
  int assets = 10000, devices = 5, rounds = tovel::bench::default_rounds(3);
  bool once = false;  // the child of the cold measurement: one reload, as a new program
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reload-once") == 0) {
      once = true;
      continue;
    }
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--assets") == 0 && i + 1 < argc) {
      assets = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--devices") == 0 && i + 1 < argc) {
      devices = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: tovel-vault-library-bench [--dir DIR] [--assets N] [--devices N] [--rounds N]\n");
      return 2;
    }
  }
  const fs::path data = dir / "data", lib = dir / "lib";
  const fs::path index_file = data / "artistvault/scopes/vault/index/lib.json";
  if (!once) {
    fs::remove_all(dir);
    Json m = {{"schemaVersion", 1},         {"id", "vault"},
              {"version", "1.0.0"},         {"engineApiRange", "0.25.0"},
              {"entry", {{"ui", "ui.js"}}}, {"capabilities", {{"grants", {"files:library"}}}}};
    write_text(data / "plugins/vault/1.0.0/manifest.json", m.dump(2));
    write_text(data / "plugins/vault/1.0.0/ui.js", "export default {};\n");
    Json roots = Json::array(
        {{{"id", "lib"}, {"path", lib.string()}, {"kind", "library"}, {"addedAtMs", 1}, {"libraryId", "bench"}}});
    write_text(data / "artistvault/scopes/vault/roots.json", roots.dump(2));
    write_text(index_file, serialize_vault_index(make_index(assets)));
    for (int d = 0; d < devices; ++d) {
      const std::string id = "device-" + std::to_string(d);
      if (!save_state_doc(state_doc_path(lib, id), bench::make_doc(id, assets))) return 1;
    }
  }

  setenv("TOVEL_DATA_DIR", data.c_str(), 1);
  auto state = std::make_shared<AppState>();
  state->core = open_app_core();
  App app(state, std::make_shared<NoEvents>(), std::make_shared<NoMainThread>(), std::make_shared<Runtime>(1, 1));
  install_plugin_services(app);
  install_vault_services(app);
  auto handle = vault::scope_store(app, "vault");
  bool drop_cache = false;
  auto before_call = [&] {
    if (!drop_cache) return;
    std::lock_guard lock(handle->mu);
    handle->store.merge_cache.reset();
  };
  auto must = [](const std::expected<Json, ApiError>& r) {
    if (!r) {
      std::fprintf(stderr, "refused: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    return r->dump();  // the answer as the interface receives it
  };

  // One reload; the seconds of its three steps and the number of tiles.
  struct Reload {
    double pages = 0, grid = 0, tiles = 0;
    std::size_t records = 0, tile_count = 0;
  };
  auto reload = [&] {
    Reload r;
    auto t0 = Clock::now();
    for (std::uint64_t offset = 0;; offset += vault::kMaxPageLimit) {
      before_call();
      vault::VaultAssetQuery q;
      q.offset = offset;
      q.limit = vault::kMaxPageLimit;
      auto page = vault::list_assets(app, "vault", q);
      (void)must(page);
      const std::size_t n = (*page)["items"].size();
      r.records += n;
      if (n < vault::kMaxPageLimit) break;
    }
    r.pages = secs(t0);
    t0 = Clock::now();
    before_call();
    auto grid = vault::list_grid(app, "vault", std::nullopt);
    (void)must(grid);
    r.grid = secs(t0);
    std::vector<std::string> ids;
    for (const auto& b : (*grid)["bundles"]) ids.push_back(b["primaryModelId"]);
    for (const auto& l : (*grid)["loose"]) ids.push_back(l["id"]);
    r.tile_count = ids.size();
    // Without the kept merge every tile reads all documents: a sample of
    // tiles is timed and scaled to the whole grid.
    const std::size_t timed = drop_cache ? std::min<std::size_t>(ids.size(), kDroppedSample) : ids.size();
    t0 = Clock::now();
    for (std::size_t i = 0; i < timed; ++i) {
      before_call();
      (void)must(vault::get_merged_state(app, "vault", ids[i]));
    }
    r.tiles = timed == 0 ? 0 : secs(t0) * static_cast<double>(ids.size()) / static_cast<double>(timed);
    return r;
  };
  auto best_of = [&](bool drop) {
    drop_cache = drop;
    Reload best = reload();
    for (int i = 1; i < rounds; ++i) {
      Reload r = reload();
      best.pages = std::min(best.pages, r.pages);
      best.grid = std::min(best.grid, r.grid);
      best.tiles = std::min(best.tiles, r.tiles);
    }
    return best;
  };

  if (once) {
    (void)reload();
    std::fflush(nullptr);
    ::_exit(0);
  }

  // Cold, process against process: a new process of ours that reads the
  // index and the documents and reloads once, against `jq empty` reading
  // them once; interleaved rounds, the best of each.
  const std::string self = "'" + fs::read_symlink("/proc/self/exe").string() + "' --reload-once --dir '" +
                           dir.string() + "'";
  const std::string jq = "jq empty '" + index_file.string() + "' '" + library_state_dir(lib).string() + "'/*.json";
  (void)std::system(jq.c_str());  // page cache warm
  double cold = 1e9, read = 1e9;
  tovel::bench::RoundRatios cold_ratios;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (std::system(self.c_str()) != 0) return 1;
    const double c = secs(t0);
    t0 = Clock::now();
    if (std::system(jq.c_str()) != 0) return 1;
    const double j = secs(t0);
    cold = std::min(cold, c), read = std::min(read, j);
    cold_ratios.add(c, j);
  }

  // Warm, in process: the index and the merge already in memory (as every
  // reload after the first runs), and with the merge dropped before each call.
  const Reload first = reload();
  const Reload kept = best_of(false);
  rounds = 1;  // each call without the kept merge reads everything again
  const Reload dropped = best_of(true);


  std::uintmax_t bytes = fs::file_size(index_file);
  for (auto& e : fs::directory_iterator(library_state_dir(lib))) bytes += fs::file_size(e.path());
  std::printf("%d assets (%zu listed), %zu tiles, %d devices' documents; %.1f MB of index and documents\n", assets,
              kept.records, kept.tile_count, devices, static_cast<double>(bytes) / 1e6);
  std::printf("cold, process against process:\n");
  std::printf("  new process, one whole reload:                 %8.3f s\n", cold);
  std::printf("  jq empty over the index and the documents:     %8.3f s   ratio %.2f, per round %s\n", read, cold / read,
              cold_ratios.text().c_str());
  const double first_total = first.pages + first.grid + first.tiles;
  std::printf("in process (no peer does this work as calls); first reload of this process %.3f s\n", first_total);
  std::printf("%-36s %10s %8s   %10s %8s\n", "step", "warm kept", "", "dropped", "to kept");
  auto row = [&](const char* name, double k, double d) {
    std::printf("%-36s %9.3fs %8s   %9.3fs %8.2f\n", name, k, "", d, d / k);
  };
  row("pages of 500 (list_assets)", kept.pages, dropped.pages);
  row("grid (list_grid)", kept.grid, dropped.grid);
  row("merged state of every tile", kept.tiles, dropped.tiles);
  std::printf("  (dropped: %zu tiles timed, scaled to %zu)\n", std::min(kept.tile_count, kDroppedSample),
              kept.tile_count);
  row("whole reload", kept.pages + kept.grid + kept.tiles, dropped.pages + dropped.grid + dropped.tiles);
  std::fflush(nullptr);
  ::_exit(0);
}
