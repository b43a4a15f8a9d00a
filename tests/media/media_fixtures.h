/*
 * Builds small media files in memory from the inside out. Integer and text helpers make short
 * buffers, cat() joins them, and each format's wrapper adds a type and a length computed from its
 * payload, so nested sizes agree by construction. Fields a builder does not set stay zero, and
 * arguments are not checked, which lets callers pass odd values on purpose. To damage a finished
 * file, overwrite a field with put() or cut the buffer; the lengths around it then keep their old
 * values. No state is shared between calls.
 */
#pragma once
// Byte-level builders for media headers: MP4/QuickTime boxes, AVI headers,
// PNG chunks, JPEG segments, OpenEXR attributes. Shared by the tests and the
// fuzz seed maker, so each edge case is written once.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::media::fixtures {

using Buf = std::vector<std::uint8_t>;

// A plain const char* turned into a view ends at its first zero byte. Data with zeros inside needs
// the array overload below or a view with an explicit length.
inline Buf bytes(std::string_view s) { return Buf(s.begin(), s.end()); }
// A literal with every byte it holds, zero bytes included.
template <std::size_t N>
Buf bytes(const char (&s)[N]) {
  // N counts the literal's closing zero, which is dropped: "a\0b\0" has N = 5 and gives 4 bytes.
  return Buf(s, s + N - 1);
}
// An empty buffer adds nothing, which is how the builders below leave out optional parts.
inline Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Buf zeros(std::size_t n) { return Buf(n, 0); }
// Takes 32 bits and keeps the low 16, so a length above 65535 is cut: 0x12345 gives 23 45.
inline Buf be16(std::uint32_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
inline Buf be32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }
inline Buf be64(std::uint64_t v) { return cat({be32(std::uint32_t(v >> 32)), be32(std::uint32_t(v))}); }
inline Buf le16(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }
inline Buf le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
inline Buf f32le(float f) {
  // Copies the bit pattern, not the value: 1.0f is 0x3F800000 and is written 00 00 80 3F.
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return le32(u);
}
inline Buf f64be(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, 8);
  return be64(u);
}
// Puts v at the offset, growing the buffer with zeros.
inline void put(Buf& b, std::size_t off, const Buf& v) {
  // Grows but never shrinks, and overwrites in place without moving later bytes, so fixed offsets
  // stay valid after a call.
  if (b.size() < off + v.size()) b.resize(off + v.size());
  std::memcpy(b.data() + off, v.data(), v.size());
}

// ---- boxes
inline Buf box(std::string_view type, const Buf& payload) {
  // The size includes the 8 bytes of size and type, so a 10-byte payload gives 18. The type must
  // be four characters. Only 32-bit sizes are written; tests spell out the 64-bit form by hand.
  return cat({be32(std::uint32_t(payload.size() + 8)), bytes(type), payload});
}
inline Buf box(std::string_view type, std::initializer_list<Buf> children) { return box(type, cat(children)); }
// With a four-character brand the box is 20 bytes, an offset the large-file test relies on.
inline Buf ftyp(std::string_view brand) { return box("ftyp", cat({bytes(brand), be32(0), bytes(brand)})); }
// Version 0 movie or media header.
inline Buf time_header(std::string_view type, std::uint32_t timescale, std::uint32_t duration) {
  Buf p = zeros(20);
  put(p, 12, be32(timescale));
  put(p, 16, be32(duration));
  return box(type, p);
}
inline Buf time_header_v1(std::string_view type, std::uint32_t timescale, std::uint64_t duration) {
  // Version 1 stores the two dates before the timescale in 8 bytes each instead of 4. That moves
  // the timescale from 12 to 20 and the duration, now 64-bit, to 24.
  Buf p = zeros(32);
  p[0] = 1;
  put(p, 20, be32(timescale));
  put(p, 24, be64(duration));
  return box(type, p);
}
inline Buf hdlr(std::string_view handler) {
  Buf p = zeros(24);
  put(p, 8, bytes(handler));
  return box("hdlr", p);
}
inline Buf stsd(const Buf& entry) { return box("stsd", cat({be32(0), be32(1), entry})); }
inline Buf visual_entry(std::string_view codec, std::uint16_t w, std::uint16_t h, const Buf& children = {}) {
  // 78 bytes is the fixed part of a visual entry; child boxes such as colr must start right after
  // it.
  Buf p = zeros(78);
  put(p, 24, be16(w));
  put(p, 26, be16(h));
  return box(codec, cat({p, children}));
}
inline Buf sound_entry_v0(std::string_view codec, std::uint16_t channels, std::uint32_t rate) {
  Buf p = zeros(28);
  put(p, 16, be16(channels));
  // The rate is 16.16 fixed point, so whole rates up to 65535 fit. Higher ones need the version 2
  // entry, which stores a double.
  put(p, 24, be32(rate << 16));
  return box(codec, p);
}
inline Buf sound_entry_v2(std::string_view codec, std::uint32_t channels, double rate) {
  Buf p = zeros(44);
  put(p, 8, be16(2));
  put(p, 32, f64be(rate));
  put(p, 40, be32(channels));
  return box(codec, p);
}
inline Buf tmcd_entry(std::uint8_t fps, bool drop) {
  Buf p = zeros(26);
  // Bit 0 of the 32-bit flags at offset 12 marks drop-frame; big-endian order puts it in byte 15.
  p[15] = drop ? 1 : 0;
  p[24] = fps;
  return box("tmcd", p);
}
inline Buf stts(std::initializer_list<std::uint32_t> counts) {
  Buf p = cat({be32(0), be32(std::uint32_t(counts.size()))});
  // Each count becomes its own entry with a duration of 1 per sample, so {200, 40} is two entries
  // and 240 frames.
  for (auto c : counts) p = cat({p, be32(c), be32(1)});
  return box("stts", p);
}
inline Buf stco(std::uint32_t offset) { return box("stco", cat({be32(0), be32(1), be32(offset)})); }
inline Buf tkhd(std::uint32_t w, std::uint32_t h) {
  Buf p = zeros(84);
  // Width and height are 16.16 fixed point here, unlike the plain 16-bit sizes in the sample
  // entry.
  put(p, 76, be32(w << 16));
  put(p, 80, be32(h << 16));
  return box("tkhd", p);
}
inline Buf colr_nclx(std::uint16_t prim, std::uint16_t trc) {
  return box("colr", cat({bytes("nclx"), be16(prim), be16(trc), be16(1), Buf{0}}));
}
// A track: handler, media header, sample table with the given entry and extras.
inline Buf trak(std::string_view handler, const Buf& entry, const Buf& stbl_extra = {}, const Buf& mdhd = {},
                const Buf& trak_extra = {}) {
  // An empty entry leaves out stsd altogether, giving a track without a sample description.
  Buf stbl = box("stbl", cat({entry.empty() ? Buf{} : stsd(entry), stbl_extra}));
  return box("trak", cat({trak_extra, box("mdia", cat({mdhd, hdlr(handler), box("minf", stbl)}))}));
}
inline Buf mvhd(std::uint32_t timescale, std::uint32_t duration) { return time_header("mvhd", timescale, duration); }
// An ilst item named by its key index with a UTF-8 'data' value.
inline Buf ilst_item(std::uint32_t index, std::string_view value) {
  // The index is written as the box type and counts from 1. The view points into a temporary that
  // lives until the end of this statement, after box() has copied the four bytes. In the data box,
  // type 1 marks UTF-8 text.
  return box(std::string_view(reinterpret_cast<const char*>(be32(index).data()), 4),
             {box("data", cat({be32(1), be32(0), bytes(value)}))});
}
inline Buf keys(std::initializer_list<std::string_view> names) {
  Buf p = cat({be32(0), be32(std::uint32_t(names.size()))});
  // An entry's size covers its own 4 bytes and the namespace too: "a.make" gives 6 + 8 = 14.
  for (auto n : names) p = cat({p, be32(std::uint32_t(n.size() + 8)), bytes("mdta"), bytes(n)});
  return box("keys", p);
}
// A QuickTime 'meta' (no version field): hdlr, keys, ilst.
inline Buf qt_meta(const Buf& keys_box, const Buf& ilst_items) {
  return box("meta", {hdlr("mdta"), keys_box, box("ilst", ilst_items)});
}
inline Buf minimal_video_moov(const Buf& extra = {}) {
  return box("moov", {mvhd(600, 600), trak("vide", visual_entry("avc1", 320, 240)), extra});
}

// ---- AVI
inline Buf avi(std::uint32_t us_per_frame, std::uint32_t frames, std::uint32_t w, std::uint32_t h,
               std::string_view handler) {
  Buf avih = zeros(56);
  put(avih, 0, le32(us_per_frame));
  put(avih, 16, le32(frames));
  put(avih, 32, le32(w));
  put(avih, 36, le32(h));
  Buf strh = cat({bytes("vids"), bytes(handler), zeros(48)});
  // A LIST size counts its four-letter name but not the 8 bytes before it. For strl that is 4,
  // plus 8 for the strh header, plus its 56 bytes: 68.
  Buf hdrl = cat({bytes("hdrl"), bytes("avih"), le32(56), avih, bytes("LIST"), le32(std::uint32_t(strh.size() + 12)),
                  bytes("strl"), bytes("strh"), le32(std::uint32_t(strh.size())), strh});
  Buf list = cat({bytes("LIST"), le32(std::uint32_t(hdrl.size())), hdrl});
  return cat({bytes("RIFF"), le32(std::uint32_t(list.size() + 4)), bytes("AVI "), list});
}

// ---- PNG
inline Buf png_chunk(std::string_view type, const Buf& data) {
  // The length counts the data alone. The checksum is always zero, so these chunks suit only a
  // reader that does not verify it.
  return cat({be32(std::uint32_t(data.size())), bytes(type), data, be32(0)});
}
inline Buf png(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t type,
               std::initializer_list<Buf> chunks) {
  Buf ihdr = cat({be32(w), be32(h), Buf{depth, type, 0, 0, 0}});
  Buf out = cat({bytes(std::string_view("\x89PNG\r\n\x1a\n", 8)), png_chunk("IHDR", ihdr)});
  for (const auto& c : chunks) out = cat({out, c});
  return cat({out, png_chunk("IDAT", Buf{0}), png_chunk("IEND", {})});
}
inline Buf zlib_compress(const Buf& in) {
  // n goes in as the room available and comes back as the bytes written; the resize drops the
  // unused tail.
  uLongf n = compressBound(uLong(in.size()));
  Buf out(n);
  compress(out.data(), &n, in.data(), uLong(in.size()));
  out.resize(n);
  return out;
}

// ---- ICC profiles with a single description tag
inline Buf icc_desc(std::string_view text) {
  Buf tag = cat({bytes("desc"), be32(0), be32(std::uint32_t(text.size())), bytes(text), zeros(4)});
  Buf p = zeros(128);
  // 144 is where the tag starts: 128 header bytes, 4 for the count and 12 for the one entry.
  p = cat({p, be32(1), bytes("desc"), be32(144), be32(std::uint32_t(tag.size())), tag});
  return p;
}
inline Buf icc_mluc(std::u16string_view text) {
  Buf utf16;
  for (char16_t c : text) utf16 = cat({utf16, be16(c)});
  // The text offset of 28 is counted from the start of the tag: seven 4-byte fields come first.
  // The text length is in bytes, two per UTF-16 unit.
  Buf tag = cat({bytes("mluc"), be32(0), be32(1), be32(12), bytes("enUS"), be32(std::uint32_t(utf16.size())), be32(28),
                 utf16});
  return cat({zeros(128), be32(1), bytes("desc"), be32(144), be32(std::uint32_t(tag.size())), tag});
}

// ---- JPEG
inline Buf jpeg_segment(std::uint8_t marker, const Buf& data) {
  // The length covers its own two bytes but not the marker: "JFIF" gives 6.
  return cat({Buf{0xFF, marker}, be16(std::uint32_t(data.size() + 2)), data});
}
inline Buf jpeg_sof(std::uint16_t w, std::uint16_t h, std::uint8_t components) {
  // Height is stored before width, and each component takes three bytes.
  return jpeg_segment(0xC0, cat({Buf{8}, be16(h), be16(w), Buf{components}, zeros(3u * components)}));
}
inline Buf jpeg_icc_chunk(std::uint8_t seq, std::uint8_t count, const Buf& part) {
  // The explicit 12 keeps the zero that ends the identifier. Sequence numbers count from 1.
  return jpeg_segment(0xE2, cat({bytes(std::string_view("ICC_PROFILE\0", 12)), Buf{seq, count}, part}));
}
inline Buf jpeg(std::initializer_list<Buf> segments) {
  Buf out{0xFF, 0xD8};
  for (const auto& s : segments) out = cat({out, s});
  return cat({out, Buf{0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9}});
}

// ---- OpenEXR
inline Buf exr_attr(std::string_view name, std::string_view type, const Buf& value) {
  return cat({bytes(name), Buf{0}, bytes(type), Buf{0}, le32(std::uint32_t(value.size())), value});
}
inline Buf exr_channels(std::initializer_list<std::pair<std::string_view, std::uint32_t>> chans) {
  Buf v;
  // After the name's zero come 16 bytes: the pixel type and 12 the builder leaves zero. A single
  // zero byte then ends the list.
  for (auto& [n, t] : chans) v = cat({v, bytes(n), Buf{0}, le32(t), zeros(12)});
  return cat({v, Buf{0}});
}
inline Buf exr_box2i(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
  return cat({le32(std::uint32_t(x0)), le32(std::uint32_t(y0)), le32(std::uint32_t(x1)), le32(std::uint32_t(y1))});
}
inline Buf exr(std::initializer_list<Buf> attrs) {
  Buf out = cat({Buf{0x76, 0x2f, 0x31, 0x01}, le32(2)});
  for (const auto& a : attrs) out = cat({out, a});
  // The lone zero is an empty attribute name, which ends the header.
  return cat({out, Buf{0}, zeros(8)});
}

// ---- Photoshop, TGA
inline Buf psd(std::uint16_t channels, std::uint32_t w, std::uint32_t h, std::uint16_t depth, std::uint16_t mode) {
  // Photoshop stores height before width, so the arguments change places here.
  return cat({bytes("8BPS"), be16(1), zeros(6), be16(channels), be32(h), be32(w), be16(depth), be16(mode), zeros(4)});
}
inline Buf tga(std::uint8_t type, std::uint16_t w, std::uint16_t h, std::uint8_t depth, std::uint8_t descriptor) {
  Buf p = zeros(18);
  p[2] = type;
  put(p, 12, le16(w));
  put(p, 14, le16(h));
  p[16] = depth;
  p[17] = descriptor;
  return p;
}

}  // namespace tovel::media::fixtures
