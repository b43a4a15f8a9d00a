// Benchmark of the asset analysis library on generated fixtures, beside the
// reference tools: BLAKE3 hashing against b3sum (one thread and all threads),
// thumbnails against vipsthumbnail and ImageMagick's `convert -thumbnail`, and header sniffing
// and model statistics per format. Fixtures are generated on first use into
// the work folder and reused afterwards.
//   tovel-assets-bench [--dir DIR] [--no-gib] [--only hash|sniff|thumb|stats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <tovel/assets/hash.h>
#include <tovel/assets/model_stats.h>
#include <tovel/assets/sniff.h>
#include <tovel/assets/thumb.h>

#include "fixtures.h"

extern char** environ;

namespace fs = std::filesystem;
namespace fx = tovel::assets::fixtures;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_of(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double best_of(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds_of(f));
  return best;
}

// Runs a command with its output discarded; answers false when it fails.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have(const std::string& tool) { return run({"sh", "-c", "command -v " + tool}); }

void make_if_missing(const fs::path& p, const std::function<void()>& make) {
  if (fs::exists(p)) return;
  std::printf("  generating %s\n", p.filename().c_str());
  std::fflush(stdout);
  make();
}

void bench_hash(const fs::path& dir, bool gib) {
  std::printf("\nHashing (MB/s, warm cache, best of 3)\n");
  std::printf("  %-8s %12s %18s %12s %8s\n", "size", "tovel", "b3sum 1 thread", "b3sum", "ratio");
  const bool b3 = have("b3sum");
  std::vector<std::pair<std::string, std::uint64_t>> sizes = {{"1 MiB", 1ull << 20}, {"64 MiB", 64ull << 20}};
  if (gib) sizes.push_back({"1 GiB", 1ull << 30});
  for (const auto& entry : sizes) {
    const std::string& label = entry.first;
    const std::uint64_t size = entry.second;
    fs::path file = dir / ("hash-" + std::to_string(size) + ".bin");
    make_if_missing(file, [&] { fx::write_random(file, size, size); });
    (void)tovel::assets::hash_file_hex(file);  // warm the page cache
    double mb = double(size) / 1e6;
    int runs = size < (64ull << 20) ? 20 : 3;
    double ours = best_of(runs, [&] { (void)tovel::assets::hash_file_hex(file); });
    std::printf("  %-8s %12.0f", label.c_str(), mb / ours);
    if (b3) {
      double one = best_of(runs, [&] { run({"b3sum", "--num-threads", "1", file.string()}); });
      double all = best_of(runs, [&] { run({"b3sum", file.string()}); });
      std::printf(" %18.0f %12.0f %8.2f\n", mb / one, mb / all, (mb / ours) / (mb / all));
    } else {
      std::printf(" %18s %12s\n", "(no b3sum)", "");
    }
  }
  std::printf("  (ratio = tovel's throughput / b3sum's with all its threads; b3sum times include starting the\n"
              "   process, and its multi-threaded mode maps the file; tovel reads with pread, 16 MiB and up on\n"
              "   several threads)\n");
}

struct ImageFixture {
  std::string label;
  fs::path file;
  std::string ext;
  std::function<void(const fs::path&)> make;
};

std::vector<ImageFixture> image_fixtures(const fs::path& dir) {
  return {
      {"JPEG 4000x3000", dir / "photo.jpg", "jpg", [](const fs::path& p) { fx::write_jpeg(p, 4000, 3000, 90); }},
      {"PNG 7680x4320", dir / "plate.png", "png", [](const fs::path& p) { fx::write_png(p, 7680, 4320, 3); }},
      {"PNG16 3840x2160", dir / "plate16.png", "png",
       [](const fs::path& p) { fx::write_png_with(p, 3840, 2160, 3, 16, false); }},
      {"TGA 4096x4096", dir / "texture.tga", "tga", [](const fs::path& p) { fx::write_tga(p, 4096, 4096, 4); }},
      {"EXR 3840x2160", dir / "render.exr", "exr", [](const fs::path& p) { fx::write_exr(p, 3840, 2160, 4.0f); }},
      {"HDR 4096x2048", dir / "sky.hdr", "hdr", [](const fs::path& p) { fx::write_hdr(p, 4096, 2048, 2.0f); }},
      {"PSD 4000x3000", dir / "layered.psd", "psd", [](const fs::path& p) { fx::write_psd(p, 4000, 3000, 3); }},
      {"SVG", dir / "logo.svg", "svg", [](const fs::path& p) { fx::write_bytes(p, fx::svg_text(800, 600, false)); }},
  };
}

void bench_sniff(const std::vector<ImageFixture>& images) {
  std::printf("\nSniffing (microseconds per call, best of 5 x 200 calls)\n");
  for (const auto& img : images) {
    double t = best_of(5, [&] {
      for (int i = 0; i < 200; ++i) (void)tovel::assets::sniff(img.file, img.ext);
    });
    std::printf("  %-16s %10.1f\n", img.label.c_str(), t / 200 * 1e6);
  }
}

void bench_thumb(const fs::path& dir, const std::vector<ImageFixture>& images) {
  std::printf("\nThumbnails, edge 512 (milliseconds, best of 3; peers are whole processes)\n");
  std::printf("  %-16s %10s %14s %8s %20s\n", "source", "tovel", "vipsthumbnail", "ratio", "convert -thumbnail");
  const bool vips = have("vipsthumbnail");
  const bool magick = have("convert");
  const fs::path pool = dir / "pool";
  for (const auto& img : images) {
    double ours = best_of(3, [&] {
      fs::remove_all(pool);
      auto t = tovel::assets::make_thumb(img.file, img.ext, "ab01", 512, pool);
      if (!t) std::printf("  %s: %s\n", img.label.c_str(), t.error().c_str());
    });
    std::printf("  %-16s %10.1f", img.label.c_str(), ours * 1e3);
    auto peer = [&](const std::vector<std::string>& argv) {
      bool ok = true;
      double t = best_of(3, [&] { ok = run(argv) && ok; });
      return ok ? t : -1.0;
    };
    if (vips) {
      double t = peer({"vipsthumbnail", img.file.string(), "--size", "512x512", "-o",
                       (dir / "vips-out.jpg").string() + "[Q=80]"});
      if (t > 0) {
        std::printf(" %14.1f %8.2f", t * 1e3, ours / t);
      } else {
        std::printf(" %14s %8s", "(cannot)", "");
      }
    } else {
      std::printf(" %14s %8s", "(no vips)", "");
    }
    if (magick) {
      std::string src = img.file.string() + (img.ext == "psd" ? "[0]" : "");
      double t = peer({"convert", src, "-thumbnail", "512x512", (dir / "magick-out.jpg").string()});
      if (t > 0) {
        std::printf(" %20.1f\n", t * 1e3);
      } else {
        std::printf(" %20s\n", "(cannot read it)");
      }
    } else {
      std::printf(" %20s\n", "(no convert)");
    }
  }
  std::printf("  (ratio = tovel / vipsthumbnail; vipsthumbnail includes starting its process)\n");
  fs::remove_all(pool);
}

void bench_stats(const fs::path& dir) {
  std::printf("\nModel statistics (milliseconds and MB/s, best of 3)\n");
  struct Model {
    std::string label;
    fs::path file;
    std::string ext;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Model> models = {
      {"OBJ 400k quads", dir / "mesh.obj", "obj", [](const fs::path& p) { fx::write_bytes(p, fx::obj_text(8, 50000)); }},
      {"glTF 2000 meshes", dir / "scene.gltf", "gltf", [](const fs::path& p) { fx::write_bytes(p, fx::gltf_json(2000, 3000)); }},
      {"GLB 2000 meshes", dir / "scene.glb", "glb", [](const fs::path& p) { fx::write_bytes(p, fx::glb_bytes(fx::gltf_json(2000, 3000))); }},
      {"STL binary 1M", dir / "part.stl", "stl", [](const fs::path& p) { fx::write_bytes(p, fx::stl_binary(1000000)); }},
      {"STL ASCII 200k", dir / "part-ascii.stl", "stl", [](const fs::path& p) { fx::write_bytes(p, fx::stl_ascii(200000)); }},
  };
  for (const auto& m : models) {
    make_if_missing(m.file, [&] { m.make(m.file); });
    double mb = double(fs::file_size(m.file)) / 1e6;
    double t = best_of(3, [&] { (void)tovel::assets::model_stats(m.file, m.ext); });
    std::printf("  %-18s %10.2f %10.0f\n", m.label.c_str(), t * 1e3, mb / t);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "tovel-assets-bench";
  bool gib = true;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--no-gib") {
      gib = false;
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tovel-assets-bench [--dir DIR] [--no-gib] [--only hash|sniff|thumb|stats]\n");
      return 2;
    }
  }
  fs::create_directories(dir);
  std::printf("fixtures in %s\n", dir.c_str());
  auto images = image_fixtures(dir);
  if (only.empty() || only == "sniff" || only == "thumb") {
    for (const auto& img : images) make_if_missing(img.file, [&] { img.make(img.file); });
  }
  if (only.empty() || only == "hash") bench_hash(dir, gib);
  if (only.empty() || only == "sniff") bench_sniff(images);
  if (only.empty() || only == "thumb") bench_thumb(dir, images);
  if (only.empty() || only == "stats") bench_stats(dir);
  return 0;
}
