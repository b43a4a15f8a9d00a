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

Taps make_taps(std::uint32_t in, std::uint32_t out) {
  Taps t;
  t.first.resize(out);
  t.count.resize(out);
  t.offset.resize(out);
  double ratio = double(in) / double(out);
  double scale = std::max(ratio, 1.0);
  double support = scale;  // the triangle's radius is 1 at unit scale
  for (std::uint32_t i = 0; i < out; ++i) {
    double centre = (i + 0.5) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(centre - support));
    auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    left = std::clamp<std::int64_t>(left, 0, std::int64_t(in) - 1);
    right = std::clamp<std::int64_t>(right, left + 1, std::int64_t(in));
    t.first[i] = static_cast<std::uint32_t>(left);
    t.count[i] = static_cast<std::uint32_t>(right - left);
    t.offset[i] = t.weights.size();
    double sum = 0;
    std::size_t start = t.weights.size();
    for (std::int64_t j = left; j < right; ++j) {
      double x = (double(j) - (centre - 0.5)) / scale;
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

std::uint8_t to_byte(float v) {
  v = std::round(v);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

}  // namespace

Image resize_triangle(const Image& src, std::uint32_t width, std::uint32_t height) {
  const std::size_t src_row = std::size_t(src.width) * 4;
  Taps vt = make_taps(src.height, height);
  Taps ht = make_taps(src.width, width);
  Image out;
  out.width = width;
  out.height = height;
  out.rgba.resize(std::size_t(width) * height * 4);
  // One output row at a time: the vertical pass fills one floating-point row
  // of the source's width, the horizontal pass reduces it to the new width.
  // Memory stays one row whatever the source's shape.
  std::vector<float> acc(src_row);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* vw = vt.weights.data() + vt.offset[y];
    for (std::uint32_t k = 0; k < vt.count[y]; ++k) {
      const std::uint8_t* in = src.rgba.data() + std::size_t(vt.first[y] + k) * src_row;
      const float wk = vw[k];
      float* a = acc.data();
      for (std::size_t i = 0; i < src_row; ++i) a[i] += wk * float(in[i]);
    }
    std::uint8_t* dst = out.rgba.data() + std::size_t(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = ht.weights.data() + ht.offset[x];
      float r = 0, g = 0, b = 0, a = 0;
      const float* p = acc.data() + std::size_t(ht.first[x]) * 4;
      for (std::uint32_t k = 0; k < ht.count[x]; ++k, p += 4) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
        a += w[k] * p[3];
      }
      dst[4 * x] = to_byte(r);
      dst[4 * x + 1] = to_byte(g);
      dst[4 * x + 2] = to_byte(b);
      dst[4 * x + 3] = to_byte(a);
    }
  }
  return out;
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
