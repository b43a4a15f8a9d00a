#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "codecs.h"

namespace tovel::assets::detail {
namespace {

// For each output sample, the first input index and the normalised weights
// of a triangle filter whose support grows with the reduction factor.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // count[i] weights per output i, concatenated
  std::vector<std::size_t> offset;
};

// The input run [first, first + count) that output sample i draws on.
struct Window {
  std::uint32_t first;
  std::uint32_t count;
  double centre;
  double scale;
};

Window window(std::uint32_t in, std::uint32_t out, std::uint32_t i) {
  double ratio = double(in) / double(out);
  double scale = std::max(ratio, 1.0);
  double support = scale;  // the triangle's radius is 1 at unit scale
  double centre = (i + 0.5) * ratio;
  auto left = static_cast<std::int64_t>(std::floor(centre - support));
  auto right = static_cast<std::int64_t>(std::ceil(centre + support));
  left = std::clamp<std::int64_t>(left, 0, std::int64_t(in) - 1);
  right = std::clamp<std::int64_t>(right, left + 1, std::int64_t(in));
  return Window{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(right - left), centre, scale};
}

// Weights of all windows of one axis together.
std::uint64_t weight_count(std::uint32_t in, std::uint32_t out) {
  std::uint64_t n = 0;
  for (std::uint32_t i = 0; i < out; ++i) n += window(in, out, i).count;
  return n;
}

// At most this many output rows have a source row in their windows at once:
// the accumulators the resampler keeps.
std::uint32_t open_rows(std::uint32_t in, std::uint32_t out) {
  std::uint32_t ring = 1;
  for (std::uint32_t y = 0, lo = 0; y < out; ++y) {
    const std::uint32_t first = window(in, out, y).first;
    while (true) {
      Window w = window(in, out, lo);
      if (w.first + w.count > first) break;
      ++lo;
    }
    ring = std::max(ring, y - lo + 1);
  }
  return ring;
}

Taps make_taps(std::uint32_t in, std::uint32_t out) {
  Taps t;
  t.first.resize(out);
  t.count.resize(out);
  t.offset.resize(out);
  t.weights.reserve(weight_count(in, out));
  for (std::uint32_t i = 0; i < out; ++i) {
    const Window win = window(in, out, i);
    t.first[i] = win.first;
    t.count[i] = win.count;
    t.offset[i] = t.weights.size();
    double sum = 0;
    std::size_t start = t.weights.size();
    for (std::int64_t j = win.first; j < std::int64_t(win.first) + win.count; ++j) {
      double x = (double(j) - (win.centre - 0.5)) / win.scale;
      double w = std::max(0.0, 1.0 - std::abs(x));
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum > 0) {
      for (std::size_t k = start; k < t.weights.size(); ++k) t.weights[k] = static_cast<float>(t.weights[k] / sum);
    }
  }
  return t;
}

std::uint64_t taps_bytes(std::uint32_t in, std::uint32_t out) {
  return std::uint64_t(out) * (2 * sizeof(std::uint32_t) + sizeof(std::size_t)) + weight_count(in, out) * sizeof(float);
}

std::uint8_t to_byte(float v) {
  v = std::round(v);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

}  // namespace

Dims fit_dims(Dims source, std::uint32_t edge) {
  std::uint32_t m = std::max(source.width, source.height);
  if (m <= edge) return source;
  double s = double(edge) / double(m);
  auto side = [s](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(double(v) * s)));
  };
  return Dims{side(source.width), side(source.height)};
}

// Output rows are finished in order; the rows whose windows are open form a
// contiguous run [done, next), each with its accumulator of the source width.
struct RowResampler::State {
  std::uint32_t src_width, src_height;
  Taps vt, ht;
  Image out;
  std::uint32_t next_src = 0;  // index of the next source row
  std::uint32_t done = 0;      // output rows finished
  std::uint32_t opened = 0;    // output rows whose accumulator exists
  std::vector<std::vector<float>> acc;  // by output row % ring size

  void finish_row(std::uint32_t y) {
    std::vector<float>& a = acc[y % acc.size()];
    std::uint8_t* dst = out.rgba.data() + std::size_t(y) * out.width * 4;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const float* w = ht.weights.data() + ht.offset[x];
      float r = 0, g = 0, b = 0, al = 0;
      const float* p = a.data() + std::size_t(ht.first[x]) * 4;
      for (std::uint32_t k = 0; k < ht.count[x]; ++k, p += 4) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
        al += w[k] * p[3];
      }
      dst[4 * x] = to_byte(r);
      dst[4 * x + 1] = to_byte(g);
      dst[4 * x + 2] = to_byte(b);
      dst[4 * x + 3] = to_byte(al);
    }
  }
};

RowResampler::RowResampler(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t width,
                           std::uint32_t height)
    : s_(new State{src_width, src_height, make_taps(src_height, height), make_taps(src_width, width), {}, 0, 0, 0, {}}) {
  s_->out.width = width;
  s_->out.height = height;
  s_->out.rgba.resize(std::size_t(width) * height * 4);
  s_->acc.resize(open_rows(src_height, height));
}

RowResampler::~RowResampler() { delete s_; }

void RowResampler::push(const std::uint8_t* row) {
  State& s = *s_;
  const std::uint32_t j = s.next_src++;
  const std::size_t n = std::size_t(s.src_width) * 4;
  // Open every output row whose window starts at or before this row.
  while (s.opened < s.out.height && s.vt.first[s.opened] <= j) {
    auto& a = s.acc[s.opened % s.acc.size()];
    a.assign(n, 0.0f);
    ++s.opened;
  }
  for (std::uint32_t y = s.done; y < s.opened; ++y) {
    const std::uint32_t first = s.vt.first[y];
    if (j < first || j >= first + s.vt.count[y]) continue;
    const float wk = s.vt.weights[s.vt.offset[y] + (j - first)];
    float* a = s.acc[y % s.acc.size()].data();
    for (std::size_t i = 0; i < n; ++i) a[i] += wk * float(row[i]);
  }
  // Close the rows whose window ended with this one.
  while (s.done < s.opened && s.vt.first[s.done] + s.vt.count[s.done] <= j + 1) s.finish_row(s.done++);
}

Image RowResampler::take() {
  State& s = *s_;
  while (s.done < s.opened) s.finish_row(s.done++);
  return std::move(s.out);
}

std::uint64_t resample_bytes(Dims source, Dims out) {
  if (source.width == 0 || source.height == 0 || out.width == 0 || out.height == 0) return 0;
  const std::uint64_t accumulators = std::uint64_t(open_rows(source.height, out.height)) *
                                     (std::uint64_t(source.width) * 4 * sizeof(float) + sizeof(std::vector<float>));
  return std::uint64_t(out.width) * out.height * 4 + taps_bytes(source.height, out.height) +
         taps_bytes(source.width, out.width) + accumulators;
}

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

std::expected<void, std::string> check_thumb_budget(Dims source, std::uint32_t edge, std::uint64_t decoder_bytes) {
  const Dims want = fit_dims(source, edge);
  const bool kept = want.width == source.width && want.height == source.height;
  const std::uint64_t resize = kept ? 0 : resample_bytes(source, want);
  if (decoder_bytes > kDecodeLimit || resize > kDecodeLimit - decoder_bytes) {
    return std::unexpected(std::string(kBudgetError));
  }
  return {};
}

Image resize_triangle(const Image& src, std::uint32_t width, std::uint32_t height) {
  RowResampler r(src.width, src.height, width, height);
  const std::size_t row = std::size_t(src.width) * 4;
  for (std::uint32_t y = 0; y < src.height; ++y) r.push(src.rgba.data() + y * row);
  return r.take();
}

std::uint8_t tonemap_colour(float v) {
  if (!(v > 0)) v = 0;  // negative and not-a-number
  float t = v / (1.0f + v);
  float g = std::pow(t, 0.45454544f);
  float b = g * 255.0f + 0.5f;
  if (std::isnan(b)) return 0;
  return static_cast<std::uint8_t>(std::clamp(b, 0.0f, 255.0f));
}

std::uint8_t tonemap_alpha(float a) {
  if (std::isnan(a)) return 0;
  float b = std::clamp(a, 0.0f, 1.0f) * 255.0f + 0.5f;
  return static_cast<std::uint8_t>(b);
}

namespace {

std::uint8_t byte_of_t(float t) {
  float g = std::pow(t, 0.45454544f);
  float b = g * 255.0f + 0.5f;
  if (std::isnan(b)) return 0;
  return static_cast<std::uint8_t>(std::clamp(b, 0.0f, 255.0f));
}

// steps[b] = the smallest t in [0, 1] whose byte is at least b + 1. base[k]
// = the byte of the smallest t whose float bits, shifted right by 13, are k.
// Within one such bucket t changes by under 0.1 %, so the byte steps at most
// once: the answer is base[k], plus one when t has reached the next step.
struct Tables {
  static constexpr int kShift = 13;
  float steps[256];
  std::vector<std::uint8_t> base;
  Tables() {
    for (int b = 1; b <= 255; ++b) {
      std::uint32_t lo = 0, hi = 0x3F800000;  // bit patterns of 0.0f and 1.0f
      if (byte_of_t(1.0f) < b) {
        steps[b - 1] = 2.0f;  // never reached
        continue;
      }
      while (lo < hi) {
        std::uint32_t mid = lo + (hi - lo) / 2;
        float t;
        std::memcpy(&t, &mid, sizeof t);
        if (byte_of_t(t) >= b) hi = mid; else lo = mid + 1;
      }
      std::memcpy(&steps[b - 1], &lo, sizeof lo);
    }
    steps[255] = 2.0f;
    base.resize((0x3F800000u >> kShift) + 1);
    for (std::size_t k = 0; k < base.size(); ++k) {
      std::uint32_t bits = static_cast<std::uint32_t>(k << kShift);
      float t;
      std::memcpy(&t, &bits, sizeof t);
      base[k] = byte_of_t(t);
    }
  }
  std::uint8_t map(float v) const {
    if (!(v > 0)) return 0;
    float t = v / (1.0f + v);
    if (!(t <= 1.0f)) return 0;  // not-a-number from an infinite input
    std::uint32_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    std::uint8_t b = base[bits >> kShift];
    return static_cast<std::uint8_t>(b + (t >= steps[b] ? 1 : 0));
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

std::uint8_t tonemap_colour_fast(float v) { return tables().map(v); }

void tonemap_rgba(const float* in, std::uint8_t* out, std::size_t pixels) {
  const Tables& t = tables();
  for (std::size_t i = 0; i < pixels; ++i) {
    out[4 * i + 0] = t.map(in[4 * i + 0]);
    out[4 * i + 1] = t.map(in[4 * i + 1]);
    out[4 * i + 2] = t.map(in[4 * i + 2]);
    out[4 * i + 3] = tonemap_alpha(in[4 * i + 3]);
  }
}

}  // namespace tovel::assets::detail
