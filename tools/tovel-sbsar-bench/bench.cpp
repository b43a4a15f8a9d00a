// Decoder benchmark: each stream decoded by ours and by liblzma's raw
// decoder in one run, in MB/s of output, and their ratio. Streams are
// generated on first use into DIR (default: sbsar-bench beside the binary)
// and kept for later runs. The two decoders take turns, one run each per
// round (--runs rounds, 3 unless given, 1 in the smoke run); the table
// shows each one's best round, and the rounds' ratios follow by minimum
// and median.
//   tovel-sbsar-bench [--dir DIR] [--runs N]
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <tovel/sbsar/lzma.h>

#include "round_ratios.h"

#include "sbsar_fixtures.h"

namespace fx = tovel::sbsar::fixtures;
namespace fs = std::filesystem;

namespace {

struct Stream {
  std::string name;
  bool lzma2;
  std::function<std::string()> make;
  fx::ByteVec packed;
  std::size_t size = 0;
};

fx::ByteVec read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return fx::ByteVec(std::istreambuf_iterator<char>(in), {});
}

// liblzma's raw decoder straight into one output buffer.
std::size_t liblzma_decode(const Stream& s, std::vector<std::uint8_t>& out) {
  lzma_options_lzma opt{};
  opt.dict_size = std::uint32_t(std::max<std::size_t>(s.size, 4096));
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  lzma_filter filters[] = {{s.lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream z = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&z, filters) != LZMA_OK) return 0;
  z.next_in = s.packed.data();
  z.avail_in = s.packed.size();
  z.next_out = out.data();
  z.avail_out = out.size();
  while (z.avail_out > 0) {
    const lzma_ret r = lzma_code(&z, LZMA_FINISH);
    if (r != LZMA_OK) break;
  }
  const std::size_t n = out.size() - z.avail_out;
  lzma_end(&z);
  return n;
}

template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::path(argv[0]).parent_path() / "sbsar-bench";
  int runs = tovel::bench::default_rounds(3);
  unsigned shift = 0;  // --small: every stream 1/32 of its size, for a quick check that the tool runs
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--small") {
      shift = 5;
    } else {
      std::fprintf(stderr, "usage: tovel-sbsar-bench [--dir DIR] [--runs N] [--small]\n");
      return 2;
    }
  }
  fs::create_directories(dir);
  const std::size_t text_n = (32u << 20) >> shift, rep_n = (64u << 20) >> shift, rnd_n = (16u << 20) >> shift;
  auto text = [text_n] { return fx::xml_like_text(text_n); };
  auto rep = [rep_n] { return fx::repetitive_xml(rep_n); };
  auto rnd = [rnd_n] { return fx::random_bytes(rnd_n); };
  auto named = [](const char* what, std::size_t n, const char* ext) {
    return std::string(what) + "-" + (n >= (1u << 20) ? std::to_string(n >> 20) + "M" : std::to_string(n >> 10) + "K") + ext;
  };
  std::vector<Stream> streams = {
      {named("xml-like", text_n, ".lzma"), false, text, {}, 0},  {named("xml-like", text_n, ".lzma2"), true, text, {}, 0},
      {named("repetitive", rep_n, ".lzma"), false, rep, {}, 0}, {named("repetitive", rep_n, ".lzma2"), true, rep, {}, 0},
      {named("random", rnd_n, ".lzma"), false, rnd, {}, 0},     {named("random", rnd_n, ".lzma2"), true, rnd, {}, 0},
  };
  for (auto& s : streams) {
    const fs::path file = dir / s.name;
    const fs::path size_file = dir / (s.name + ".size");
    if (!fs::exists(file) || !fs::exists(size_file)) {
      std::fprintf(stderr, "generating %s\n", file.c_str());
      const std::string data = s.make();
      const fx::ByteVec packed = s.lzma2 ? fx::lzma2_encode(data) : fx::lzma_encode(data);
      fx::write_file(file, packed);
      fx::write_file(size_file, std::to_string(data.size()));
    }
    s.packed = read_all(file);
    const auto size_text = read_all(size_file);
    s.size = std::stoull(std::string(size_text.begin(), size_text.end()));
  }

  std::printf("%-22s %10s %7s %12s %12s %7s\n", "stream", "output", "ratio", "ours MB/s", "liblzma MB/s", "ours/lib");
  const std::uint8_t props[] = {0x5D};
  std::vector<std::string> per_round;
  for (const auto& s : streams) {
    std::size_t ours_n = 0;
    std::vector<std::uint8_t> buf(s.size);
    std::size_t lib_n = 0;
    double ours = 1e300, lib = 1e300;
    tovel::bench::RoundRatios ratios;
    for (int round = 0; round < runs; ++round) {
      const double o = best_seconds(1, [&] {
        auto out = s.lzma2 ? tovel::sbsar::lzma2_decode(s.packed, s.size) : tovel::sbsar::lzma_decode(props, s.packed, s.size);
        ours_n = out ? out->size() : 0;
      });
      const double l = best_seconds(1, [&] { lib_n = liblzma_decode(s, buf); });
      ours = std::min(ours, o), lib = std::min(lib, l);
      ratios.add(l, o);  // a rate ratio, as the column: above 1, ours is faster
    }
    const double mb = double(s.size) / 1e6;
    std::printf("%-22s %10zu %7.2f %12.1f %12.1f %7.2f%s\n", s.name.c_str(), s.size,
                double(s.size) / double(s.packed.size()), mb / ours, mb / lib, lib / ours,
                ours_n == s.size && lib_n == s.size ? "" : "  (size mismatch)");
    per_round.push_back(s.name + ": ours/lib " + ratios.text());
  }
  std::printf("per round:\n");
  for (const auto& line : per_round) std::printf("  %s\n", line.c_str());
  return 0;
}
