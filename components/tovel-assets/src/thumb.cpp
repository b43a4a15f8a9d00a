/*
 * Makes the thumbnail for a source file and stores it in a pool under the source's hash, or
 * answers with the one already stored. The pool is consulted first, and a hit needs only the
 * stored file's header, so the source is not opened. Otherwise the source is decoded, fitted to
 * the longest edge, encoded as JPEG or PNG depending on its alpha, and written to the pool.
 * Failures come back as texts, including running out of memory on the way.
 */
#include "tovel/assets/thumb.h"

#include <cmath>
#include <cstring>
#include <sys/stat.h>

#include "tovel/assets/file_rules.h"
#include "tovel/assets/pool.h"
#include "ascii.h"
#include "codecs.h"
#include "io.h"

namespace tovel::assets {
namespace {

using detail::errno_text;
using detail::Image;

// Tests only that stat succeeds, so a directory passes too. A failure of whatever kind counts as
// absent, and make_thumb then goes on to build the thumbnail.
bool is_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// An empty text passes, so the caller checks the length itself. Spelling out the ranges keeps the
// test independent of the locale.
bool is_ascii_hex(std::string_view s) {
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The size of a stored thumbnail from its header alone.
std::expected<detail::Dims, std::string> stored_dims(const std::filesystem::path& file, bool png) {
  auto fd = detail::open_read(file);
  if (!fd) return std::unexpected("make_thumb: pool open: " + errno_text(fd.error()));
  if (!png) {
    auto d = detail::jpeg_dims(fd->get());
    if (!d) return std::unexpected("make_thumb: pool dims: " + d.error());
    return *d;
  }
  // 24 bytes reach just past the height: signature 0-7, chunk length 8-11, type 12-15, width
  // 16-19, height 20-23.
  std::uint8_t h[24];
  auto got = detail::read_full(fd->get(), h, sizeof h);
  if (!got) return std::unexpected("make_thumb: pool dims: " + errno_text(got.error()));
  static constexpr std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The length test must come first: after a short read the rest of the buffer is uninitialised,
  // and the comparisons would look at it.
  if (*got < sizeof h || std::memcmp(h, kSig, 8) != 0 || std::memcmp(h + 12, "IHDR", 4) != 0) {
    return std::unexpected("make_thumb: pool dims: not a PNG file");
  }
  auto be32 = [](const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
  };
  return detail::Dims{be32(h + 16), be32(h + 20)};
}

std::expected<Image, std::string> decode_source(const std::filesystem::path& path, const std::string& ext,
                                                std::uint32_t edge) {
  if (ext == "svg") {
    auto data = detail::read_file(path, detail::kSvgMaxBytes);
    if (!data) return std::unexpected("make_thumb: open: " + errno_text(data.error()));
    auto img = detail::svg_render(*data, edge);
    if (!img) return std::unexpected("make_thumb: " + img.error());
    return img;
  }
  auto fd = detail::open_read(path);
  if (!fd) return std::unexpected("make_thumb: open: " + errno_text(fd.error()));
  std::expected<Image, std::string> img;
  if (ext == "psd") {
    img = detail::psd_decode(fd->get(), edge);
    if (!img) return std::unexpected("make_thumb: psd parse: " + img.error());
    if (img->width == 0 || img->height == 0) return std::unexpected("make_thumb: psd has zero dimensions");
    return img;
  }
  // PNG, JPEG and EXR come out at the thumbnail's size already; the others
  // at full size, fitted afterwards (their budgets count the fitting).
  if (ext == "png") {
    img = detail::png_thumb_decode(fd->get(), edge);
  } else if (ext == "tga") {
    img = detail::stb_decode(fd->get(), detail::StbFormat::tga, edge);
  } else if (ext == "jpg" || ext == "jpeg") {
    img = detail::jpeg_thumb_decode(fd->get(), edge);
  } else if (ext == "hdr") {
    img = detail::hdr_decode(fd->get(), edge);
  } else {
    // Whatever is not named above is decoded as EXR, so this relies on make_thumb having checked
    // the extension against its list.
    img = detail::exr_thumb_decode(fd->get(), edge);
  }
  if (!img) return std::unexpected("make_thumb: decode: " + img.error());
  // Must be caught before fitting: fit_dims raises a side of 0 to 1 when it shrinks the other, and
  // the resampler needs at least one source pixel on each axis.
  if (img->width == 0 || img->height == 0) return std::unexpected("make_thumb: decode: image has no pixels");
  return img;
}

// Longer side at most `edge`; never enlarged, never a side of 0.
Image fit(Image img, std::uint32_t edge) {
  // With an edge of 256, 4000x3000 becomes 256x192. A 5000x4 strip becomes 256x1, since its short
  // side would round to 0.
  const detail::Dims want = detail::fit_dims({img.width, img.height}, edge);
  if (want.width == img.width && want.height == img.height) return img;
  return detail::resize_triangle(img, want.width, want.height);
}

// Looks at every fourth byte from index 3, the alpha of RGBA pixels, and stops at the first that
// is not 255.
bool opaque(const Image& img) {
  for (std::size_t i = 3; i < img.rgba.size(); i += 4) {
    if (img.rgba[i] != 255) return false;
  }
  return true;
}

}  // namespace

std::expected<ThumbOut, std::string> make_thumb(const std::filesystem::path& path, std::string_view ext_in,
                                                std::string_view hash_hex, std::uint32_t max_edge,
                                                const std::filesystem::path& pool) {
  const std::string ext = detail::ascii_lower(ext_in);
  if (is_model_ext(ext)) {
    return std::unexpected("make_thumb: '" + ext + "' is a 3D model; 3D thumbs come from the UI bake-back");
  }
  // The hash becomes a folder and a file name, so hex digits alone keep separators and dots out of
  // the path. Two characters are the least that can name the shard.
  if (hash_hex.size() < 2 || !is_ascii_hex(hash_hex)) {
    return std::unexpected("make_thumb: asset_hash_hex must be bare ascii hex (>= 2 chars)");
  }
  const std::string hash(hash_hex);
  const std::string shard_name = hash.substr(0, 2);
  const std::filesystem::path shard = pool / shard_name;

  // The format depends on the picture's alpha, so both names are tried, JPEG first. The name holds
  // only the hash: a stored thumbnail is returned at its own size, whatever max_edge asks for.
  for (const char* stored_ext : {"jpg", "png"}) {
    std::string name = hash + "." + stored_ext;
    if (!is_file(shard / name)) continue;
    auto dims = stored_dims(shard / name, stored_ext[0] == 'p');
    // An unreadable stored file ends the call with an error; it is not rebuilt from the source.
    if (!dims) return std::unexpected(dims.error());
    return ThumbOut{shard_name + "/" + name, dims->width, dims->height};
  }

  static constexpr std::string_view kDecodable[] = {"png", "jpg", "jpeg", "tga", "exr", "hdr", "svg", "psd"};
  // Comes after the pool lookup, so a stored thumbnail is still found for an extension that cannot
  // be decoded. Each entry needs a matching branch in decode_source.
  if (std::find(std::begin(kDecodable), std::end(kDecodable), ext) == std::end(kDecodable)) {
    return std::unexpected("make_thumb: unsupported extension '" + ext + "'");
  }

  try {
    auto decoded = decode_source(path, ext, max_edge);
    if (!decoded) return std::unexpected(decoded.error());
    Image img = fit(std::move(*decoded), max_edge);

    // JPEG has no alpha channel, so one pixel that is not fully opaque after fitting is enough to
    // select PNG.
    const bool jpg = opaque(img);
    auto encoded = jpg ? detail::jpeg_encode(img, 80) : detail::png_encode(img);
    if (!encoded) {
      return std::unexpected(std::string("make_thumb: ") + (jpg ? "jpeg" : "png") + " encode: " + encoded.error());
    }
    std::error_code ec;
    std::filesystem::create_directories(pool, ec);
    if (ec) return std::unexpected("make_thumb: mkdir pool: " + ec.message());
    const std::string name = hash + (jpg ? ".jpg" : ".png");
    if (auto w = pool_write_atomic(shard, name, *encoded, "make_thumb"); !w) return std::unexpected(w.error());
    // Reached only once the write has succeeded. The path is relative to the pool, such as
    // "ab/ab12.jpg" for hash ab12, and the size is the fitted one.
    return ThumbOut{shard_name + "/" + name, img.width, img.height};
  } catch (const std::bad_alloc&) {
    // Covers fitting and encoding as well as decoding, so a failed allocation in those steps turns
    // into an error text too.
    return std::unexpected("make_thumb: decode: out of memory");
  }
}

Json to_json(const ThumbOut& thumb) {
  Json j = Json::object();
  j["rel"] = thumb.rel;
  j["width"] = thumb.width;
  j["height"] = thumb.height;
  return j;
}

}  // namespace tovel::assets
