/*
 * Finds an asset's pixel size, plus channel count, bit depth and an HDR flag where the format's
 * branch sets them. The asset comes as a path, an open descriptor or bytes in memory, and the
 * lower-cased extension alone picks the reader. PNG, TGA and PSD go through parsers that take a
 * fixed-size header, so file and memory input share them; JPEG, HDR, EXR and SVG need a descriptor
 * standing at the file's start. An answer has three outcomes: an error text, an empty optional for
 * a model extension, or the filled info.
 */
#include "tovel/assets/sniff.h"

#include <array>
#include <cmath>
#include <cstring>
#include <span>

#include "tovel/assets/file_rules.h"
#include "ascii.h"
#include "codecs.h"
#include "io.h"

namespace tovel::assets {
namespace {

using detail::errno_text;
using Answer = std::expected<std::optional<SniffInfo>, std::string>;

// Each byte is widened before its shift: a bare uint8_t promotes to int, and a first byte of 0x80
// or more shifted by 24 would run into the sign bit.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[1] << 8 | p[0]); }

// The header readers read from offset 0 whatever the descriptor's position;
// the decoders (JPEG, HDR, EXR, SVG) read from the start of the file.

// Exactly n bytes from the start of the file, or the message for the
// caller: read and short-file failures.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> read_header(int fd) {
  std::array<std::uint8_t, N> h{};
  auto got = detail::pread_full(fd, h.data(), N, 0);
  if (!got) return std::unexpected("sniff read: " + errno_text(got.error()));
  // A short read is not an I/O error, so it is tested separately; past this point all N bytes come
  // from the file.
  if (*got < N) return std::unexpected("sniff: file shorter than " + std::to_string(N) + "-byte header");
  return h;
}

// The same from a whole file in memory.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> header_of(std::span<const std::uint8_t> file) {
  if (file.size() < N) return std::unexpected("sniff: file shorter than " + std::to_string(N) + "-byte header");
  std::array<std::uint8_t, N> h{};
  std::memcpy(h.data(), file.data(), N);
  return h;
}

// Takes the header still wrapped in its expected, so a read or length failure passes through with
// its own message. The 33 bytes are the 8-byte signature and the whole IHDR chunk: length, type,
// 13 data bytes and checksum.
Answer png_of(const std::expected<std::array<std::uint8_t, 33>, std::string>& h) {
  if (!h) return std::unexpected(h.error());
  auto info = sniff_png_bytes(*h);
  if (!info) return std::unexpected(info.error());
  return std::optional<SniffInfo>(*info);
}

Answer tga_of(const std::expected<std::array<std::uint8_t, 18>, std::string>& h) {
  if (!h) return std::unexpected(h.error());
  std::uint16_t w = le16(h->data() + 12), ht = le16(h->data() + 14);
  std::uint8_t bpp = (*h)[16];
  // TGA has no signature at its start, so non-zero sides and a known pixel depth are the only
  // evidence that this is one.
  bool bpp_ok = bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32;
  if (w == 0 || ht == 0 || !bpp_ok) return std::unexpected("sniff: not a plausible TGA header");
  SniffInfo info;
  info.width = w;
  info.height = ht;
  // Rounds bits up to whole bytes: 15 and 16 both give 2, 24 gives 3 and 32 gives 4.
  info.channels = static_cast<std::uint8_t>((bpp + 7) / 8);
  info.bitDepth = 8;
  return info;
}

Answer psd_of(const std::expected<std::array<std::uint8_t, 26>, std::string>& h) {
  if (!h) return std::unexpected(h.error());
  if (std::memcmp(h->data(), "8BPS", 4) != 0) return std::unexpected("sniff: not a PSD (bad signature)");
  std::uint16_t version = be16(h->data() + 4);
  if (version != 1) {
    return std::unexpected("sniff: PSD version " + std::to_string(version) + " unsupported (PSB is not indexed in v1)");
  }
  SniffInfo info;
  // Height comes before width in a PSD header, the reverse of PNG and TGA.
  info.height = be32(h->data() + 14);
  info.width = be32(h->data() + 18);
  info.channels = 4;
  // The cap keeps the value inside a uint8_t; without it a stored depth of 300 would wrap to 44.
  info.bitDepth = static_cast<std::uint8_t>(std::min<std::uint16_t>(be16(h->data() + 22), 32));
  return info;
}

Answer sniff_png(int fd) { return png_of(read_header<33>(fd)); }
Answer sniff_tga(int fd) { return tga_of(read_header<18>(fd)); }
Answer sniff_psd(int fd) { return psd_of(read_header<26>(fd)); }

// JPEG, Radiance HDR and OpenEXR: the format's own header reader, chosen by
// the extension, answers the size.
Answer sniff_by_decoder(int fd, const std::string& ext) {
  SniffInfo info;
  std::expected<detail::Dims, std::string> dims;
  if (ext == "hdr") {
    dims = detail::hdr_dims(fd);
    info.channels = 3;
    info.hdr = true;
  } else if (ext == "exr") {
    dims = detail::exr_dims(fd);
    info.bitDepth = 16;
    info.hdr = true;
  } else {
    // JPEG is the fallback, so the caller must pass only jpg, jpeg, hdr or exr. Channels stay
    // unassigned here and in the EXR branch, as bit depth does for HDR.
    dims = detail::jpeg_dims(fd);
    info.bitDepth = 8;
  }
  if (!dims) return std::unexpected("sniff dimensions: " + dims.error());
  info.width = dims->width;
  info.height = dims->height;
  return info;
}

// Converting a double that is out of the integer's range is undefined, so both ends are handled
// before the cast. The negated test also sends not-a-number to 0.
std::uint32_t saturate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(v);
}

Answer sniff_svg(int fd) {
  // Read whole, as a document's size is only known once it is parsed; the
  // cap keeps a hostile file from claiming unbounded memory.
  auto data = detail::read_rest(fd, detail::kSvgMaxBytes);
  if (!data) return std::unexpected("sniff open: " + errno_text(data.error()));
  auto size = detail::svg_size(*data);
  if (!size) return std::unexpected("sniff svg: " + size.error());
  SniffInfo info;
  // Rounding up keeps a fractional last pixel: a width of 100.2 gives 101, and 0.3 gives 1 rather
  // than 0.
  info.width = saturate_u32(std::ceil(size->width));
  info.height = saturate_u32(std::ceil(size->height));
  info.channels = 4;
  info.bitDepth = 8;
  return info;
}

}  // namespace

std::expected<SniffInfo, std::string> sniff_png_bytes(std::span<const std::uint8_t> h) {
  // Callers may pass a span of any length, so the size is checked here before the fixed offsets
  // below are read.
  if (h.size() < 33) return std::unexpected(std::string("sniff: file shorter than 33-byte header"));
  static constexpr std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (std::memcmp(h.data(), kSig, 8) != 0 || std::memcmp(h.data() + 12, "IHDR", 4) != 0) {
    return std::unexpected("sniff: not a PNG (bad signature/IHDR)");
  }
  SniffInfo info;
  info.width = be32(h.data() + 16);
  info.height = be32(h.data() + 20);
  info.bitDepth = h[24];
  // Colour type to samples per pixel. A palette image (3) counts as 1 because each pixel stores
  // one index; an unknown type leaves channels unassigned instead of failing.
  switch (h[25]) {
    case 0: info.channels = 1; break;
    case 2: info.channels = 3; break;
    case 3: info.channels = 1; break;
    case 4: info.channels = 2; break;
    case 6: info.channels = 4; break;
    default: break;
  }
  return info;
}

namespace {

// Must stay in step with sniff_at_start, which treats whatever it does not recognise as PSD: an
// extension added only here would be parsed as one.
bool sniffed_ext(const std::string& ext) {
  return ext == "png" || ext == "tga" || ext == "jpg" || ext == "jpeg" || ext == "hdr" || ext == "exr" ||
         ext == "svg" || ext == "psd";
}

Answer sniff_at_start(int fd, const std::string& ext) {
  if (ext == "png") return sniff_png(fd);
  if (ext == "tga") return sniff_tga(fd);
  if (ext == "jpg" || ext == "jpeg" || ext == "hdr" || ext == "exr") return sniff_by_decoder(fd, ext);
  if (ext == "svg") return sniff_svg(fd);
  return sniff_psd(fd);
}

}  // namespace

Answer sniff(const std::filesystem::path& path, std::string_view ext_in) {
  const std::string ext = detail::ascii_lower(ext_in);
  // Models and unsupported extensions are answered before the file is opened, so neither depends
  // on the path being readable.
  if (is_model_ext(ext)) return std::optional<SniffInfo>{};
  if (!sniffed_ext(ext)) return std::unexpected("sniff: unsupported extension '" + ext + "'");
  auto fd = detail::open_read(path);
  if (!fd) return std::unexpected("sniff open: " + errno_text(fd.error()));
  return sniff_at_start(fd->get(), ext);
}

Answer sniff_fd(int fd, std::string_view ext_in) {
  const std::string ext = detail::ascii_lower(ext_in);
  if (is_model_ext(ext)) return std::optional<SniffInfo>{};
  if (!sniffed_ext(ext)) return std::unexpected("sniff: unsupported extension '" + ext + "'");
  // The header readers read at offset 0 themselves, so only the others need
  // the descriptor rewound (a seek fewer per file of a scan).
  const bool by_offset = ext == "png" || ext == "tga" || ext == "psd";
  // errno is read straight after the failed rewind, before another call can overwrite it.
  if (!by_offset && !detail::rewind_fd(fd)) return std::unexpected("sniff read: " + errno_text(errno));
  return sniff_at_start(fd, ext);
}

// The two optionals mean different things. An empty outer one says these bytes cannot be answered
// here and the caller needs sniff or sniff_fd; an empty inner one says the extension is a model's.
std::optional<Answer> sniff_held(std::span<const std::uint8_t> file, std::string_view ext_in) {
  const std::string ext = detail::ascii_lower(ext_in);
  // The explicit Answer keeps the outer optional filled, so a model is not mistaken for a format
  // this function cannot handle.
  if (is_model_ext(ext)) return Answer(std::optional<SniffInfo>{});
  if (!sniffed_ext(ext)) return Answer(std::unexpected("sniff: unsupported extension '" + ext + "'"));
  if (ext == "png") return png_of(header_of<33>(file));
  if (ext == "tga") return tga_of(header_of<18>(file));
  if (ext == "psd") return psd_of(header_of<26>(file));
  return std::nullopt;
}

Json to_json(const std::optional<SniffInfo>& info) {
  // A model becomes JSON null as a whole, while for other assets an unknown channel count or bit
  // depth is null inside the object.
  if (!info) return Json(nullptr);
  Json j = Json::object();
  j["width"] = info->width;
  j["height"] = info->height;
  j["channels"] = info->channels ? Json(*info->channels) : Json(nullptr);
  j["bitDepth"] = info->bitDepth ? Json(*info->bitDepth) : Json(nullptr);
  j["hdr"] = info->hdr;
  return j;
}

}  // namespace tovel::assets
