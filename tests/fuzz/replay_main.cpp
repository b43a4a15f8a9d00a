// Runs a fuzz target without libFuzzer: over every file named on the command
// line (or found in named folders), and over a fixed set of mutations of
// each (truncations, bit flips, byte runs), so that the normal test run
// exercises every target briefly and deterministically.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::uint8_t> read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::size_t run_with_mutations(const std::vector<std::uint8_t>& seed, int mutations) {
  std::size_t runs = 0;
  auto run = [&](const std::vector<std::uint8_t>& b) {
    LLVMFuzzerTestOneInput(b.data(), b.size());
    ++runs;
  };
  run(seed);
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed.size();
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (int m = 0; m < mutations && !seed.empty(); ++m) {
    std::vector<std::uint8_t> b = seed;
    switch (m % 4) {
      case 0: b.resize(next() % b.size()); break;
      case 1:
        for (int k = 0; k < 8; ++k) b[next() % b.size()] ^= std::uint8_t(1u << (next() % 8));
        break;
      case 2: {
        std::size_t at = next() % b.size();
        std::size_t len = std::min<std::size_t>(b.size() - at, 1 + next() % 16);
        std::uint8_t v = (next() & 1) ? 0xFF : 0x00;
        for (std::size_t i = 0; i < len; ++i) b[at + i] = v;
        break;
      }
      case 3: b[next() % b.size()] = std::uint8_t(next()); break;
    }
    run(b);
  }
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  int mutations = 64;
  std::size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--mutations=", 0) == 0) {
      mutations = std::stoi(arg.substr(12));
      continue;
    }
    std::filesystem::path p = arg;
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (e.is_regular_file()) runs += run_with_mutations(read(e.path()), mutations);
      }
    } else {
      runs += run_with_mutations(read(p), mutations);
    }
  }
  std::printf("%zu inputs ran\n", runs);
  return runs > 0 ? 0 : 1;
}
