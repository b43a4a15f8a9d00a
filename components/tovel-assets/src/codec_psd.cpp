// The flattened composite of a version-1 Photoshop document: the merged
// image data stored after the layers. A bounds-checked reader of its own:
// every length comes from the file and is checked against what the file and
// the decode limit allow, so a hostile or truncated document is an error.
#include <algorithm>
#include <cstring>

#include "codecs.h"
#include "io.h"

namespace tovel::assets::detail {
namespace {

struct Failure {
  std::string message;
};

class Input {
 public:
  explicit Input(int fd) : reader_(fd, 64 * 1024) {}
  void bytes(void* out, std::size_t n) {
    if (reader_.read(out, n) != n) fail_read();
  }
  std::uint16_t u16() {
    std::uint8_t b[2];
    bytes(b, 2);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }
  std::uint32_t u32() {
    std::uint8_t b[4];
    bytes(b, 4);
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  }
  void skip(std::uint64_t n) {
    while (n > 0) {
      std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, 1 << 30));
      reader_.skip(step);
      if (reader_.read_past_end() || reader_.error()) fail_read();
      n -= step;
    }
  }

 private:
  [[noreturn]] void fail_read() {
    if (reader_.error()) throw Failure{errno_text(reader_.error())};
    throw Failure{"truncated file"};
  }
  BufferedReader reader_;
};

// PackBits: a header byte n, then n + 1 literal bytes (n >= 0) or one byte
// repeated 1 - n times (n < 0); -128 is padding.
void unpack_row(const std::uint8_t* in, std::size_t len, std::uint8_t* out, std::size_t width) {
  std::size_t i = 0, o = 0;
  while (i < len) {
    auto n = static_cast<std::int8_t>(in[i++]);
    if (n >= 0) {
      std::size_t count = std::size_t(n) + 1;
      if (i + count > len || o + count > width) throw Failure{"corrupt RLE data"};
      std::memcpy(out + o, in + i, count);
      i += count, o += count;
    } else if (n != -128) {
      std::size_t count = std::size_t(1 - n);
      if (i >= len || o + count > width) throw Failure{"corrupt RLE data"};
      std::memset(out + o, in[i++], count);
      o += count;
    }
  }
  if (o != width) throw Failure{"corrupt RLE data"};
}

Image read_composite(int fd, std::uint32_t edge) {
  Input in(fd);
  std::uint8_t sig[4];
  in.bytes(sig, 4);
  if (std::memcmp(sig, "8BPS", 4) != 0) throw Failure{"not a Photoshop document"};
  std::uint16_t version = in.u16();
  if (version != 1) throw Failure{"unsupported version " + std::to_string(version)};
  in.skip(6);
  std::uint16_t channels = in.u16();
  std::uint32_t height = in.u32();
  std::uint32_t width = in.u32();
  std::uint16_t depth = in.u16();
  std::uint16_t mode = in.u16();
  if (channels < 1 || channels > 56) throw Failure{"unsupported channel count " + std::to_string(channels)};
  if (depth != 8 && depth != 16) throw Failure{"unsupported bit depth " + std::to_string(depth)};
  // Colour channels and the first extra channel, which is the composite's
  // transparency.
  int colour;
  if (mode == 3) {
    colour = 3;
  } else if (mode == 1 || mode == 8) {
    colour = 1;
  } else {
    throw Failure{"unsupported colour mode " + std::to_string(mode)};
  }
  if (channels < colour) throw Failure{"too few channels for the colour mode"};
  const bool alpha = channels > colour;
  in.skip(in.u32());  // colour mode data
  in.skip(in.u32());  // image resources
  in.skip(in.u32());  // layers and masks
  Image img;
  img.width = width;
  img.height = height;
  if (width == 0 || height == 0) return img;
  const std::size_t pixels = std::size_t(width) * height;
  if (pixels > kDecodeLimit / 4) throw Failure{std::string(kBudgetError)};
  const std::size_t bps = depth / 8;
  const std::size_t row_bytes = std::size_t(width) * bps;
  // The composite, one row of samples (twice: the packed and the unpacked
  // run), the RLE row lengths, and the fitting to the thumbnail.
  const std::uint64_t held = std::uint64_t(pixels) * 4 + 2 * std::uint64_t(row_bytes) +
                             std::uint64_t(channels) * height * sizeof(std::uint16_t);
  if (auto budget = check_thumb_budget(Dims{width, height}, edge, held); !budget) throw Failure{budget.error()};
  img.rgba.assign(pixels * 4, 255);

  const int wanted = colour + (alpha ? 1 : 0);
  std::vector<std::uint8_t> row(row_bytes);
  auto store = [&](int channel, std::uint32_t y, const std::uint8_t* src) {
    std::uint8_t* dst = img.rgba.data() + std::size_t(y) * width * 4;
    int slot = channel < colour ? channel : 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t v = src[x * bps];  // the high byte of a 16-bit sample
      if (colour == 1 && slot == 0) {
        dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = v;
      } else {
        dst[4 * x + slot] = v;
      }
    }
  };

  std::uint16_t compression = in.u16();
  if (compression == 0) {
    for (int c = 0; c < channels; ++c) {
      for (std::uint32_t y = 0; y < height; ++y) {
        if (c >= wanted) {
          in.skip(std::uint64_t(row_bytes) * (height - y));
          break;
        }
        in.bytes(row.data(), row_bytes);
        store(c, y, row.data());
      }
    }
  } else if (compression == 1) {
    if (std::size_t(channels) * height > kDecodeLimit / 2) throw Failure{"image needs more than the 512 MiB decode limit"};
    std::vector<std::uint16_t> counts(std::size_t(channels) * height);
    for (auto& n : counts) n = in.u16();
    std::vector<std::uint8_t> packed;
    for (int c = 0; c < wanted; ++c) {
      for (std::uint32_t y = 0; y < height; ++y) {
        std::uint16_t n = counts[std::size_t(c) * height + y];
        packed.resize(n);
        in.bytes(packed.data(), n);
        unpack_row(packed.data(), n, row.data(), row_bytes);
        store(c, y, row.data());
      }
    }
  } else {
    throw Failure{"unsupported compression " + std::to_string(compression)};
  }

  if (alpha) {
    // The merged image of a document with transparency is matted against
    // white; take the matte out (clamped: hostile data may not fit).
    for (std::size_t i = 0; i < pixels; ++i) {
      std::uint8_t* p = img.rgba.data() + 4 * i;
      if (p[3] == 0 || p[3] == 255) continue;
      float a = p[3] / 255.0f;
      for (int k = 0; k < 3; ++k) {
        float v = (p[k] - 255.0f * (1.0f - a)) / a;
        p[k] = static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
      }
    }
  }
  return img;
}

}  // namespace

std::expected<Image, std::string> psd_decode(int fd, std::uint32_t edge) {
  try {
    return read_composite(fd, edge);
  } catch (const Failure& f) {
    return std::unexpected(f.message);
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  }
}

}  // namespace tovel::assets::detail
