/*
 * Reads an image's size, bit depth, channels, alpha and colour space from the first bytes of its
 * file, without decoding pixels. probe_image_head picks the format by its leading bytes, and by
 * extension for TGA, then hands the same head to that format's probe. A probe walks the
 * container's headers and gives nullopt when a part it relies on is missing. ICC profiles found in
 * JPEG and PNG go through profile_colour, which finds the description and has it mapped to a
 * colour space name. The probes mostly skip the signature themselves, so they count on the
 * dispatcher having matched it.
 */
#include "tovel/media/image_probes.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "decimal.h"
#include "tovel/core/text.h"
#include "tovel/media/naming.h"

namespace tovel::media {

using namespace detail;

namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Inflates a zlib stream up to the limit; a damaged stream ends the output
// where the damage starts.
std::vector<std::uint8_t> inflate_limited(Bytes in, std::size_t limit) {
  std::vector<std::uint8_t> out;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return out;
  zs.next_in = const_cast<Bytef*>(in.data());
  // zlib counts input in a 32-bit field, so a larger size is clamped here rather than wrapped.
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
  std::uint8_t buf[16384];
  while (out.size() < limit) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t got = sizeof buf - zs.avail_out;
    // The last block may overshoot the limit, so only the room left is copied: with a limit of
    // 20000, a second full block of 16384 adds 3616 bytes.
    out.insert(out.end(), buf, buf + std::min(got, limit - out.size()));
    // Both the normal end of the stream and an error leave here, after the bytes this call
    // produced have been kept.
    if (rc != Z_OK) break;
    if (got == 0 && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  return out;
}

// Joins surrogate pairs into code points first and writes UTF-8 second. The division drops an odd
// trailing byte.
std::string utf16be_lossy(Bytes b) {
  std::u32string cps;
  std::size_t n = b.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t u = (char32_t(b[2 * i]) << 8) | b[2 * i + 1];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char32_t lo = (char32_t(b[2 * i + 2]) << 8) | b[2 * i + 3];
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cps.push_back(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner has no UTF-8 form, so it becomes the replacement character.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    cps.push_back(u);
  }
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes hold 11 bits: U+00E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// No description means no answer, which leaves a PNG colour found earlier, or the caller's
// default, in place.
std::optional<std::string> profile_colour(Bytes profile) {
  auto d = icc_description(profile);
  if (!d) return std::nullopt;
  return icc_colour_space(*d);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }


}  // namespace

// Looks up the "desc" tag in the table at byte 128, a count followed by 12-byte entries of
// signature, offset and size. The entry's size is not used: the tag is taken to run to the end of
// the profile, and the lengths inside it are checked against that.
std::optional<std::string> icc_description(Bytes p) {
  if (p.size() <= 131) return std::nullopt;
  // The size check above guarantees that the count can be read, and the cap bounds the walk
  // whatever the count claims.
  std::uint32_t count = std::min<std::uint32_t>(*be32(p, 128), 256);
  std::optional<Bytes> tag;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t entry = 132 + 12ull * i;
    if (!fits(p, entry, 4)) break;
    if (!at(p, entry, "desc")) continue;
    auto off = be32(p, entry + 4);
    // Comparing the offset first keeps the subtraction from wrapping; the four bytes are the tag's
    // own type.
    if (!off || *off > p.size() || p.size() - *off < 4) return std::nullopt;
    tag = p.subspan(*off);
    break;
  }
  if (!tag) return std::nullopt;
  std::string text;
  // The older form holds a byte count at 8 and the text at 12.
  if (at(*tag, 0, "desc")) {
    if (tag->size() < 12) return std::nullopt;
    std::uint32_t len = *be32(*tag, 8);
    if (!fits(*tag, 12, len)) return std::nullopt;
    text = lossy(tag->subspan(12, len));
  } else if (at(*tag, 0, "mluc")) {
    // The localized form is read from its first record alone: a 16-byte header plus a 12-byte
    // record make 28. The text's offset counts from the start of the tag, not of the profile.
    if (tag->size() < 28) return std::nullopt;
    std::uint32_t len = *be32(*tag, 20), off = *be32(*tag, 24);
    if (!fits(*tag, off, len)) return std::nullopt;
    text = utf16be_lossy(tag->subspan(off, len));
  } else {
    return std::nullopt;
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // The terminators had to go first, since a NUL at the end would shield blanks before it from the
  // trim.
  std::string trimmed(trim_unicode_ws(text));
  // An empty description names nothing, so the reader's fallback applies.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Steps from marker to marker until the scan data or the end of the head. The frame header
// supplies the size, and without one there is no result; ICC pieces are gathered on the way and
// joined afterwards.
std::optional<MediaProbe> probe_jpeg(HeadBytes h) {
  MediaProbe p = new_probe("image", "JPEG");
  p.alpha = false;
  if (h.size() < 6) return std::nullopt;
  struct Chunk {
    std::uint8_t seq;
    // A view into the head, so the pieces are copied just once, when the profile is joined.
    Bytes data;
  };
  std::vector<Chunk> chunks;
  std::uint64_t pos = 2;
  while (pos + 4 <= h.size()) {
    if (h[pos] != 0xFF) {
      pos += 1;
      continue;
    }
    std::uint8_t m = h[pos + 1];
    // Padding may put several FF bytes before a marker, so a step of one lets the last of them
    // pair with the marker code.
    if (m == 0xFF) {
      pos += 1;
      continue;
    }
    // These markers stand alone; reading a length after them would misplace every later step.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) break;
    std::uint16_t len = *be16(h, pos + 2);
    if (len < 2) return std::nullopt;
    // The length counts its own two bytes: 17 means 15 bytes of data, and the next marker lies 19
    // bytes on.
    Bytes data = sub(h, pos + 4, len - 2u);
    // C4, C8 and CC lie in the range of the frame headers but are not frame headers.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (data.empty()) return std::nullopt;
      p.bit_depth = data[0];
      p.height = be16(data, 1);
      p.width = be16(data, 3);
      p.channels = data.size() >= 6 ? std::optional<std::uint32_t>(data[5]) : std::nullopt;
    } else if (m == 0xE2 && data.size() > 14 && at(data, 0, std::string_view("ICC_PROFILE\0", 12))) {
      // Byte 12 is the piece's sequence number and byte 13 the total, which is not consulted.
      chunks.push_back({data[12], data.subspan(14)});
    }
    pos += 2 + std::uint64_t(len);
  }
  if (!p.width) return std::nullopt;
  // Pieces may come out of order; those with equal numbers keep their order in the file.
  std::stable_sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.seq < b.seq; });
  std::vector<std::uint8_t> profile;
  for (auto& c : chunks) profile.insert(profile.end(), c.data.begin(), c.data.end());
  std::optional<std::string> colour;
  if (!chunks.empty()) colour = profile_colour(profile);
  p.color_space = colour ? *colour : (p.channels == 4u ? "CMYK" : "sRGB");
  return p;
}

// Takes the size and layout from IHDR at fixed offsets, then walks the chunks before the pixel
// data for colour. cICP and sRGB replace whatever was found earlier, while gAMA and iCCP count
// only if nothing was.
std::optional<MediaProbe> probe_png(HeadBytes h) {
  MediaProbe p = new_probe("image", "PNG");
  if (h.size() < 26 || !at(h, 12, "IHDR")) return std::nullopt;
  p.width = *be32(h, 16);
  p.height = *be32(h, 20);
  std::uint8_t depth = h[24], type = h[25];
  std::uint32_t channels = 0;
  bool alpha = false;
  switch (type) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    // Palette entries are 8-bit RGB however few bits an index has, so a 2-bit palette image
    // reports three channels of 8 bits.
    case 3: channels = 3; depth = 8; break;
    case 4: channels = 2; alpha = true; break;
    case 6: channels = 4; alpha = true; break;
    default: break;
  }
  p.bit_depth = depth;
  p.channels = channels;
  p.alpha = alpha;
  std::optional<std::string> colour;
  std::uint64_t pos = 8;
  while (fits(h, pos, 8)) {
    // Held in 64 bits so that adding the chunk's overhead to a huge length cannot wrap.
    std::uint64_t len = *be32(h, pos);
    std::string_view type4 = as_text(h.subspan(pos + 4, 4));
    Bytes data = sub(h, pos + 8, len);
    if (type4 == "IDAT" || type4 == "IEND") break;
    if (type4 == "cICP" && data.size() >= 2) {
      if (auto c = cicp_colour(data[0], data[1])) colour = *c;
    } else if (type4 == "sRGB") {
      colour = "sRGB";
    } else if (type4 == "gAMA" && data.size() >= 4 && !colour) {
      // The chunk stores gamma times 100000, so this value is exactly 1.0.
      if (*be32(data, 0) == 100000) colour = "Linear";
    } else if (type4 == "iCCP" && !colour) {
      auto text = as_text(data);
      auto zero = text.find('\0');
      // A NUL ends the profile name and one compression method byte follows, so the zlib stream
      // starts two bytes after the NUL's position.
      if (zero == std::string_view::npos || data.size() - zero < 2) return std::nullopt;
      auto profile = inflate_limited(data.subspan(zero + 2), kMaxIccProfileBytes);
      if (auto c = profile_colour(profile)) colour = *c;
    } else if (type4 == "tRNS") {
      // Transparency kept beside the pixels counts as one more channel: a palette image goes from
      // 3 to 4.
      p.alpha = true;
      p.channels = channels + 1;
    }
    // Length and type take 8 bytes, and the checksum after the data takes 4.
    pos += 8 + len + 4;
  }
  p.color_space = colour.value_or("sRGB");
  return p;
}

// Walks the header's attributes, each a NUL-ended name, a NUL-ended type, a 32-bit size and the
// value. An empty name ends the list, and that end must lie within the head.
std::optional<MediaProbe> probe_exr(HeadBytes h) {
  MediaProbe p = new_probe("image", "EXR");
  if (h.size() <= 8) return std::nullopt;
  std::string_view text = as_text(h);
  std::uint64_t pos = 8;
  std::uint32_t max_bits = 0, count = 0;
  bool alpha = false;
  std::optional<std::string> chroma;
  for (;;) {
    if (pos >= h.size()) return std::nullopt;  // the header ran out before its end mark
    auto name_end = text.find('\0', pos);
    if (name_end == std::string_view::npos) return std::nullopt;
    std::string_view name = text.substr(pos, name_end - pos);
    if (name.empty()) break;
    auto type_end = text.find('\0', name_end + 1);
    if (type_end == std::string_view::npos) return std::nullopt;
    std::string_view type = text.substr(name_end + 1, type_end - name_end - 1);
    auto size = le32(h, type_end + 1);
    if (!size || !fits(h, type_end + 5, *size)) return std::nullopt;
    Bytes v = h.subspan(type_end + 5, *size);
    if (name == "dataWindow" && type == "box2i") {
      if (v.size() < 16) return std::nullopt;
      auto s = [&](std::uint64_t o) { return static_cast<std::int64_t>(static_cast<std::int32_t>(*le32(v, o))); };
      // The window's corners are inclusive, so 0 to 1919 is 1920 wide. The 64-bit arithmetic keeps
      // extreme corners from overflowing, and a size outside 32 bits is not stored.
      std::int64_t w = s(8) - s(0) + 1, hh = s(12) - s(4) + 1;
      if (w >= 0 && w <= UINT32_MAX) p.width = static_cast<std::uint32_t>(w);
      if (hh >= 0 && hh <= UINT32_MAX) p.height = static_cast<std::uint32_t>(hh);
    } else if (name == "channels" && type == "chlist" && !v.empty()) {
      std::string_view vt = as_text(v);
      std::uint64_t q = 0;
      while (q < v.size() && v[q] != 0) {
        auto z = vt.find('\0', q);
        if (z == std::string_view::npos) return std::nullopt;
        std::string_view ch = vt.substr(q, z - q);
        auto pixel_type = le32(v, z + 1);
        if (!pixel_type) return std::nullopt;
        // The widest channel decides the depth: type 1 is the 16-bit half float, the others take
        // 32.
        max_bits = std::max<std::uint32_t>(max_bits, *pixel_type == 1 ? 16 : 32);
        ++count;
        // Channels in layers carry a prefix, as in "diffuse.A".
        if (ch == "A" || ch.ends_with(".A")) alpha = true;
        // Sixteen bytes follow each name: the pixel type, a flag with padding, and two sampling
        // rates.
        q = z + 1 + 16;
      }
    } else if (name == "chromaticities" && type == "chromaticities") {
      if (v.size() < 4) return std::nullopt;
      // The red primary's x names the gamut. Rec.2020 (0.708) lies exactly
      // the tolerance away from ACEScg (0.713), so the nearest known value
      // within the tolerance decides, not the first.
      double red_x = std::bit_cast<float>(*le32(v, 0));
      struct Gamut {
        double red_x;
        const char* name;
      };
      constexpr Gamut kGamuts[] = {{0.713, "ACEScg"}, {0.7347, "ACES2065-1"}, {0.708, "Linear Rec.2020"}, {0.68, "Linear P3"}};
      chroma = "Linear";
      // Starting at the tolerance with a strict comparison leaves "Linear" when nothing is near. A
      // red x of 0.709 first takes ACEScg at 0.004, then Linear Rec.2020 at 0.001.
      double best = 0.005;
      for (const auto& g : kGamuts) {
        double d = std::fabs(red_x - g.red_x);
        if (d < best) {
          best = d;
          chroma = g.name;
        }
      }
    }
    pos = type_end + 5 + *size;
  }
  if (count > 0) {
    p.bit_depth = max_bits;
    p.channels = count;
  }
  p.alpha = alpha;
  p.color_space = chroma.value_or("Linear");
  return p;
}

// Treats the head as text: header lines up to a blank one, then the resolution line right after
// it.
std::optional<MediaProbe> probe_hdr(HeadBytes h) {
  std::string text = lossy(sub(h, 0, kHdrHeaderBytes));
  // The lines are views into text, which must stay alive and unchanged while they are used.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::size_t i = 0;
  while (i < lines.size() && !trim_unicode_ws(lines[i]).empty()) ++i;
  // Covers both a header with no blank line and one that stops at it.
  if (i + 1 >= lines.size()) return std::nullopt;
  std::vector<std::string_view> tokens;
  std::string_view res = lines[i + 1];
  std::size_t k = 0;
  while (k < res.size()) {
    while (k < res.size() && is_space(res[k])) ++k;
    std::size_t start = k;
    while (k < res.size() && !is_space(res[k])) ++k;
    if (k > start) tokens.push_back(res.substr(start, k - start));
  }
  if (tokens.size() != 4) return std::nullopt;
  auto a = parse_unsigned(tokens[1], UINT32_MAX), b = parse_unsigned(tokens[3], UINT32_MAX);
  if (!a || !b) return std::nullopt;
  MediaProbe p = new_probe("image", "HDR");
  // The first axis tells which number is the height; signs are ignored. "-Y 512 +X 768" is 768
  // wide and 512 high.
  if (tokens[0].ends_with('Y')) {
    p.height = static_cast<std::uint32_t>(*a);
    p.width = static_cast<std::uint32_t>(*b);
  } else {
    p.width = static_cast<std::uint32_t>(*a);
    p.height = static_cast<std::uint32_t>(*b);
  }
  p.bit_depth = 32;
  p.channels = 3;
  p.alpha = false;
  p.color_space = "Linear";
  return p;
}

// Reads big-endian fields at fixed offsets. Channels beyond those the colour mode needs are taken
// as alpha, so an RGB file with four channels has it and one with three does not.
std::optional<MediaProbe> probe_psd(HeadBytes h) {
  MediaProbe p = new_probe("image", "PSD");
  if (h.size() < 26) return std::nullopt;
  std::uint16_t channels = *be16(h, 12);
  p.height = *be32(h, 14);
  p.width = *be32(h, 18);
  p.bit_depth = *be16(h, 22);
  std::uint16_t mode = *be16(h, 24);
  p.channels = channels;
  if (mode == 4) {
    p.alpha = channels > 4;
    p.color_space = "CMYK";
  } else {
    unsigned base = (mode == 1 || mode == 8) ? 1 : 3;
    p.alpha = channels > base;
    p.color_space = (mode == 1 || mode == 8) ? "Grayscale" : mode == 9 ? "Lab" : "sRGB";
  }
  return p;
}

// The format has no signature at its start, so the image type is the one plausibility check made
// here.
std::optional<MediaProbe> probe_tga(HeadBytes h) {
  if (h.size() < 18) return std::nullopt;
  std::uint8_t type = h[2];
  if (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11) return std::nullopt;
  MediaProbe p = new_probe("image", "TGA");
  p.width = *le16(h, 12);
  p.height = *le16(h, 14);
  p.bit_depth = 8;
  std::uint8_t depth = h[16];
  p.channels = (type == 3 || type == 11) ? 1 : depth == 32 ? 4 : 3;
  // Attribute bits declared in the descriptor count as alpha even when the pixel depth is not 32.
  p.alpha = depth == 32 || (h[17] & 0x0F) != 0;
  p.color_space = "sRGB";
  return p;
}

// Content outranks the extension: a PNG named .tga is probed as PNG. Once a signature matches, a
// failed probe is final and no other format is tried.
std::optional<MediaProbe> probe_image_head(HeadBytes head, std::string_view ext) {
  if (head.size() >= 8 && starts_with(head, kPngSignature)) return probe_png(head);
  if (head.size() >= 2 && head[0] == 0xFF && head[1] == 0xD8) return probe_jpeg(head);
  if (starts_with(head, std::string_view("\x76\x2f\x31\x01", 4))) return probe_exr(head);
  if (starts_with(head, "#?RADIANCE") || starts_with(head, "#?RGBE")) return probe_hdr(head);
  if (starts_with(head, "8BPS")) return probe_psd(head);
  if (ext == "tga") return probe_tga(head);
  return std::nullopt;
}

}  // namespace tovel::media
