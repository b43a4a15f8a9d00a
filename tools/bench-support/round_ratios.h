#pragma once
// The benches time each pair in interleaved rounds, so that a machine busy
// with other work weighs on both sides of a round alike, and report the
// rounds' ratios by their minimum and median: one quiet round can make a
// best-of figure, the median shows what is typical.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tovel::bench {

struct RoundRatios {
  std::vector<double> ratios;

  void add(double ours, double peer) {
    if (ours > 0 && peer > 0) ratios.push_back(ours / peer);
  }
  bool empty() const { return ratios.empty(); }
  double min() const { return ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()); }
  double median() const {
    if (ratios.empty()) return 0;
    std::vector<double> v = ratios;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  // "min 0.81 median 0.85 (5 rounds)", or "(no rounds)".
  std::string text() const {
    if (ratios.empty()) return "(no rounds)";
    char buf[96];
    std::snprintf(buf, sizeof buf, "min %.2f median %.2f (%zu rounds)", min(), median(), ratios.size());
    return buf;
  }
};

// How many rounds a bench runs when not told: `normal`, or one in the smoke
// run (TOVEL_BENCH_SMOKE set), which only checks that the bench runs.
inline int default_rounds(int normal) {
  const char* smoke = std::getenv("TOVEL_BENCH_SMOKE");
  return smoke != nullptr && *smoke != '\0' ? 1 : normal;
}

}  // namespace tovel::bench
