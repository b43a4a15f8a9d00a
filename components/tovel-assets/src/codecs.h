#pragma once
// Decoders and encoders behind sniff and make_thumb. Each entry point
// answers an error text without the caller's prefix and never aborts: the
// inputs are untrusted files from shared folders.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::assets::detail {

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Dims {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The memory one (possibly hostile) source may claim: no decoder allocation
// exceeds it, and a thumbnail's buffers together stay within it.
inline constexpr std::size_t kDecodeLimit = std::size_t{512} << 20;

// A thumbnail is refused with this when the buffers it needs, counted from
// the header before any is allocated, would exceed the limit together.
inline constexpr std::string_view kBudgetError = "image needs more than the 512 MiB decode limit";

// a * b, or the largest value when that overflows.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b);

// Read buffer of the decoders that stream a file.
inline constexpr std::size_t kDecodeBuffer = 8192;

// The decoders that answer a full-size image take the thumbnail's edge: the
// budget they check from the header counts the resampling that fits their
// image to it as well (check_thumb_budget).

// TGA through stb_image (PNG decodes through libpng: png_thumb_decode).
enum class StbFormat { png, tga };
std::expected<Image, std::string> stb_decode(int fd, StbFormat format, std::uint32_t edge);

// The flattened composite of a version-1 Photoshop document (RGB or
// greyscale, 8 or 16 bits, raw or RLE).
std::expected<Image, std::string> psd_decode(int fd, std::uint32_t edge);

// Radiance HDR: dimensions from the header; pixels tone-mapped to 8 bits.
std::expected<Dims, std::string> hdr_dims(int fd);
std::expected<Image, std::string> hdr_decode(int fd, std::uint32_t edge);

// JPEG through libjpeg-turbo.
std::expected<Dims, std::string> jpeg_dims(int fd);
// RGB of the image at the given quality (libjpeg's scaling of the standard
// tables); alpha is dropped.
std::expected<std::vector<std::uint8_t>, std::string> jpeg_encode(const Image& image, int quality);

// 8-bit RGBA PNG with libpng's default compression and filtering.
std::expected<std::vector<std::uint8_t>, std::string> png_encode(const Image& image);

// OpenEXR: dimensions from the header only. The thumbnail decode tone-maps
// strips of rows to 8 bits and resamples them as they come, so the
// full-size image is never held.
std::expected<Dims, std::string> exr_dims(int fd);
std::expected<Image, std::string> exr_thumb_decode(int fd, std::uint32_t edge);

// SVG through librsvg; no external reference is ever loaded. Documents are
// read whole, up to this size.
inline constexpr std::size_t kSvgMaxBytes = std::size_t{256} << 20;
struct SvgSize {
  double width = 0;
  double height = 0;
};
std::expected<SvgSize, std::string> svg_size(std::span<const std::uint8_t> data);
// Draws the document so that its longer side spans `edge` pixels. The error
// text is complete after "make_thumb: " ("svg parse: ...").
std::expected<Image, std::string> svg_render(std::span<const std::uint8_t> data, std::uint32_t edge);

// High-dynamic-range to display bytes: Reinhard t = v / (1 + v), then gamma
// 1/2.2. Negative and not-a-number inputs give 0.
std::uint8_t tonemap_colour(float v);
std::uint8_t tonemap_alpha(float a);
// The same mapping without a power function per sample: the 255 values of t
// at which the byte steps up are found once, by searching the exact
// function, so every input maps exactly as tonemap_colour maps it.
std::uint8_t tonemap_colour_fast(float v);
// Tone-maps floating-point RGBA pixels to bytes (alpha clamped, not mapped).
void tonemap_rgba(const float* in, std::uint8_t* out, std::size_t pixels);

// Separable triangle-filter resampling (support widened by the reduction
// factor): vertically first in floating point, then horizontally.
Image resize_triangle(const Image& src, std::uint32_t width, std::uint32_t height);

// The same filter fed one source row at a time, top to bottom, so a decoder
// never holds the whole source: only the output and the few floating-point
// rows whose filter windows are still open. The result is bit-identical to
// resize_triangle over the same rows.
class RowResampler {
 public:
  RowResampler(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t width, std::uint32_t height);
  ~RowResampler();
  RowResampler(const RowResampler&) = delete;
  RowResampler& operator=(const RowResampler&) = delete;
  // `row` holds src_width RGBA pixels; rows come in order, src_height of them.
  void push(const std::uint8_t* row);
  // The output once every row was pushed.
  Image take();

 private:
  struct State;
  State* s_;
};

// The bytes a RowResampler from `source` to `out` claims: its output, the
// filter taps of both axes and the floating-point rows open at once.
std::uint64_t resample_bytes(Dims source, Dims out);

// The thumbnail budget: `decoder_bytes` (what the decoder will hold for
// this source) plus the resampling to the fitted size must stay within
// kDecodeLimit; otherwise the answer is kBudgetError.
std::expected<void, std::string> check_thumb_budget(Dims source, std::uint32_t edge, std::uint64_t decoder_bytes);

// The size a thumbnail of `edge` takes from a source of this size: the longer
// side at most `edge`, never enlarged, never a side of 0.
Dims fit_dims(Dims source, std::uint32_t edge);

// PNG through libpng, straight into a thumbnail of the fitted size: rows are
// resampled as they are inflated, so memory holds neither the compressed
// file nor the full-size pixels (interlaced files, which need every pass,
// are the exception). 16-bit samples keep their high byte.
std::expected<Image, std::string> png_thumb_decode(int fd, std::uint32_t edge);

// JPEG decoded at the smallest scale of libjpeg's DCT (n/8) that still covers
// the fitted size, then resampled to exactly that size.
std::expected<Image, std::string> jpeg_thumb_decode(int fd, std::uint32_t edge);

}  // namespace tovel::assets::detail
