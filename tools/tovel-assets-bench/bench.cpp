// Benchmark of the asset analysis library on generated fixtures, beside the
// reference tools: BLAKE3 hashing against b3sum (one thread and all threads),
// thumbnails (whole processes, cold and warm) against vipsthumbnail and ImageMagick, and header sniffing
// and model statistics per format. Fixtures are generated on first use into
// the work folder and reused afterwards.
//   tovel-assets-bench [--dir DIR] [--no-gib] [--only hash|sniff|thumb|stats]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <tovel/assets/hash.h>
#include <tovel/assets/model_stats.h>
#include <tovel/assets/sniff.h>

#include "round_ratios.h"
#include <tovel/assets/thumb.h>
#include <tovel/core/unique_fd.h>

#include "fixtures.h"

// main turns the options into a fixture folder, a round count and a section filter, makes the
// image files that two of the sections share, then runs the chosen sections one after another.
// Timing takes two forms: best_of keeps the shortest of repeated runs, while the process
// comparisons alternate the programs within a round and feed the pairs of times to a RoundRatios.
// run starts a program whose output is unwanted; output_of collects the output, which lets
// find_peer identify a reference tool before it is timed. Sections pass no results to each other,
// so one can be run alone.
extern char** environ;

namespace fs = std::filesystem;
namespace fx = tovel::assets::fixtures;
using Clock = std::chrono::steady_clock;

namespace {

// Measures elapsed time on a monotonic clock, not processor time, so waiting for the disk or for a
// child process counts and a change of the system clock does not.
double seconds_of(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Keeps the minimum, because other load on the machine can only lengthen a run. The huge starting
// value is what comes back if runs is zero, so callers pass at least 1.
double best_of(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds_of(f));
  return best;
}

// Runs a command with its output discarded; answers false when it fails.
bool run(const std::vector<std::string>& argv) {
  // The pointers borrow the strings in argv, which must outlive the spawn and hold at least the
  // program name. The cast is needed because the spawn call takes non-const pointers; the trailing
  // null ends the list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The p variant looks the name up on PATH, so bare names such as sh and b3sum work here.
  // output_of uses the plain variant and needs a path.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status, so WIFEXITED is tested first and such a run
  // counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// command is built into the shell, hence the sh -c; its exit status alone gives the answer.
bool have(const std::string& tool) { return run({"sh", "-c", "command -v " + tool}); }

// Only the existence of the file is checked, not its content. After changing a generator or its
// parameters, delete the old fixture or give it another name, or the old file goes on being
// measured.
void make_if_missing(const fs::path& p, const std::function<void()>& make) {
  if (fs::exists(p)) return;
  std::printf("  generating %s\n", p.filename().c_str());
  // Generating a large file takes a while, so the notice is pushed out first even when the output
  // is buffered.
  std::fflush(stdout);
  make();
}

void bench_hash(const fs::path& dir, bool gib, int rounds) {
  std::printf("\nHashing (MB/s, warm cache, best of 3)\n");
  std::printf("  %-8s %12s %18s %12s %8s\n", "size", "tovel", "b3sum 1 thread", "b3sum", "ratio");
  const bool b3 = have("b3sum");
  std::vector<std::pair<std::string, std::uint64_t>> sizes = {{"1 MiB", 1ull << 20}, {"64 MiB", 64ull << 20}};
  if (gib) sizes.push_back({"1 GiB", 1ull << 30});
  for (const auto& entry : sizes) {
    const std::string& label = entry.first;
    const std::uint64_t size = entry.second;
    // The size is part of the name, so each size keeps its own file, and the second loop below
    // finds the same files by building the name again. The size also serves as the random seed.
    fs::path file = dir / ("hash-" + std::to_string(size) + ".bin");
    make_if_missing(file, [&] { fx::write_random(file, size, size); });
    (void)tovel::assets::hash_file_hex(file);  // warm the page cache
    double mb = double(size) / 1e6;
    // A small file is hashed so quickly that a few samples would be mostly noise: 1 MiB gets 20
    // runs, 64 MiB and above get 3.
    int runs = size < (64ull << 20) ? 20 : 3;
    double ours = best_of(runs, [&] { (void)tovel::assets::hash_file_hex(file); });
    std::printf("  %-8s %12.0f", label.c_str(), mb / ours);
    if (b3) {
      double one = best_of(runs, [&] { run({"b3sum", "--num-threads", "1", file.string()}); });
      double all = best_of(runs, [&] { run({"b3sum", file.string()}); });
      // The ratio divides throughputs, so above 1 means tovel is faster: 0.1 s against 0.2 s for
      // the same file gives 2.00. The process table further down compares times instead, where the
      // direction is reversed.
      std::printf(" %18.0f %12.0f %8.2f\n", mb / one, mb / all, (mb / ours) / (mb / all));
    } else {
      std::printf(" %18s %12s\n", "(no b3sum)", "");
    }
  }
  std::printf("  (ratio = tovel's throughput / b3sum's with all its threads; b3sum times include starting the\n"
              "   process, tovel's in-process figure does not; both map the file, tovel 16 MiB and up on\n"
              "   several threads)\n");
  if (!b3) return;
  // Whole processes on both sides, as a user runs them.
  std::printf("\nHashing as whole processes, `tovel-assets hash` / `b3sum` (time ratio, %d interleaved rounds of 5 runs)\n",
              rounds);
  for (const auto& entry : sizes) {
    // The 1 GiB file is left out here, since each round would read it ten times.
    if (entry.second > (64ull << 20)) continue;
    fs::path file = dir / ("hash-" + std::to_string(entry.second) + ".bin");
    tovel::bench::RoundRatios r;
    double ours_best = 1e300, peer_best = 1e300;
    for (int round = 0; round < rounds; ++round) {
      // Five starts are timed together and divided by 5, which evens out the jitter of starting a
      // process. Both programs run in the same round, so a slow spell on the machine tends to hit
      // both halves of a pair.
      double ours = seconds_of([&] { for (int i = 0; i < 5; ++i) run({TOVEL_ASSETS_EXE, "hash", file.string()}); }) / 5;
      double peer = seconds_of([&] { for (int i = 0; i < 5; ++i) run({"b3sum", file.string()}); }) / 5;
      ours_best = std::min(ours_best, ours), peer_best = std::min(peer_best, peer);
      r.add(ours, peer);
    }
    std::printf("  %-8s tovel %7.1f ms  b3sum %7.1f ms  ratio %s\n", entry.first.c_str(), ours_best * 1e3,
                peer_best * 1e3, r.text().c_str());
  }
}

// One image to measure: how to print it, where it lies, the format hint handed to sniff, and the
// generator that main calls when the file is missing.
struct ImageFixture {
  std::string label;
  fs::path file;
  std::string ext;
  std::function<void(const fs::path&)> make;
};

// Only describes the files; nothing is written until make is called. The file names do not carry
// the dimensions, so changing a size here has no effect on a folder that already holds the file.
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
    // One sample covers 200 calls, since a single call is too short to time well. A best sample of
    // 0.002 s prints as 0.002 / 200 * 1e6 = 10.0 microseconds.
    std::printf("  %-16s %10.1f\n", img.label.c_str(), t / 200 * 1e6);
  }
}

// Runs `argv` and gives what it printed on its standard output (stderr
// discarded); nullopt when it cannot start or fails.
std::optional<std::string> output_of(const std::vector<std::string>& argv) {
  // Both ends are owned from the start, so that every way out closes them,
  // and neither leaks into another program started meanwhile.
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child. The copy made by dup2 on descriptor 1
  // does not inherit that flag, so the child still has its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  tovel::UniqueFd read_end(fds[0]);
  tovel::UniqueFd write_end(fds[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  pid_t pid = 0;
  // Each step runs only if the previous one succeeded, and rc keeps the first error, so the
  // actions object is destroyed in one place whatever happened.
  int rc = posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();  // the child holds the only writing end: its exit ends the read
  if (rc != 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // The output is read to its end before waiting for the child; waiting first could hang once the
  // pipe is full and the child blocks on writing. An interrupted read is retried, while end of
  // file or another error ends the loop.
  for (ssize_t n; (n = read(read_end.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  // Closed before the wait, so that if reading stopped on an error a child that is still writing
  // gets a broken pipe instead of blocking for ever.
  read_end.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// A file that cannot be opened or is shorter than four bytes fails the read and counts as not ELF.
// The literal is split in two because E is a hexadecimal digit and would otherwise be taken into
// the \x7f escape.
bool is_elf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

// A reference tool that has been found and has answered its version query. exe is the resolved
// path, so later runs start exactly the file that was checked.
struct Peer {
  fs::path exe;
  std::string version;  // the first line of its version output
};

// The first program on PATH, under any of `names`, that is itself an
// executable (a wrapper script would add its interpreter's start-up to the
// peer's time, or stand in for the tool) and whose version output begins
// with `banner`.
std::optional<Peer> find_peer(const std::vector<std::string>& names, const std::string& version_flag,
                              const std::string& banner) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // Walks the colon-separated entries. With "/a:/b" the entries start at 0 and 3; for the last one
  // colon becomes the string length 5, so at becomes 6 and the loop ends. Empty entries are
  // skipped.
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    fs::path dir = dirs.substr(at, colon - at);
    at = colon + 1;
    if (dir.empty()) continue;
    // Directories are the outer loop, so an earlier PATH directory wins over an earlier name; the
    // order of names matters only within one directory.
    for (const auto& name : names) {
      std::error_code ec;
      // canonical follows symbolic links, so a link is judged by the program it leads to. It also
      // reports a missing file through ec, which makes this the existence test.
      fs::path exe = fs::canonical(dir / name, ec);
      if (ec || access(exe.c_str(), X_OK) != 0 || !is_elf(exe)) continue;
      auto out = output_of({exe.string(), version_flag});
      // rfind with position 0 can match only at the start, so this is a prefix test. A program of
      // the right name that prints another banner is passed over and the search goes on.
      if (!out || out->rfind(banner, 0) != 0) continue;
      return Peer{exe, out->substr(0, out->find('\n'))};
    }
  }
  return std::nullopt;
}

// A process that asks one image for its size, as a script would: start-up
// and all. The peer is ImageMagick's `identify -ping`, which reads no pixels.
void bench_sniff_processes(const std::vector<ImageFixture>& images, int rounds) {
  const auto identify = find_peer({"identify", "identify-im7.q16", "identify-im6.q16"}, "-version",
                                  "Version: ImageMagick");
  std::printf("\nSniffing as whole processes, `tovel-assets sniff` / `identify -ping` (milliseconds per process,\n"
              "best round; time ratio over %d interleaved rounds of 20 runs)\n", rounds);
  std::printf("  identify: %s\n", identify ? identify->exe.c_str() : "(not found)");
  for (const auto& img : images) {
    // The process comparison is limited to these three formats; the in-process table above covers
    // the whole fixture list.
    if (img.ext != "jpg" && img.ext != "png" && img.ext != "exr") continue;
    const std::vector<std::string> ours_argv = {TOVEL_ASSETS_EXE, "sniff", img.file.string()};
    // A trial run outside the timing settles whether identify can read this format. If it cannot,
    // tovel is still timed and the row says so, rather than timing a program that merely fails
    // quickly.
    const bool peer_ok = identify && run({identify->exe.string(), "-ping", img.file.string()});
    tovel::bench::RoundRatios r;
    double ours_best = 1e300, peer_best = 1e300;
    for (int round = 0; round < rounds; ++round) {
      double ours = seconds_of([&] { for (int i = 0; i < 20; ++i) run(ours_argv); }) / 20;
      ours_best = std::min(ours_best, ours);
      if (!peer_ok) continue;
      double peer = seconds_of([&] {
        for (int i = 0; i < 20; ++i) run({identify->exe.string(), "-ping", img.file.string()});
      }) / 20;
      peer_best = std::min(peer_best, peer);
      r.add(ours, peer);
    }
    if (peer_ok) {
      std::printf("  %-16s tovel %6.2f  identify %6.2f  ratio %s\n", img.label.c_str(), ours_best * 1e3,
                  peer_best * 1e3, r.text().c_str());
    } else {
      std::printf("  %-16s tovel %6.2f  identify (cannot read it)\n", img.label.c_str(), ours_best * 1e3);
    }
  }
}

// Drops the file's pages from the page cache, so that the next reader
// reads it from the disk.
void evict(const fs::path& p) {
  int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0) return;
  // The kernel drops only clean pages, so a freshly generated fixture has to be written to disk
  // first or the advice below would leave its pages cached.
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// Every side is a whole process doing the whole job: `tovel-assets thumb`
// hashes the source (the pool is keyed by content) and writes its
// thumbnail into an empty pool; the peers read the source and write theirs.
// Cold: the source is dropped from the page cache before every run; warm: it
// was just read. Rounds are interleaved so that a busy machine weighs on all
// sides alike; the best round of each counts.
void bench_thumb(const fs::path& dir, const std::vector<ImageFixture>& images, int rounds) {
  const auto vips = find_peer({"vipsthumbnail"}, "--vips-version", "libvips");
  const auto magick = find_peer({"magick", "convert", "convert-im7.q16", "convert-im7", "convert-im6.q16", "convert-im6"},
                                "-version", "Version: ImageMagick");
  std::printf("\nThumbnails, edge 512, JPEG quality 80 (milliseconds, whole processes, best of %d interleaved rounds)\n",
              rounds);
  std::printf("  tovel:         %s thumb FILE 512 POOL\n", TOVEL_ASSETS_EXE);
  std::printf("  vipsthumbnail: %s\n", vips ? (vips->exe.string() + " (" + vips->version + ")").c_str() : "(not found)");
  std::printf("  ImageMagick:   %s\n",
              magick ? (magick->exe.string() + " (" + magick->version + ")").c_str() : "(not found)");
  std::printf("  cold = source dropped from the page cache before each run; warm = source in the page cache\n");
  std::printf("  %-16s %-5s %10s %14s %12s %8s\n", "source", "case", "tovel", "vipsthumbnail", "ImageMagick",
              "ratio");
  // This folder is deleted before every timed run and again at the end, so nothing worth keeping
  // may be stored under that name in the fixture folder.
  const fs::path pool = dir / "pool";
  // The bracketed suffix is how libvips takes save options in an output name; it sets the same
  // JPEG quality that ImageMagick gets from -quality.
  const std::string vips_out = (dir / "vips-out.jpg").string() + "[Q=80]";
  const std::string magick_out = (dir / "magick-out.jpg").string();
  for (const auto& img : images) {
    // One competitor for the current image. present says the tool was found and holds for both
    // cases; ok and best belong to a single case and are reset before it. A failed run clears ok,
    // and the side is then skipped for the rest of that case.
    struct Side {
      std::vector<std::string> argv;
      bool present;
      bool ok = true;
      double best = 1e300;
    };
    // A PSD opens in ImageMagick as several images, the flattened one first. The [0] selects that
    // one, so a single thumbnail is written instead of one per layer.
    std::string magick_src = img.file.string() + (img.ext == "psd" ? "[0]" : "");
    // The order is fixed: index 0 is tovel and the rest are peers. The times array, the peer loops
    // and the three cell calls all rely on it, so a new tool needs changes there too. An absent
    // tool gets an empty program name, which is never started because present is false.
    std::vector<Side> sides = {
        {{TOVEL_ASSETS_EXE, "thumb", img.file.string(), "512", pool.string()}, true},
        {{vips ? vips->exe.string() : "", img.file.string(), "--size", "512x512", "-o", vips_out}, vips.has_value()},
        {{magick ? magick->exe.string() : "", magick_src, "-thumbnail", "512x512", "-quality", "80", magick_out},
         magick.has_value()},
    };
    for (bool cold : {true, false}) {
      for (auto& s : sides) s.ok = true, s.best = 1e300;
      tovel::bench::RoundRatios ratios;
      if (!cold) {
        for (auto& s : sides)
          if (s.present) s.ok = run(s.argv);  // warms the source and each tool's own files
      }
      for (int round = 0; round < rounds; ++round) {
        double times[3] = {0, 0, 0};
        for (std::size_t i = 0; i < sides.size(); ++i) {
          auto& s = sides[i];
          if (!s.present || !s.ok) continue;
          // Emptying the pool and dropping the source happen before the clock starts, so neither
          // is counted in the run's time.
          fs::remove_all(pool);
          if (cold) evict(img.file);
          bool ok = true;
          double t = seconds_of([&] { ok = run(s.argv); });
          s.ok = s.ok && ok;
          s.best = std::min(s.best, t);
          // Zero marks a run that failed or was skipped, and the search for the fastest peer
          // ignores it. With times of 120, 90 and 300 ms, the pair recorded for the round is 120
          // against 90.
          times[i] = ok ? t : 0;
        }
        double peer = 0;
        for (std::size_t i = 1; i < sides.size(); ++i)
          if (times[i] > 0 && (peer == 0 || times[i] < peer)) peer = times[i];
        if (sides[0].ok) ratios.add(times[0], peer);
      }
      auto cell = [](const Side& s, int width) {
        if (!s.present) return std::printf(" %*s", width, "(none)");
        if (!s.ok) return std::printf(" %*s", width, "(cannot)");
        return std::printf(" %*.1f", width, s.best * 1e3);
      };
      std::printf("  %-16s %-5s", cold ? img.label.c_str() : "", cold ? "cold" : "warm");
      cell(sides[0], 10);
      cell(sides[1], 14);
      cell(sides[2], 12);
      // The first ratio sets best against best, possibly from different rounds and different
      // peers, whereas the per-round text comes from times taken close together. If no peer is
      // usable, peer_best keeps its starting value and the column stays blank.
      double peer_best = 1e300;
      for (std::size_t i = 1; i < sides.size(); ++i)
        if (sides[i].present && sides[i].ok) peer_best = std::min(peer_best, sides[i].best);
      if (sides[0].ok && peer_best < 1e300) {
        std::printf(" %8.2f  per round %s\n", sides[0].best / peer_best, ratios.text().c_str());
      } else {
        std::printf(" %8s\n", "");
      }
    }
  }
  std::printf("  (ratio = tovel's best time / the faster peer's best; per round: tovel's time / the faster peer's\n"
              "   in the same round; below 1 is faster)\n");
  fs::remove_all(pool);
}

// Times the parsing calls inside this process. Each fixture is made just before it is measured, so
// running this section alone needs no image files. There is no separate warming pass; taking the
// best of three lets a slow first read drop out.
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
    // Throughput is in units of 10^6 bytes, as in the hashing table: a 50 MB file read in 0.1 s
    // prints 100.00 ms and 500 MB/s.
    std::printf("  %-18s %10.2f %10.0f\n", m.label.c_str(), t * 1e3, mb / t);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "tovel-assets-bench";
  bool gib = true;
  std::string only;
  int rounds = 5;  // interleaved rounds of the thumbnail pairs
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--no-gib") {
      gib = false;
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      // Text that is not a number gives 0 from atoi and is raised to 1, so there is at least one
      // round and the best times get set. The value also governs the process rounds of the hash
      // and sniff sections.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: tovel-assets-bench [--dir DIR] [--no-gib] [--rounds N] [--only hash|sniff|thumb|stats]\n");
      return 2;
    }
  }
  fs::create_directories(dir);
  std::printf("fixtures in %s\n", dir.c_str());
  auto images = image_fixtures(dir);
  // The image files are slow to make, so they are generated only for the two sections that read
  // them; the hash and stats sections make their own.
  if (only.empty() || only == "sniff" || only == "thumb") {
    for (const auto& img : images) make_if_missing(img.file, [&] { img.make(img.file); });
  }
  if (only.empty() || only == "hash") bench_hash(dir, gib, rounds);
  if (only.empty() || only == "sniff") {
    bench_sniff(images);
    bench_sniff_processes(images, rounds);
  }
  if (only.empty() || only == "thumb") bench_thumb(dir, images, rounds);
  if (only.empty() || only == "stats") bench_stats(dir);
  return 0;
}
