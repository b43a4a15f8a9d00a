// PNG encoding through libpng. libpng reports errors by longjmp, so the
// calls sit in a function whose frame holds no object with a destructor, and
// the output grows in a malloc'd buffer rather than a std::vector.
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <png.h>

#include "codecs.h"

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
