/*
 * Turns the headers of MP4, QuickTime and AVI files into a MediaProbe. For MP4 it walks the
 * top-level boxes on disk, loads the 'moov' box whole, and then works on spans into that buffer
 * through list_boxes and find_box. Only the start timecode needs one more read from the file.
 * Fields that are missing or zero are mostly left unset, while a file without a usable video track
 * gives no result. AVI is handled apart, by searching a fixed-size head for its markers.
 */
#include "tovel/media/containers.h"

#include <bit>
#include <cmath>
#include <limits>

#include "bytes.h"
#include "tovel/core/text.h"
#include "tovel/core/unicode.h"
#include "tovel/media/naming.h"

namespace tovel::media {

using namespace detail;

namespace {

// Both caps bound the work that a count field in the file can demand.
constexpr std::uint32_t kMaxMetaKeys = 512;
constexpr std::uint64_t kMaxSttsEntries = 1u << 20;

struct TimeScale {
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
};

// The movie and media headers share their layout.
std::optional<TimeScale> read_header_time(Bytes p) {
  // Version 1 stores the creation and modification times and the duration in 64 bits, which moves
  // the timescale from byte 12 to byte 20. The size checks make the dereferences below valid.
  if (!p.empty() && p[0] == 1) {
    if (p.size() < 32) return std::nullopt;
    return TimeScale{*be32(p, 20), *be64(p, 24)};
  }
  if (p.size() < 20) return std::nullopt;
  return TimeScale{*be32(p, 12), *be32(p, 16)};
}

std::optional<BoxView> first_box(Bytes b) {
  auto boxes = list_boxes(b);
  if (boxes.empty()) return std::nullopt;
  return boxes.front();
}

// Converting a double outside the target's range, or NaN, to an integer is undefined behaviour, so
// those cases are settled before the cast.
std::uint32_t clamp_rate(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// The payload is a 16-bit text length, two bytes that are skipped, then the text: 00 05, two
// bytes, "Canon". A length beyond the payload drops the item.
void add_udta_text(Bytes udta, std::string_view type, const char* key, std::vector<MetaItem>& items) {
  auto p = find_box(udta, type);
  if (!p) return;
  auto len = be16(*p, 0);
  if (!len || !fits(*p, 4, *len)) return;
  std::string text(trim_unicode_ws(lossy(p->subspan(4, *len))));
  if (!text.empty()) items.push_back({key, std::move(text)});
}

// Item order decides before suffix order: the first non-empty item matching any of the suffixes
// wins.
std::optional<std::string> meta_value(const std::vector<MetaItem>& items, std::initializer_list<std::string_view> suffixes) {
  for (const auto& item : items) {
    if (item.value.empty()) continue;
    for (auto s : suffixes) {
      if (item.key.ends_with(s)) return item.value;
    }
  }
  return std::nullopt;
}

}  // namespace

// Splits the bytes into sibling boxes without descending into them. The payloads borrow the input.
// At the first malformed box it stops and returns those found so far.
std::vector<BoxView> list_boxes(Bytes bytes) {
  std::vector<BoxView> out;
  std::uint64_t pos = 0;
  while (fits(bytes, pos, 8)) {
    std::uint64_t size = *be32(bytes, pos);
    std::string type(as_text(bytes.subspan(pos + 4, 4)));
    std::uint64_t header = 8;
    // A size of 1 means the real size follows as 64 bits, making the header 16 bytes; a size of 0
    // means the box runs to the end.
    if (size == 1) {
      if (!fits(bytes, pos, 16)) break;
      size = *be64(bytes, pos + 8);
      header = 16;
    } else if (size == 0) {
      size = bytes.size() - pos;
    }
    // A size below the header length would wrap the payload length, and could stop pos from
    // advancing.
    if (size < header || !fits(bytes, pos, size)) break;
    out.push_back({std::move(type), bytes.subspan(pos + header, size - header)});
    pos += size;
  }
  return out;
}

std::optional<Bytes> find_box(Bytes bytes, std::string_view type) {
  for (auto& b : list_boxes(bytes)) {
    if (b.type == type) return b.payload;
  }
  return std::nullopt;
}

std::vector<MetaItem> read_meta_items(Bytes payload) {
  std::vector<MetaItem> items;
  Bytes children;
  // QuickTime's 'meta' starts directly with its child boxes, so "hdlr" appears at byte 4. The ISO
  // form puts four bytes of version and flags first, which are skipped.
  if (payload.size() >= 8 && at(payload, 4, "hdlr")) children = payload;
  else if (payload.size() >= 4) children = payload.subspan(4);
  else return items;
  auto boxes = list_boxes(children);

  std::vector<std::string> keys;
  for (auto& b : boxes) {
    if (b.type != "keys") continue;
    Bytes k = b.payload;
    if (k.size() < 8) break;
    std::uint32_t count = std::min(*be32(k, 4), kMaxMetaKeys);
    std::uint64_t pos = 8;
    for (std::uint32_t i = 0; i < count; ++i) {
      auto size = be32(k, pos);
      // Each entry's size includes its own 8-byte header, so a smaller one would underflow the
      // name length. Keys read before a bad entry are kept.
      if (!size || *size < 8 || !fits(k, pos, *size)) break;
      keys.push_back(lossy(k.subspan(pos + 8, *size - 8)));
      pos += *size;
    }
    break;
  }
  for (auto& b : boxes) {
    if (b.type != "ilst") continue;
    for (auto& item : list_boxes(b.payload)) {
      std::uint32_t index = *be32(Bytes(reinterpret_cast<const std::uint8_t*>(item.type.data()), 4), 0);
      // When a 'keys' table exists, the four type bytes are a 1-based index into it: 00 00 00 02
      // names keys[1]. Otherwise the type itself is the name, as with the older four-letter tags.
      std::string name = index != 0 && index <= keys.size() ? keys[index - 1] : fourcc_text(item.type);
      auto data = find_box(item.payload, "data");
      // Only values marked as type 1, UTF-8 text, are taken. The text starts after the type and a
      // 4-byte locale.
      if (!data || data->size() < 8 || !at(*data, 0, std::string_view("\0\0\0\1", 4))) continue;
      items.push_back({std::move(name), std::string(trim_unicode_ws(lossy(data->subspan(8))))});
    }
    break;
  }
  return items;
}

// Sums the sample count of each 8-byte entry; the sample duration in its second half is not
// needed. The entry cap keeps the total below 2^52, so it cannot overflow. A truncated table gives
// the sum up to the cut.
std::optional<std::uint64_t> stts_frame_count(std::optional<Bytes> stts) {
  if (!stts) return std::nullopt;
  if (stts->size() < 8) return 0;
  std::uint64_t count = std::min<std::uint64_t>(*be32(*stts, 4), kMaxSttsEntries);
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto n = be32(*stts, 8 + 8 * i);
    if (!n) break;
    total += *n;
  }
  return total;
}

std::optional<std::uint64_t> first_chunk_offset(Bytes stbl) {
  // Bytes 0 to 7 hold the version and the entry count, so 12 bytes means at least one 32-bit
  // offset is there. 'co64' is the same table with 64-bit offsets. Both count from the start of
  // the file.
  if (auto stco = find_box(stbl, "stco"); stco && stco->size() >= 12) return *be32(*stco, 8);
  if (auto co64 = find_box(stbl, "co64"); co64 && co64->size() >= 16) return *be64(*co64, 8);
  return std::nullopt;
}

std::optional<MediaProbe> probe_mp4(ByteSource& file, std::string_view ext) {
  auto file_size = file.size();
  if (!file_size || *file_size < 8) return std::nullopt;

  // Top level: only box headers are read until 'moov' is found, so a large
  // 'mdat' before it costs one seek.
  std::uint64_t off = 0;
  std::optional<std::string> brand;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> moov;  // payload offset and length
  // The size check above keeps this subtraction from wrapping.
  while (off <= *file_size - 8) {
    std::uint8_t h[16];
    if (!file.read_exact(off, h, 8)) return std::nullopt;
    Bytes hb(h, 16);
    std::uint64_t size = *be32(hb, 0);
    std::string_view type(reinterpret_cast<const char*>(h + 4), 4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (!file.read_exact(off + 8, h + 8, 8)) return std::nullopt;
      size = *be64(hb, 8);
      header = 16;
    } else if (size == 0) {
      size = *file_size - off;
    }
    if (size < header) return std::nullopt;
    if (type == "ftyp") {
      std::uint8_t b[4];
      if (size - header >= 4 && file.read_exact(off + header, b, 4)) brand = std::string(reinterpret_cast<char*>(b), 4);
    } else if (type == "moov") {
      moov = {{off + header, size - header}};
      break;
    }
    // Comparing against what remains avoids overflow in off + size when a 64-bit size is huge.
    if (size > *file_size - off) break;
    off += size;
  }
  if (!moov) return std::nullopt;
  if (moov->second > kMaxMoovBytes) return std::nullopt;
  // A 'moov' that claims more than the file holds cannot be read whole; say
  // so before allocating for it.
  if (moov->first > *file_size || moov->second > *file_size - moov->first) return std::nullopt;
  std::vector<std::uint8_t> moov_bytes(moov->second);
  if (!file.read_exact(moov->first, moov_bytes.data(), moov_bytes.size())) return std::nullopt;
  Bytes m(moov_bytes);

  // The brand "qt  " outranks the extension, so a QuickTime file named .mp4 is still reported as
  // MOV.
  std::string format = (brand && *brand == "qt  ") || ext == "mov" ? "MOV" : ext == "m4v" ? "M4V" : "MP4";
  MediaProbe p = new_probe("video", format);

  // The movie duration is a fallback; the video track's own duration replaces it below when it is
  // known.
  if (auto mvhd = find_box(m, "mvhd")) {
    if (auto t = read_header_time(*mvhd); t && t->timescale != 0)
      p.duration_sec = static_cast<double>(t->duration) / t->timescale;
  }

  bool video_found = false, audio_read = false, timecode_set = false;
  std::optional<AudioProbe> audio;
  for (auto& trak : list_boxes(m)) {
    if (trak.type != "trak") continue;
    auto mdia = find_box(trak.payload, "mdia");
    if (!mdia) continue;
    auto minf = find_box(*mdia, "minf");
    if (!minf) continue;
    auto stbl = find_box(*minf, "stbl");
    if (!stbl) continue;
    auto hdlr = find_box(*mdia, "hdlr");
    std::optional<TimeScale> mdhd;
    if (auto b = find_box(*mdia, "mdhd")) mdhd = read_header_time(*b);
    std::optional<BoxView> entry;
    // The first 8 bytes of 'stsd' are version, flags and entry count; only the first sample
    // description is used.
    if (auto stsd = find_box(*stbl, "stsd"); stsd && stsd->size() >= 8) entry = first_box(stsd->subspan(8));
    std::string handler = hdlr && hdlr->size() >= 12 ? std::string(as_text(hdlr->subspan(8, 4))) : "";

    if (handler == "vide" && !video_found) {
      if (entry) {
        p.video_codec = video_fourcc_name(entry->type);
        video_found = true;
        Bytes e = entry->payload;
        auto w = be16(e, 24), h = be16(e, 26);
        p.width = w && *w ? std::optional<std::uint32_t>(*w) : std::nullopt;
        p.height = h && *h ? std::optional<std::uint32_t>(*h) : std::nullopt;
        // The fixed part of a video sample entry takes 78 bytes, and child boxes such as 'colr'
        // follow it.
        if (e.size() > 77) {
          if (auto colr = find_box(e.subspan(78), "colr")) {
            if (auto c = colr_colour(*colr)) p.colour = *c;
          }
        }
      }
      if (auto tkhd = find_box(trak.payload, "tkhd")) {
        // The track header's size is 16.16 fixed point, so 0x07800000 >> 16 is 1920. It replaces
        // the coded size from the sample entry only if both sides are non-zero.
        std::uint64_t at_size = !tkhd->empty() && (*tkhd)[0] == 1 ? 88 : 76;
        std::uint32_t w = 0, h = 0;
        if (auto v = be32(*tkhd, at_size)) w = *v >> 16;
        if (w != 0) {
          if (auto v = be32(*tkhd, at_size + 4)) h = *v >> 16;
        }
        if (w != 0 && h != 0) {
          p.width = w;
          p.height = h;
        }
      }
      std::uint64_t frames = stts_frame_count(find_box(*stbl, "stts")).value_or(0);
      if (frames != 0) p.frames = frames;
      if (mdhd && mdhd->timescale != 0 && mdhd->duration != 0) {
        p.duration_sec = static_cast<double>(mdhd->duration) / mdhd->timescale;
        // The average rate over the track: 240 frames in 10.01 seconds come to about 23.976 before
        // snapping.
        if (frames != 0) p.fps = snap_fps(static_cast<double>(frames) / *p.duration_sec);
      }
    } else if (handler == "tmcd" && !timecode_set && entry && entry->type == "tmcd") {
      Bytes e = entry->payload;
      // The lowest bit of the 32-bit flags field at bytes 12 to 15 marks drop-frame counting; byte
      // 24 holds the frames per second.
      bool drop = e.size() >= 16 && (e[15] & 1) != 0;
      std::uint8_t fps = e.size() >= 25 ? e[24] : 0;
      if (fps != 0) {
        if (auto chunk = first_chunk_offset(*stbl)) {
          std::uint8_t b[4];
          // The track's first sample is a 32-bit frame number stored outside 'moov', hence the
          // read from the file. If it fails, a later timecode track can still supply the value.
          if (file.read_exact(*chunk, b, 4)) {
            p.timecode_start = format_timecode(*be32(Bytes(b, 4), 0), fps, drop);
            timecode_set = true;
          }
        }
      }
    } else if (handler == "soun") {
      if (!audio_read && entry) {
        Bytes e = entry->payload;
        std::uint32_t rate = 0, channels = 0;
        std::uint16_t version = be16(e, 8).value_or(0);
        // Version 2 sound entries keep the rate as a 64-bit float at byte 32 and the channel count
        // at byte 40. Other versions use a 16-bit count and a 16.16 rate, where 0xBB800000 is
        // 48000.
        if (e.size() >= 10 && version == 2) {
          if (auto bits = be64(e, 32)) rate = clamp_rate(std::bit_cast<double>(*bits));
          if (auto c = be32(e, 40); c && e.size() >= 44) channels = *c;
        } else {
          if (auto c = be16(e, 16)) channels = *c;
          if (auto r = be32(e, 24)) rate = *r >> 16;
        }
        AudioProbe a;
        a.codec = audio_fourcc_name(entry->type);
        if (rate != 0) a.sample_rate = rate;
        if (channels != 0) a.channels = channels;
        audio = std::move(a);
        audio_read = true;
      }
    }
  }
  if (!video_found) return std::nullopt;
  // Assigned even when empty: the outer optional is then set and the inner one is not, which
  // records that no audio track was found instead of leaving audio unprobed.
  p.audio = audio;

  std::vector<MetaItem> items;
  if (auto meta = find_box(m, "meta")) items = read_meta_items(*meta);
  if (auto udta = find_box(m, "udta")) {
    if (auto meta = find_box(*udta, "meta")) {
      auto more = read_meta_items(*meta);
      items.insert(items.end(), more.begin(), more.end());
    }
    // Added after the 'meta' items, so meta_value uses these only when no earlier item matches.
    add_udta_text(*udta, "\xA9mak", "make", items);
    add_udta_text(*udta, "\xA9mod", "model", items);
  }
  auto make = meta_value(items, {"quicktime.make", "android.manufacturer", "make"});
  auto model = meta_value(items, {"quicktime.model", "android.model", "model"});
  auto lens = meta_value(items, {"lens_model", "camera.lens_model", "lens"});
  p.camera = camera_text(make, model);
  p.lens = lens;
  return p;
}

std::optional<MediaProbe> probe_avi(ByteSource& file) {
  auto head = read_head(file, kAviHeadBytes);
  Bytes b(head);
  if (b.size() < 12 || !at(b, 0, "RIFF") || !at(b, 8, "AVI ")) return std::nullopt;
  std::string_view text = as_text(b);
  auto avih = text.find("avih");
  // The 48 bytes counted from the marker cover the height at 44 to 47, so the four reads below
  // always have a value. The header's fields start 8 bytes in, after the marker and the chunk
  // size.
  if (avih == std::string_view::npos || b.size() - avih < 48) return std::nullopt;
  MediaProbe p = new_probe("video", "AVI");
  std::uint32_t us = *le32(b, avih + 8);
  std::uint32_t frames = *le32(b, avih + 24);
  std::uint32_t width = *le32(b, avih + 40);
  std::uint32_t height = *le32(b, avih + 44);
  if (frames) p.frames = frames;
  if (width) p.width = width;
  if (height) p.height = height;
  if (us != 0) {
    // The header stores microseconds per frame: 40,000 gives 25 fps, and 250 frames then last 10
    // seconds. The duration uses the rate before snapping.
    double rate = 1'000'000.0 / us;
    p.fps = snap_fps(rate);
    if (frames != 0) p.duration_sec = frames / rate;
  }
  // The codec's four-byte code directly follows the "vids" stream type.
  if (auto vids = text.find("vids"); vids != std::string_view::npos && fits(b, vids, 8))
    p.video_codec = to_upper_full(lossy(b.subspan(vids + 4, 4)));
  return p;
}

}  // namespace tovel::media
