// PNG encoding through libpng. libpng reports errors by longjmp, so the
// calls sit in a function whose frame holds no object with a destructor, and
// the output grows in a malloc'd buffer rather than a std::vector.
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <memory>

#include <png.h>

#include "codecs.h"
#include "io.h"

namespace tovel::assets::detail {
namespace {

struct Output {
  unsigned char* data;
  std::size_t size;
  std::size_t capacity;
  char message[256];
};

void on_write(png_structp png, png_bytep bytes, png_size_t len) {
  auto* out = static_cast<Output*>(png_get_io_ptr(png));
  if (out->size + len > out->capacity) {
    std::size_t cap = out->capacity ? out->capacity : 64 * 1024;
    while (cap < out->size + len) cap *= 2;
    auto* grown = static_cast<unsigned char*>(std::realloc(out->data, cap));
    if (!grown) png_error(png, "out of memory");
    out->data = grown;
    out->capacity = cap;
  }
  std::memcpy(out->data + out->size, bytes, len);
  out->size += len;
}

void on_flush(png_structp) {}

void on_error(png_structp png, png_const_charp msg) {
  auto* out = static_cast<Output*>(png_get_error_ptr(png));
  std::snprintf(out->message, sizeof out->message, "%s", msg);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

bool encode(Output* out, const Image* img, png_bytepp rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, out, on_error, on_warning);
  if (!png) {
    std::snprintf(out->message, sizeof out->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    if (!info) std::snprintf(out->message, sizeof out->message, "out of memory");
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, on_write, on_flush);
  png_set_IHDR(png, info, img->width, img->height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> png_encode(const Image& image) {
  std::vector<png_bytep> rows;
  try {
    rows.resize(image.height);
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  }
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.rgba.data() + std::size_t(y) * image.width * 4);
  }
  Output out{};
  bool ok = encode(&out, &image, rows.data());
  std::expected<std::vector<std::uint8_t>, std::string> result = std::unexpected(std::string(out.message));
  if (ok) {
    try {
      result = std::vector<std::uint8_t>(out.data, out.data + out.size);
    } catch (const std::bad_alloc&) {
      result = std::unexpected(std::string("out of memory"));
    }
  }
  std::free(out.data);
  return result;
}

}  // namespace tovel::assets::detail

// ---- decoding ----

namespace tovel::assets::detail {
namespace {

struct Input {
  int fd;
  int read_errno;
  bool ended;
  char message[256];
};

void on_read(png_structp png, png_bytep data, png_size_t len) {
  auto* in = static_cast<Input*>(png_get_io_ptr(png));
  auto got = read_full(in->fd, data, len);
  if (!got) {
    in->read_errno = got.error();
    png_error(png, "read failed");
  }
  if (*got < len) {
    in->ended = true;
    png_error(png, "truncated file");
  }
}

void on_read_error(png_structp png, png_const_charp msg) {
  auto* in = static_cast<Input*>(png_get_error_ptr(png));
  std::snprintf(in->message, sizeof in->message, "%s", msg);
  png_longjmp(png, 1);
}

// What the decode needs from the C++ side, reached through plain pointers
// so that the frame that may be jumped out of holds no destructor.
struct Rows {
  // Called once the header is read: answers where the next row goes (one
  // reused row, or the whole image for interlaced files), or null to stop.
  std::uint8_t* (*prepare)(void* user, std::uint32_t w, std::uint32_t h, bool interlaced);
  bool (*row_done)(void* user, std::uint32_t y);
  void* user;
  std::uint32_t width;
  std::uint32_t height;
};

bool decode(Input* in, Rows* rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, in, on_read_error, on_warning);
  if (!png) {
    std::snprintf(in->message, sizeof in->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    if (!info) std::snprintf(in->message, sizeof in->message, "out of memory");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, in, on_read);
  // Ancillary chunks with bad CRCs are skipped as other readers do; the
  // image data must be sound.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_DEFAULT);
  png_set_chunk_malloc_max(png, kDecodeLimit);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  rows->width = w;
  rows->height = h;
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t(w) * 4) png_error(png, "unexpected row layout");
  std::uint8_t* target = rows->prepare(rows->user, w, h, interlace != PNG_INTERLACE_NONE);
  if (!target) png_error(png, "image needs more than the 512 MiB decode limit");
  if (interlace == PNG_INTERLACE_NONE) {
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(png, target, nullptr);
      if (!rows->row_done(rows->user, y)) png_error(png, "out of memory");
    }
  } else {
    for (int p = 0; p < passes; ++p) {
      for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, target + std::size_t(y) * w * 4, nullptr);
    }
    for (png_uint_32 y = 0; y < h; ++y) {
      if (!rows->row_done(rows->user, y)) png_error(png, "out of memory");
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

struct Thumb {
  std::uint32_t edge;
  std::vector<std::uint8_t> buffer;
  std::unique_ptr<RowResampler> resampler;
  bool interlaced = false;
  bool failed_alloc = false;
  std::uint32_t width = 0;
};

}  // namespace

std::expected<Image, std::string> png_thumb_decode(int fd, std::uint32_t edge) {
  Thumb t{edge, {}, nullptr, false, false, 0};
  Rows rows{};
  rows.user = &t;
  rows.prepare = [](void* user, std::uint32_t w, std::uint32_t h, bool interlaced) -> std::uint8_t* {
    auto& t = *static_cast<Thumb*>(user);
    // Bounded like every decoder: what the full-size pixels would take, and
    // what is held here (one row, or every row when interlaced, libpng's
    // two rows of up to 16-bit RGBA) with the resampler.
    if (w == 0 || h == 0 || std::uint64_t(w) * h > kDecodeLimit / 4) return nullptr;
    const std::uint64_t held = std::uint64_t(w) * 4 * (interlaced ? h : 1) + 2 * (std::uint64_t(w) * 8 + 1);
    if (!check_thumb_budget(Dims{w, h}, t.edge, held)) return nullptr;
    try {
      Dims out = fit_dims(Dims{w, h}, t.edge);
      t.resampler = std::make_unique<RowResampler>(w, h, out.width, out.height);
      t.interlaced = interlaced;
      t.width = w;
      t.buffer.resize(interlaced ? std::size_t(w) * h * 4 : std::size_t(w) * 4);
    } catch (const std::bad_alloc&) {
      t.failed_alloc = true;
      return nullptr;
    }
    return t.buffer.data();
  };
  rows.row_done = [](void* user, std::uint32_t y) -> bool {
    auto& t = *static_cast<Thumb*>(user);
    const std::uint8_t* p = t.interlaced ? t.buffer.data() + std::size_t(y) * t.width * 4 : t.buffer.data();
    try {
      t.resampler->push(p);
    } catch (const std::bad_alloc&) {
      t.failed_alloc = true;
      return false;
    }
    return true;
  };
  Input in{fd, 0, false, {}};
  const bool ok = decode(&in, &rows);
  if (!ok) {
    if (t.failed_alloc) return std::unexpected("out of memory");
    if (in.read_errno != 0) return std::unexpected(errno_text(in.read_errno));
    return std::unexpected(std::string(in.message));
  }
  return t.resampler->take();
}

}  // namespace tovel::assets::detail
