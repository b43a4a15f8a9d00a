// tovel-ingest-bench: packing MB/s of pack_bundle on generated files beside
// `tar -czf`, tar with `gzip -1` and tar with `pigz -1` (when installed) on
// the same files, as ratios in one run; then the time and size of one job
// file rewrite at 100, 1000 and 5000 items.
//
//   tovel-ingest-bench [--size-mib N] [--files N] [--dir PATH] [--rounds N]
//
// --size-mib sets the two large files (1024 by default), --files the count
// of 1 MiB files (200); --dir the scratch folder (the temporary folder).
// Each set is packed in interleaved rounds (3, or 1 in the smoke run), one
// way after the other in every round; the table shows each way's best
// round, and the rounds' ratios follow by their minimum and median.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ingest/bundle.h"
#include "ingest/job_record.h"
#include "round_ratios.h"

namespace fs = std::filesystem;
using namespace tovel;
using namespace tovel::ingest;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Writes `bytes` of either noise (xorshift) or text-like repeats.
void generate(const fs::path& p, std::uint64_t bytes, bool compressible, std::uint64_t seed) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  // The lowest bit is set because a xorshift started at zero stays there. Seeds 10 and 11 thus
  // both start from 11; main gives such neighbours different kinds, so their files still differ.
  std::uint64_t x = seed | 1;
  static const char* words[] = {"vertex ", "normal ", "0.125 ", "-3.5 ", "texture ", "albedo ", "1024\n", "shot_"};
  for (std::uint64_t done = 0; done < bytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - done));
    if (compressible) {
      std::size_t i = 0;
      while (i < n) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const char* w = words[x % 8];
        // Stops in the middle of a word when the buffer is full, so exactly n bytes are written.
        for (; *w && i < n; ++w) buf[i++] = *w;
      }
    } else {
      // Fills whole groups of 8 only. The sizes main asks for are multiples of 1 MiB, so no tail
      // is left over.
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&buf[i], &x, 8);
      }
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

bool on_path(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Quotes a path for the shell, so that spaces do not split it.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

struct Set {
  std::string label;
  std::vector<fs::path> files;
  // The size of the input files, not of the archives, so that a rate does not depend on how well a
  // tool compresses.
  std::uint64_t bytes = 0;
};

// MB/s of one way of packing every file of the set into its own archive.
double rate(const Set& s, const std::function<bool(const fs::path&)>& pack) {
  bool ok = true;
  double secs = seconds_of([&] {
    // pack(f) stands before ok, so the remaining files are still packed after a failure.
    for (const auto& f : s.files) ok = pack(f) && ok;
  });
  if (!ok) return -1;
  return static_cast<double>(s.bytes) / 1e6 / secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024, count = 200;
  fs::path base = fs::temp_directory_path();
  int rounds = tovel::bench::default_rounds(3);
  // Takes the arguments in pairs. An unknown name is passed over with its value, and a last
  // argument without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") size_mib = std::stoull(argv[i + 1]);
    else if (a == "--files") count = std::stoull(argv[i + 1]);
    else if (a == "--dir") base = argv[i + 1];
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  // The process id keeps the folders of two runs at the same time apart.
  fs::path dir = base / ("tovel-ingest-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "out");
  ::setenv("TMPDIR", (dir / "out").c_str(), 1);  // bundles land beside the other outputs

  std::vector<Set> sets(3);
  sets[0].label = std::to_string(size_mib) + " MiB incompressible";
  sets[0].files = {dir / "noise.exr"};
  generate(sets[0].files[0], size_mib << 20, false, 1);
  sets[1].label = std::to_string(size_mib) + " MiB compressible";
  sets[1].files = {dir / "text.obj"};
  generate(sets[1].files[0], size_mib << 20, true, 2);
  sets[2].label = std::to_string(count) + " x 1 MiB";
  fs::create_directories(dir / "many");
  for (std::uint64_t i = 0; i < count; ++i) {
    fs::path p = dir / "many" / ("tex" + std::to_string(i) + ".png");
    generate(p, 1 << 20, i % 2 == 0, 10 + i);
    sets[2].files.push_back(p);
  }
  // Done after all files are written, as the sizes are read from disk.
  for (auto& s : sets) {
    for (const auto& f : s.files) s.bytes += fs::file_size(f);
  }

  const fs::path out = dir / "out" / "t.tar.gz";
  auto tar_with = [&](const std::string& filter) {
    // filter is captured by copy because tar_with has returned by the time the closure runs; out
    // is captured by reference and outlives it in main.
    return [&, filter](const fs::path& f) {
      std::string cmd = "tar " + filter + " -cf " + quoted(out) + " -C " + quoted(f.parent_path()) + " " +
                        quoted(f.filename());
      bool ok = std::system(cmd.c_str()) == 0;
      // The removal falls inside the timing, as does that of the bundle in pack_bundle's turn, so
      // both sides pay for it.
      fs::remove(out);
      return ok;
    };
  };
  const bool pigz = on_path("pigz");
  std::printf("packing, MB/s (ratio = pack_bundle / tool)\n");
  std::printf("%-26s %12s %12s %9s %12s %9s %12s %9s\n", "set", "pack_bundle", "tar -czf", "ratio", "gzip -1",
              "ratio", "pigz -1", "ratio");
  std::vector<std::string> per_round;
  for (const auto& s : sets) {
    tovel::bench::RoundRatios vs_tz, vs_g1, vs_p1;
    double ours = -1, tz = -1, g1 = -1, p1 = -1;
    for (int round = 0; round < rounds; ++round) {
      const double o = rate(s, [](const fs::path& f) {
        auto b = pack_bundle(f);
        if (!b) {
          std::fprintf(stderr, "pack_bundle: %s\n", b.error().message.c_str());
          return false;
        }
        fs::remove(*b);
        return true;
      });
      const double t = rate(s, tar_with("-z"));
      const double g = rate(s, tar_with("-I 'gzip -1'"));
      // Without pigz this is -1, which is dropped from the ratios, and its columns show "(none)"
      // and "-".
      const double q = pigz ? rate(s, tar_with("-I 'pigz -1'")) : -1;
      // These are rates, so the best round is the largest. The start value of -1 gives way to the
      // first round that succeeds.
      ours = std::max(ours, o), tz = std::max(tz, t), g1 = std::max(g1, g), p1 = std::max(p1, q);
      // Ratios of rates, so above 1 pack_bundle is faster: 300 MB/s against 100 MB/s gives 3.00.
      vs_tz.add(o, t), vs_g1.add(o, g), vs_p1.add(o, q);
    }
    // The ratio here divides the two best rates, which may come from different rounds, so it can
    // differ from the minimum and median printed later.
    std::printf("%-26s %12.1f %12.1f %9.2f %12.1f %9.2f", s.label.c_str(), ours, tz, ours / tz, g1, ours / g1);
    if (pigz) {
      std::printf(" %12.1f %9.2f\n", p1, ours / p1);
    } else {
      std::printf(" %12s %9s\n", "(none)", "-");
    }
    // Kept until the table is complete, so that these lines do not break it up.
    per_round.push_back(s.label + ": tar -czf " + vs_tz.text() + "; gzip -1 " + vs_g1.text() +
                        (pigz ? "; pigz -1 " + vs_p1.text() : std::string()));
  }
  std::printf("ratios per round (pack_bundle / tool, MB/s):\n");
  for (const auto& line : per_round) std::printf("  %s\n", line.c_str());
  std::printf("\njob file rewrite (persist_ingest_job)\n%8s %12s %14s %12s\n", "items", "ms", "serialise ms", "bytes");
  for (std::size_t n : {100, 1000, 5000}) {
    IngestJob job;
    // The fixed id makes each rewrite replace the same file, and the size is read from that name
    // below.
    job.id = "ing-00000000-0000-4000-8000-000000000000";
    job.scope = "vault";
    job.coll = "bundles";
    job.note = "Upload from the desktop";
    for (std::size_t i = 0; i < n; ++i) {
      IngestItem it;
      it.id = "i" + std::to_string(i);
      it.path = "/home/artist/Projects/show/shots/sh" + std::to_string(i) + "/plate_v003.exr";
      it.name = "plate_v003.exr";
      it.file_id_base = "plate";
      it.state = IngestItemState::Uploaded;
      it.size_bytes = 104857600;
      it.content_id = "blake3:" + std::string(64, 'a');
      it.file_id = "plate-aaaaaaaa";
      it.attempts = 1;
      it.row = Json({{"path", "/v1/plugin-files/vault/bundles/plate-aaaaaaaa"}, {"v", 1}, {"unchanged", false}});
      it.updated_at = 1767000000000;
      it.probe = media::new_probe("image", "exr");
      job.items.push_back(std::move(it));
    }
    // Fewer runs for the largest job, to keep the bench short. The table shows the average: 0.1 s
    // over 20 runs is 5 ms.
    const int runs = n >= 5000 ? 5 : 20;
    double secs = seconds_of([&] {
      for (int r = 0; r < runs; ++r) (void)persist_ingest_job(dir / "jobs", job);
    });
    // Rendering is timed by itself, without a file, to show beside the full rewrite how much
    // building the text costs.
    double ser = seconds_of([&] {
      for (int r = 0; r < runs; ++r) (void)render_ingest_job(job);
    });
    std::printf("%8zu %12.2f %14.2f %12ju\n", n, secs * 1000 / runs, ser * 1000 / runs,
                static_cast<std::uintmax_t>(fs::file_size(dir / "jobs" / (job.id + ".json"))));
  }
  std::error_code ec;
  // The error_code form does not throw, so a folder that cannot be removed does not spoil a
  // finished run.
  fs::remove_all(dir, ec);
  return 0;
}
