// tovel-media-bench: per-file time of our container header readers against
// ffprobe on the same generated files, printed as a ratio. Not run by the
// tests. Needs ffmpeg and ffprobe on PATH to make and compare the files.
//
//   tovel-media-bench [ITERATIONS] [ROUNDS]
//
// Each file is timed in interleaved rounds (ROUNDS, 3 unless given, 1 in the
// smoke run): our reader, the tool, ffprobe in turn. The columns show each
// side's best round; the rounds' ratios follow by minimum and median.
// Files: an MP4 with 'moov' first, one whose 'moov' follows a 256 MiB
// 'mdat' (sparse on disk), a MOV with a timecode track, an AVI. Columns:
// our reader in process, `tovel-media probe` as a process without ffprobe
// on PATH, `ffprobe -v error -print_format json -show_format -show_streams`.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "round_ratios.h"
#include "tovel/media/byte_source.h"
#include "tovel/media/containers.h"
#include "tovel/media/locate.h"
#include "tovel/media/probe_file.h"
#include "tovel/tools/child_process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::vector<char> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Copies the 'moov' box of a generated clip behind a 256 MiB 'mdat' whose
// bytes are a hole in the file.
bool make_late_moov(const fs::path& src, const fs::path& out) {
  auto b = slurp(src);
  std::size_t pos = 0;
  std::vector<char> ftyp, moov;
  while (pos + 8 <= b.size()) {
    std::uint32_t size = (std::uint8_t(b[pos]) << 24) | (std::uint8_t(b[pos + 1]) << 16) |
                         (std::uint8_t(b[pos + 2]) << 8) | std::uint8_t(b[pos + 3]);
    std::string type(b.data() + pos + 4, 4);
    if (size < 8 || pos + size > b.size()) break;
    if (type == "ftyp") ftyp.assign(b.begin() + pos, b.begin() + pos + size);
    if (type == "moov") moov.assign(b.begin() + pos, b.begin() + pos + size);
    pos += size;
  }
  if (ftyp.empty() || moov.empty()) return false;
  const std::uint64_t mdat = 256ull << 20;
  int fd = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  unsigned char head[16] = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
  for (int i = 0; i < 8; ++i) head[8 + i] = std::uint8_t(mdat >> (56 - 8 * i));
  bool ok = ::pwrite(fd, ftyp.data(), ftyp.size(), 0) == ssize_t(ftyp.size()) &&
            ::pwrite(fd, head, 16, off_t(ftyp.size())) == 16 &&
            ::pwrite(fd, moov.data(), moov.size(), off_t(ftyp.size() + mdat)) == ssize_t(moov.size());
  ::close(fd);
  return ok;
}

double process_ms(const std::string& program, const std::vector<std::string>& args, int runs) {
  auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    auto r = tovel::tools::run_captured(program, args, {.limit = std::chrono::seconds(60), .discard_stderr = true});
    if (!r || !r->status.success()) return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (iterations < 1) iterations = 1;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : tovel::bench::default_rounds(3);
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("tovel-media-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string ff = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=1280x720:rate=30000/1001 -t 2 ";
  if (!sh(ff + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -movflags +faststart '" + (dir / "first.mp4").string() + "'") ||
      !sh(ff + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + (dir / "end.mp4").string() + "'") ||
      !sh(ff + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -timecode '01:00:00;00' '" + (dir / "tc.mov").string() + "'") ||
      !sh(ff + "-c:v mpeg4 '" + (dir / "clip.avi").string() + "'") ||
      !make_late_moov(dir / "end.mp4", dir / "late.mp4")) {
    std::fprintf(stderr, "tovel-media-bench: could not make the files with ffmpeg\n");
    return 1;
  }
  auto ffprobe = tovel::media::locate_tool("ffprobe");
  if (!ffprobe) {
    std::fprintf(stderr, "tovel-media-bench: ffprobe not found\n");
    return 1;
  }
  fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "tovel-media";
  // The tool runs with a PATH and data directory that hold no ffprobe, so it
  // answers from the headers alone.
  fs::create_directories(dir / "no-tools");
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("TOVEL_DATA_DIR", (dir / "data").c_str(), 1);

  std::printf("%-10s %12s %18s %14s %12s %14s\n", "file", "ours (us)", "tovel-media (ms)", "ffprobe (ms)",
              "ratio", "ratio (tool)");
  const int runs = 20;
  std::vector<std::string> per_round;
  for (const char* name : {"first.mp4", "late.mp4", "tc.mov", "clip.avi"}) {
    fs::path file = dir / name;
    bool avi = tovel::media::probe_extension(file) == "avi";
    std::string ext = tovel::media::probe_extension(file);
    bool found = true;
    double ours_us = 1e300, tool_ms = 1e300, ff_ms = 1e300;
    tovel::bench::RoundRatios vs_ours, vs_tool;
    for (int round = 0; round < rounds; ++round) {
      auto start = Clock::now();
      for (int i = 0; i < iterations; ++i) {
        auto src = tovel::media::FileSource::open(file);
        auto p = avi ? tovel::media::probe_avi(*src) : tovel::media::probe_mp4(*src, ext);
        found = found && p.has_value();
      }
      const double o = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / iterations;
      ::setenv("PATH", (dir / "no-tools").c_str(), 1);
      const double t = process_ms(tool.string(), {"probe", file.string()}, runs);
      ::setenv("PATH", saved_path.c_str(), 1);
      const double f = process_ms(ffprobe->string(),
                                  {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", file.string()},
                                  runs);
      ours_us = std::min(ours_us, o), tool_ms = std::min(tool_ms, t), ff_ms = std::min(ff_ms, f);
      vs_ours.add(f * 1000.0, o);
      vs_tool.add(f, t);
    }
    std::printf("%-10s %12.2f %18.2f %14.2f %11.0fx %13.1fx%s\n", name, ours_us, tool_ms, ff_ms,
                ff_ms * 1000.0 / ours_us, ff_ms / tool_ms, found ? "" : "  (no header result)");
    per_round.push_back(std::string(name) + ": ratio " + vs_ours.text() + "; ratio (tool) " + vs_tool.text());
  }
  std::printf("per round:\n");
  for (const auto& line : per_round) std::printf("  %s\n", line.c_str());
  std::printf("ratio: ffprobe's time per file over our reader's in process; ratio (tool): over `tovel-media probe`'s\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
