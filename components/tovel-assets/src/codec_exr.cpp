// OpenEXR. The header-only size query goes through the C core library, which
// reads the header and nothing else; pixels go through the RGBA interface in
// strips, so memory holds one strip of half floats beside the 8-bit result.
// The library reports errors by exceptions, which never leave this file.
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <exception>
#include <unistd.h>

#include <openexr.h>
#include <ImfArray.h>
#include <ImfChannelList.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <ImfThreading.h>
#include <ImfVersion.h>
#include <ImfXdr.h>
#include <Iex.h>

#include "codecs.h"
#include "io.h"

namespace tovel::assets::detail {
namespace {

struct CoreUser {
  int fd;
  std::string message;
};

int64_t core_read(exr_const_context_t ctxt, void* user, void* buffer, uint64_t size, uint64_t offset,
                  exr_stream_error_func_ptr_t error_cb) {
  auto* u = static_cast<CoreUser*>(user);
  auto* p = static_cast<std::uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(u->fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_cb(ctxt, EXR_ERR_READ_IO, "%s", errno_text(errno).c_str());
      return -1;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t core_size(exr_const_context_t, void* user) {
  off_t end = ::lseek(static_cast<CoreUser*>(user)->fd, 0, SEEK_END);
  return end < 0 ? -1 : static_cast<int64_t>(end);
}

void core_error(exr_const_context_t ctxt, exr_result_t code, const char* msg) {
  void* user = nullptr;
  if (exr_get_user_data(ctxt, &user) == EXR_ERR_SUCCESS && user) {
    auto* u = static_cast<CoreUser*>(user);
    if (u->message.empty()) u->message = msg ? msg : exr_get_default_error_message(code);
  }
}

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

// Opens the header through the C core library, which reads nothing else.
exr_result_t start_core_read(CoreUser& user, exr_context_t* ctxt) {
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.user_data = &user;
  init.read_fn = core_read;
  init.size_fn = core_size;
  init.error_handler_fn = core_error;
  return exr_start_read(ctxt, "exr", &init);
}

// What decides the memory a decode claims: the data window, the bytes of one
// pixel across all channels, and the lines of one chunk (a tile's height).
struct Layout {
  int64_t min_x = 0, min_y = 0, max_x = -1, max_y = -1;
  std::uint64_t pixel_bytes = 0;
  std::uint64_t chunk_lines = 1;
  bool operator==(const Layout&) const = default;
};

// The layout as the C core library reads the header. The library reports some
// faults (an attribute whose size does not match its type) only to the error
// handler and reads on; any report refuses the file, since the RGBA reader
// may read those bytes differently.
std::expected<Layout, std::string> core_layout(int fd) {
  CoreUser user{fd, {}};
  exr_context_t ctxt = nullptr;
  exr_result_t rv = start_core_read(user, &ctxt);
  exr_attr_box2i_t box{};
  const exr_attr_chlist_t* channels = nullptr;
  exr_storage_t storage = EXR_STORAGE_SCANLINE;
  int32_t lines = 1;
  if (rv == EXR_ERR_SUCCESS) rv = exr_get_data_window(ctxt, 0, &box);
  if (rv == EXR_ERR_SUCCESS) rv = exr_get_channels(ctxt, 0, &channels);
  if (rv == EXR_ERR_SUCCESS) rv = exr_get_storage(ctxt, 0, &storage);
  if (rv == EXR_ERR_SUCCESS) {
    if (storage == EXR_STORAGE_TILED || storage == EXR_STORAGE_DEEP_TILED) {
      uint32_t tx = 0, ty = 0;
      exr_tile_level_mode_t level{};
      exr_tile_round_mode_t round{};
      rv = exr_get_tile_descriptor(ctxt, 0, &tx, &ty, &level, &round);
      lines = static_cast<int32_t>(std::min<uint32_t>(ty, INT32_MAX));
    } else {
      rv = exr_get_scanlines_per_chunk(ctxt, 0, &lines);
    }
  }
  Layout out;
  if (rv == EXR_ERR_SUCCESS && channels) {
    for (int i = 0; i < channels->num_channels; ++i) {
      out.pixel_bytes += channels->entries[i].pixel_type == EXR_PIXEL_HALF ? 2 : 4;
    }
  }
  if (ctxt) exr_finish(&ctxt);
  if (rv != EXR_ERR_SUCCESS) {
    return std::unexpected(user.message.empty() ? std::string(exr_get_default_error_message(rv)) : user.message);
  }
  if (!user.message.empty()) return std::unexpected("inconsistent header: " + user.message);
  out.min_x = box.min.x;
  out.min_y = box.min.y;
  out.max_x = box.max.x;
  out.max_y = box.max.y;
  out.chunk_lines = std::uint64_t(std::max<int32_t>(lines, 1));
  return out;
}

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
std::expected<Layout, std::string> rgba_layout(int fd) {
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
    Layout out;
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
  auto core = core_layout(fd);
  if (!core) return std::unexpected(core.error());
  auto rgba = rgba_layout(fd);
  if (!rgba) return std::unexpected(rgba.error());
  if (*rgba != *core) return std::unexpected("inconsistent header: the two header readers disagree");
  const Layout& l = *rgba;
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

}  // namespace

std::expected<Dims, std::string> exr_dims(int fd) {
  CoreUser user{fd, {}};
  exr_context_t ctxt = nullptr;
  exr_result_t rv = start_core_read(user, &ctxt);
  exr_attr_box2i_t box{};
  if (rv == EXR_ERR_SUCCESS) rv = exr_get_data_window(ctxt, 0, &box);
  if (ctxt) exr_finish(&ctxt);
  if (rv != EXR_ERR_SUCCESS) {
    return std::unexpected(user.message.empty() ? std::string(exr_get_default_error_message(rv)) : user.message);
  }
  if (!user.message.empty()) return std::unexpected("inconsistent header: " + user.message);
  int64_t w = int64_t(box.max.x) - box.min.x + 1;
  int64_t h = int64_t(box.max.y) - box.min.y + 1;
  if (w <= 0 || h <= 0 || w > UINT32_MAX || h > UINT32_MAX) return std::unexpected("invalid data window");
  return Dims{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

std::expected<Image, std::string> exr_thumb_decode(int fd, std::uint32_t edge) {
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

}  // namespace tovel::assets::detail
