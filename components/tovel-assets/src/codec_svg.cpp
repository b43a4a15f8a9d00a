// SVG through librsvg and cairo. Documents are parsed from memory with no
// base file, so librsvg resolves no external reference (images, includes):
// only what the document holds itself is drawn. librsvg aborts the process
// on some documents (a font size past what its text layout can hold, for
// one), so parsing and drawing run in a child process that answers through
// shared memory; a document that kills it is one more error.
// Built as a module of its own, loaded the first time an SVG is read, so that
// the tools that never read one do not load librsvg, cairo and their fonts.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include <cairo.h>
#include <librsvg/rsvg.h>

#include "codec_modules.h"
#include "isolated.h"

namespace tovel::assets::detail {
namespace {

struct HandleDeleter {
  void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
using Handle = std::unique_ptr<RsvgHandle, HandleDeleter>;

std::string take_error(GError* err, const char* fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

std::expected<Handle, std::string> parse(std::span<const std::uint8_t> data) {
  GError* err = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(data.data(), data.size(), &err);
  if (!h) return std::unexpected(take_error(err, "invalid SVG document"));
  if (err) g_error_free(err);
  rsvg_handle_set_dpi(h, 96.0);
  return Handle(h);
}

// The document's size in pixels: its width and height when both are
// absolute, else its viewBox (scaled by percentage sides).
SvgSize document_size(RsvgHandle* h) {
  double w = 0, h_px = 0;
  if (rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &h_px)) return {w, h_px};
  gboolean has_w = FALSE, has_h = FALSE, has_vb = FALSE;
  RsvgLength lw{}, lh{};
  RsvgRectangle vb{};
  rsvg_handle_get_intrinsic_dimensions(h, &has_w, &lw, &has_h, &lh, &has_vb, &vb);
  if (!has_vb) return {0, 0};
  double sw = has_w && lw.unit == RSVG_UNIT_PERCENT ? lw.length : 1.0;
  double sh = has_h && lh.unit == RSVG_UNIT_PERCENT ? lh.length : 1.0;
  return {vb.width * sw, vb.height * sh};
}

// Draws the document onto the surface at `scale`, its viewport dw x dh.
std::expected<void, std::string> draw(RsvgHandle* h, cairo_surface_t* surface, double scale, double dw, double dh) {
  cairo_t* cr = cairo_create(surface);
  std::unique_ptr<cairo_t, void (*)(cairo_t*)> cr_guard(cr, cairo_destroy);
  cairo_scale(cr, scale, scale);
  RsvgRectangle viewport{0, 0, dw, dh};
  GError* err = nullptr;
  if (!rsvg_handle_render_document(h, cr, &viewport, &err)) return std::unexpected(take_error(err, "rendering failed"));
  return {};
}

// What the child leaves at the start of the shared block; the pixels of a
// drawing follow at kPixelsAt.
struct Answer {
  SvgSize size;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  char error[1024] = {};
};
constexpr std::size_t kPixelsAt = 4096;
static_assert(sizeof(Answer) <= kPixelsAt);
constexpr auto kTimeLimit = std::chrono::seconds(20);

int fail(Answer* answer, const std::string& text) {
  std::size_t n = std::min(text.size(), sizeof(answer->error) - 1);
  std::memcpy(answer->error, text.data(), n);
  answer->error[n] = 0;
  return 1;
}

// Runs `work` (which fills the answer, returning 0, or calls fail) in a
// child; the block is left for the caller to read.
std::expected<void, std::string> isolated(SharedBlock& block, std::string_view stage,
                                          const std::function<int(Answer*)>& work) {
  auto* answer = new (block.data()) Answer{};
  auto code = run_isolated([&] { return work(answer); }, kTimeLimit);
  if (!code) return std::unexpected(std::string(stage) + code.error());
  if (*code == 1) return std::unexpected(std::string(answer->error));
  if (*code != 0) return std::unexpected(std::string(stage) + "the renderer failed (" + std::to_string(*code) + ")");
  return {};
}

// Setting up text layout (the font configuration, its caches and this
// thread's font map) costs several times a small drawing. Done once per
// thread here, on a document of our own, each child starts with it done.
void prepare_text_layout() {
  thread_local bool prepared = false;
  if (prepared) return;
  prepared = true;
  static constexpr std::string_view kSample =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><text y="6" font-size="6">a</text></svg>)";
  auto h = parse({reinterpret_cast<const std::uint8_t*>(kSample.data()), kSample.size()});
  if (!h) return;
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8), cairo_surface_destroy);
  (void)draw(h->get(), surface.get(), 1.0, 8, 8);
}

std::expected<SvgSize, std::string> size_of(std::span<const std::uint8_t> data) {
  auto block = SharedBlock::make(kPixelsAt);
  if (!block) return std::unexpected(block.error());
  auto done = isolated(*block, "svg parse: ", [&](Answer* answer) {
    auto h = parse(data);
    if (!h) return fail(answer, h.error());
    answer->size = document_size(h->get());
    return 0;
  });
  if (!done) return std::unexpected(done.error());
  return static_cast<const Answer*>(block->data())->size;
}

std::expected<Image, std::string> render(std::span<const std::uint8_t> data, std::uint32_t edge) {
  auto block = SharedBlock::make(kPixelsAt + kDecodeLimit);
  if (!block) return std::unexpected("svg pixmap allocation failed");
  prepare_text_layout();
  auto* pixels = static_cast<unsigned char*>(block->data()) + kPixelsAt;
  auto done = isolated(*block, "svg render: ", [&](Answer* answer) {
    auto handle = parse(data);
    if (!handle) return fail(answer, "svg parse: " + handle.error());
    SvgSize size = document_size(handle->get());
    double dw = std::isnan(size.width) ? size.height : size.width;
    double dh = std::isnan(size.height) ? size.width : size.height;
    double m = std::max(dw, dh);
    if (!(m > 0)) return fail(answer, "svg has a zero-sized viewport");
    float s = static_cast<float>(edge) / static_cast<float>(m);
    double cw = std::max(1.0, std::round(dw * double(s)));
    double ch = std::max(1.0, std::round(dh * double(s)));
    if (!(cw <= 32767 && ch <= 32767)) return fail(answer, "svg pixmap allocation failed");
    int iw = static_cast<int>(cw), ih = static_cast<int>(ch);
    int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, iw);
    // Cairo's surface and our copy are four bytes a pixel each.
    if (stride < 0 || std::size_t(iw) * std::size_t(ih) * 4 > kDecodeLimit ||
        std::size_t(stride) * std::size_t(ih) > kDecodeLimit) {
      return fail(answer, "svg pixmap needs more than the 512 MiB decode limit");
    }
    cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, iw, ih, stride);
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface_guard(surface, cairo_surface_destroy);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return fail(answer, "svg pixmap allocation failed");
    if (auto drawn = draw(handle->get(), surface, s, dw, dh); !drawn) return fail(answer, "svg render: " + drawn.error());
    cairo_surface_flush(surface);
    answer->width = iw;
    answer->height = ih;
    answer->stride = stride;
    return 0;
  });
  if (!done) return std::unexpected(done.error());
  const auto* answer = static_cast<const Answer*>(block->data());
  int iw = answer->width, ih = answer->height, stride = answer->stride;
  if (iw <= 0 || ih <= 0 || stride < iw * 4 || std::size_t(stride) * std::size_t(ih) > kDecodeLimit) {
    return std::unexpected("svg render: the renderer answered no image");
  }

  Image img;
  img.width = static_cast<std::uint32_t>(iw);
  img.height = static_cast<std::uint32_t>(ih);
  img.rgba.resize(std::size_t(iw) * ih * 4);
  const unsigned char* base = pixels;
  for (int y = 0; y < ih; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(base + std::size_t(y) * stride);
    std::uint8_t* out = img.rgba.data() + std::size_t(y) * iw * 4;
    for (int x = 0; x < iw; ++x) {
      // Cairo stores premultiplied ARGB in native-endian 32-bit words.
      std::uint32_t p = row[x];
      std::uint8_t a = p >> 24, r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
      if (a != 255) {
        auto straight = [a](std::uint8_t c) -> std::uint8_t {
          if (a == 0) return 0;
          double v = c / (a / 255.0) + 0.5;
          return static_cast<std::uint8_t>(std::min(v, 255.0));
        };
        r = straight(r), g = straight(g), b = straight(b);
      }
      out[4 * x] = r, out[4 * x + 1] = g, out[4 * x + 2] = b, out[4 * x + 3] = a;
    }
  }
  return img;
}

const SvgModule kModule{size_of, render};

}  // namespace
}  // namespace tovel::assets::detail

extern "C" TOVEL_MODULE_EXPORT const tovel::assets::detail::SvgModule* tovel_codec_svg() {
  return &tovel::assets::detail::kModule;
}
