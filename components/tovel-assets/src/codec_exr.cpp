// OpenEXR pixels through the RGBA interface in strips, each tone-mapped and
// resampled as it is read. Built as a module of its own and loaded the first
// time an EXR thumbnail is made, so that the tools that never decode one do
// not load the C++ library. The library reports errors by exceptions, which
// never leave this file.
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <exception>
#include <unistd.h>

#include <ImfArray.h>
#include <ImfChannelList.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <ImfThreading.h>
#include <ImfVersion.h>
#include <ImfXdr.h>
#include <Iex.h>

#include "codec_modules.h"
#include "exr_core.h"
#include "io.h"

namespace tovel::assets::detail {
namespace {

// Every half value's display byte, so a pixel costs three table look-ups.
struct HalfTables {
  std::uint8_t colour[65536];
  std::uint8_t alpha[65536];
  HalfTables() {
    for (std::uint32_t bits = 0; bits < 65536; ++bits) {
      half h;
      h.setBits(static_cast<unsigned short>(bits));
      colour[bits] = tonemap_colour(float(h));
      alpha[bits] = tonemap_alpha(float(h));
    }
  }
};

// An Imf input stream over a descriptor, so that reads retry on EINTR.
class FdStream : public Imf::IStream {
 public:
  explicit FdStream(int fd) : Imf::IStream("exr"), fd_(fd) {}
  bool read(char c[], int n) override {
    auto got = read_full(fd_, c, static_cast<std::size_t>(n));
    if (!got) throw Iex::InputExc(errno_text(got.error()));
    pos_ += *got;
    if (*got < static_cast<std::size_t>(n)) throw Iex::InputExc("unexpected end of file");
    return true;
  }
  uint64_t tellg() override { return pos_; }
  void seekg(uint64_t pos) override {
    if (::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) < 0) throw Iex::InputExc(errno_text(errno));
    pos_ = pos;
  }
  void clear() override {}

 private:
  int fd_;
  uint64_t pos_ = 0;
};

// Lines of one chunk of a scan-line file, by compression.
std::uint64_t lines_per_chunk(Imf::Compression c) {
  switch (c) {
    case Imf::NO_COMPRESSION:
    case Imf::RLE_COMPRESSION:
    case Imf::ZIPS_COMPRESSION:
      return 1;
    case Imf::ZIP_COMPRESSION:
    case Imf::PXR24_COMPRESSION:
      return 16;
    case Imf::PIZ_COMPRESSION:
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION:
    case Imf::DWAA_COMPRESSION:
      return 32;
    case Imf::DWAB_COMPRESSION:
      return 256;
    default:
      return 1;
  }
}

// The layout as the RGBA reader will see it: the C++ library's own header
// reader, on the same bytes, before the library allocates anything for pixels.
std::expected<ExrLayout, std::string> rgba_layout(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(errno_text(errno));
  try {
    FdStream stream(fd);
    int magic = 0, version = 0;
    Imf::Xdr::read<Imf::StreamIO>(stream, magic);
    Imf::Xdr::read<Imf::StreamIO>(stream, version);
    if (magic != Imf::MAGIC) return std::unexpected("not an OpenEXR file");
    Imf::Header header;
    header.readFrom(stream, version);
    header.sanityCheck(Imf::isTiled(version));
    const Imath::Box2i dw = header.dataWindow();
    ExrLayout out;
    out.min_x = dw.min.x;
    out.min_y = dw.min.y;
    out.max_x = dw.max.x;
    out.max_y = dw.max.y;
    for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
      out.pixel_bytes += c.channel().type == Imf::HALF ? 2 : 4;
    }
    out.chunk_lines = header.hasTileDescription() ? std::max(1u, header.tileDescription().ySize)
                                                  : lines_per_chunk(header.compression());
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The memory a thumbnail of this file claims, from the header alone: our
// strip of half RGBA and 8-bit row, the library's own line or tile buffer
// (one chunk of every channel across the full width) and the resampler. A
// header may declare a width that makes the library allocate gigabytes
// before any pixel is read, or a blank image so wide that only resampling it
// would, so the file is refused before the library sees it. Both libraries
// read the header; the check holds only when they agree on what it says.
// Like every format, the image is also held to what its full-size 8-bit
// pixels would take, though they are never held at once.
constexpr std::int64_t kStrip = 64;

std::expected<void, std::string> check_decode_budget(int fd, std::uint32_t edge) {
  auto core = exr_core_layout(fd);
  if (!core) return std::unexpected(core.error());
  auto rgba = rgba_layout(fd);
  if (!rgba) return std::unexpected(rgba.error());
  if (*rgba != *core) return std::unexpected("inconsistent header: the two header readers disagree");
  const ExrLayout& l = *rgba;
  if (l.max_x < l.min_x || l.max_y < l.min_y) return std::unexpected("invalid data window");
  const std::uint64_t w = std::uint64_t(l.max_x - l.min_x + 1);
  const std::uint64_t h = std::uint64_t(l.max_y - l.min_y + 1);
  if (w > UINT32_MAX || h > UINT32_MAX) return std::unexpected("invalid data window");
  const std::uint64_t pb = std::max<std::uint64_t>(l.pixel_bytes, 1);
  if (mul_sat(w * 4, h) > kDecodeLimit) return std::unexpected(std::string(kBudgetError));
  // Widths and heights fit in 32 bits, so the strip and row cannot overflow.
  const std::uint64_t strip = w * sizeof(Imf::Rgba) * std::min<std::uint64_t>(kStrip, h);
  const std::uint64_t row = w * 4;
  const std::uint64_t library = mul_sat(mul_sat(w, pb), l.chunk_lines);
  const std::uint64_t decoder = library > kDecodeLimit ? library : strip + row + library;
  return check_thumb_budget(Dims{std::uint32_t(w), std::uint32_t(h)}, edge, decoder);
}

std::expected<Image, std::string> thumb_decode(int fd, std::uint32_t edge) {
  static const HalfTables tables;
  if (auto budget = check_decode_budget(fd, edge); !budget) return std::unexpected(budget.error());
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(errno_text(errno));
  try {
    FdStream stream(fd);
    Imf::RgbaInputFile file(stream, 0);
    const Imath::Box2i dw = file.dataWindow();
    int64_t w = int64_t(dw.max.x) - dw.min.x + 1;
    int64_t h = int64_t(dw.max.y) - dw.min.y + 1;
    if (w <= 0 || h <= 0) return std::unexpected("invalid data window");
    const Dims source{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    const Dims want = fit_dims(source, edge);
    RowResampler resampler(source.width, source.height, want.width, want.height);
    std::vector<std::uint8_t> row(std::size_t(w) * 4);
    Imf::Array<Imf::Rgba> strip(static_cast<long>(w * std::min(kStrip, h)));
    for (int64_t y0 = 0; y0 < h; y0 += kStrip) {
      int64_t rows = std::min(kStrip, h - y0);
      int64_t file_y0 = dw.min.y + y0;
      // The library addresses pixel (x, y) as base + x + y * w; the base is
      // computed in integers since it lies outside the strip.
      auto base = reinterpret_cast<std::uintptr_t>(&strip[0]) -
                  static_cast<std::uintptr_t>((dw.min.x + file_y0 * w) * int64_t(sizeof(Imf::Rgba)));
      file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(base), 1, static_cast<std::size_t>(w));
      file.readPixels(static_cast<int>(file_y0), static_cast<int>(file_y0 + rows - 1));
      for (int64_t r = 0; r < rows; ++r) {
        const Imf::Rgba* in = &strip[static_cast<long>(r * w)];
        std::uint8_t* out = row.data();
        for (int64_t x = 0; x < w; ++x) {
          out[4 * x + 0] = tables.colour[in[x].r.bits()];
          out[4 * x + 1] = tables.colour[in[x].g.bits()];
          out[4 * x + 2] = tables.colour[in[x].b.bits()];
          out[4 * x + 3] = tables.alpha[in[x].a.bits()];
        }
        resampler.push(row.data());
      }
    }
    return resampler.take();
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected("unknown OpenEXR failure");
  }
}

const ExrModule kModule{thumb_decode};

}  // namespace
}  // namespace tovel::assets::detail

extern "C" TOVEL_MODULE_EXPORT const tovel::assets::detail::ExrModule* tovel_codec_exr() {
  return &tovel::assets::detail::kModule;
}