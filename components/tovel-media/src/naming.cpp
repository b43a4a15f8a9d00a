/*
 * Turns codec codes, colour tags, frame rates, frame numbers and camera tags into short display
 * texts and values. Codec codes are matched against constant tables, one per source of codes, and
 * a code without an entry falls back to a form of the code itself. Colour comes in as numeric
 * codes, as ffprobe's words or as an ICC description, and the three paths share names such as
 * Rec.709 and Display P3, so results from different sources agree. The functions keep no state and
 * need no order of calls.
 */
#include "tovel/media/naming.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "tovel/core/text.h"
#include "tovel/core/unicode.h"

namespace tovel::media {

namespace {

// Both views point at string literals, so a name handed out by lookup stays valid for the whole
// run.
struct Row {
  std::string_view code;
  std::string_view name;
};

// Keys are exactly four characters, so "png " keeps its trailing space; without it the comparison
// in lookup would fail.
constexpr Row kVideoFourcc[] = {
    {"apco", "ProRes 422 Proxy"}, {"apcs", "ProRes 422 LT"}, {"apcn", "ProRes 422"},   {"apch", "ProRes 422 HQ"},
    {"ap4h", "ProRes 4444"},      {"ap4x", "ProRes 4444 XQ"}, {"AVdn", "DNxHD"},       {"AVdh", "DNxHR"},
    {"avc1", "H.264"},            {"avc3", "H.264"},          {"hvc1", "H.265"},       {"hev1", "H.265"},
    {"dvh1", "Dolby Vision"},     {"dvhe", "Dolby Vision"},   {"av01", "AV1"},         {"vp08", "VP8"},
    {"vp09", "VP9"},              {"mp4v", "MPEG-4"},         {"jpeg", "Motion JPEG"}, {"mjpa", "Motion JPEG"},
    {"mjpb", "Motion JPEG"},      {"png ", "PNG"},
};

constexpr Row kAudioFourcc[] = {
    {"mp4a", "AAC"},  {".mp3", "MP3"}, {"ac-3", "AC-3"}, {"ec-3", "E-AC-3"}, {"alac", "ALAC"}, {"fLaC", "FLAC"},
    {"Opus", "Opus"}, {"lpcm", "PCM"}, {"sowt", "PCM"},  {"twos", "PCM"},    {"raw ", "PCM"},  {"in24", "PCM"},
    {"in32", "PCM"},  {"fl32", "PCM"}, {"fl64", "PCM"},
};

// ProRes and the pcm_ family have no rows because ffprobe_codec_name handles them by profile and
// by prefix.
constexpr Row kFfprobeCodecs[] = {
    {"h264", "H.264"}, {"hevc", "H.265"}, {"av1", "AV1"},       {"vp8", "VP8"},   {"vp9", "VP9"},
    {"mpeg4", "MPEG-4"}, {"mjpeg", "Motion JPEG"}, {"dnxhd", "DNxHD"}, {"aac", "AAC"}, {"mp3", "MP3"},
    {"ac3", "AC-3"},   {"eac3", "E-AC-3"}, {"opus", "Opus"},   {"flac", "FLAC"}, {"alac", "ALAC"},
    {"vorbis", "Vorbis"},
};

// The match is exact and case-sensitive, and the first matching row wins.
template <std::size_t N>
std::optional<std::string_view> lookup(const Row (&table)[N], std::string_view code) {
  for (const auto& row : table) {
    if (row.code == code) return row.name;
  }
  return std::nullopt;
}

std::string fill(std::string_view form, std::string_view name) {
  std::string out(form);
  auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, name);
  return out;
}

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte UTF-8
// sequences stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string two_digits(std::uint64_t n) {
  // Room for the 20 digits of the largest 64-bit number and the closing null; 02 is a minimum
  // width, not a limit.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02llu", static_cast<unsigned long long>(n));
  return buf;
}

}  // namespace

std::string fourcc_text(std::string_view code) { return replace_invalid_utf8(code); }

std::string video_fourcc_name(std::string_view code) {
  if (auto n = lookup(kVideoFourcc, code)) return std::string(*n);
  return fourcc_text(code);
}

std::string audio_fourcc_name(std::string_view code) {
  if (auto n = lookup(kAudioFourcc, code)) return std::string(*n);
  return fourcc_text(code);
}

std::string ffprobe_codec_name(std::string_view codec, std::optional<std::string_view> profile) {
  if (codec == "prores") {
    if (!profile || profile->empty()) return "ProRes";
    // The family name is cut from the front of the profile so it isn't doubled: "ProRes HQ" leaves
    // "HQ" and gives "ProRes HQ", the same as a bare "HQ".
    std::string_view rest = *profile;
    while (rest.starts_with("ProRes")) rest.remove_prefix(6);
    rest = trim_unicode_ws(rest);
    // A profile that only repeats the family name adds nothing to it.
    if (rest.empty()) return "ProRes";
    return "ProRes " + std::string(rest);
  }
  if (auto n = lookup(kFfprobeCodecs, codec)) return std::string(*n);
  if (codec.starts_with("pcm_")) return "PCM";
  return to_upper_full(codec);
}

// The primaries choose the name and must be known; the transfer only decorates it. Primaries 9
// with transfer 16 give "Rec.2020 PQ", while an unlisted transfer gives plain "Rec.2020".
std::optional<std::string> cicp_colour(std::uint8_t primaries, std::uint8_t transfer) {
  std::string_view name;
  switch (primaries) {
    case 1: name = "Rec.709"; break;
    case 9: name = "Rec.2020"; break;
    case 11: name = "DCI-P3"; break;
    case 12: name = "Display P3"; break;
    default: return std::nullopt;
  }
  switch (transfer) {
    case 8: return fill("Linear {}", name);
    case 16: return fill("{} PQ", name);
    case 18: return fill("{} HLG", name);
    default: break;
  }
  if (primaries == 1 && (transfer == 2 || transfer == 13)) return "sRGB";
  return std::string(name);
}

std::optional<std::string> colr_colour(std::span<const std::uint8_t> p) {
  // Four type bytes and two 16-bit numbers are read below, so anything shorter has to stop here.
  if (p.size() < 8) return std::nullopt;
  std::string_view type(reinterpret_cast<const char*>(p.data()), 4);
  if (type != "nclx" && type != "nclc") return std::nullopt;
  // The numbers are big-endian: bytes 0x00 0x09 give 9. Values above 255 are refused before the
  // casts, which would otherwise turn 257 into 1, a valid code.
  unsigned prim = (unsigned(p[4]) << 8) | p[5];
  unsigned trc = (unsigned(p[6]) << 8) | p[7];
  if (prim > 255 || trc > 255) return std::nullopt;
  auto c = cicp_colour(static_cast<std::uint8_t>(prim), static_cast<std::uint8_t>(trc));
  // cicp_colour calls primaries 1 with transfer 2 or 13 sRGB; for a colr box the same pair is
  // reported as Rec.709.
  if (c && *c == "sRGB") return "Rec.709";
  return c;
}

std::optional<std::string> ffprobe_colour(std::optional<std::string_view> primaries,
                                          std::optional<std::string_view> transfer) {
  if (!primaries) return std::nullopt;
  std::string_view name;
  if (*primaries == "bt709") name = "Rec.709";
  else if (*primaries == "bt2020") name = "Rec.2020";
  else if (*primaries == "smpte431") name = "DCI-P3";
  else if (*primaries == "smpte432") name = "Display P3";
  else return std::nullopt;
  if (transfer) {
    if (*transfer == "linear") return fill("Linear {}", name);
    if (*transfer == "smpte2084") return fill("{} PQ", name);
    if (*transfer == "arib-std-b67") return fill("{} HLG", name);
  }
  return std::string(name);
}

// The order of the tests decides when several words occur: "Linear Rec.709" gives "Rec.709", and
// "Linear" is returned only if no named space was found. A description that matches nothing comes
// back trimmed but in its own letter case.
std::string icc_colour_space(std::string_view description) {
  std::string d = ascii_lower(description);
  auto has = [&](std::string_view s) { return d.find(s) != std::string::npos; };
  if (has("display p3") || has("p3 d65")) return "Display P3";
  if (has("adobe rgb")) return "Adobe RGB (1998)";
  if (has("acescg") || has("aces cg")) return "ACEScg";
  if (has("2020")) return "Rec.2020";
  if (has("709")) return "Rec.709";
  if (has("srgb")) return "sRGB";
  if (has("linear")) return "Linear";
  return std::string(trim_unicode_ws(description));
}

double snap_fps(double rate) {
  constexpr double kStandard[] = {23.976, 24, 25, 29.97, 30, 48, 50, 59.94, 60, 119.88, 120};
  for (double s : kStandard) {
    // Neighbouring standard rates are at least 0.024 apart, so at most one can lie within 0.01.
    // For example, 30000/1001 = 29.97003 becomes 29.97, and 12.3456 matches none and is rounded to
    // 12.346.
    if (std::fabs(rate - s) < 0.01) return s;
  }
  return std::round(rate * 1000.0) / 1000.0;
}

std::string format_timecode(std::uint32_t frame, std::uint8_t fps_in, bool drop_frame) {
  // Rates of 0 and 1 both count as 1, which keeps the divisions below from dividing by zero.
  std::uint64_t fps = fps_in < 2 ? 1 : fps_in;
  std::uint64_t n = frame;
  // Drop-frame skips d frame labels at the start of each minute except every tenth, so the skipped
  // labels are added back before the split into fields. At 30 fps d is 2 and a ten-minute block
  // holds 18000 - 18 = 17982 frames. Frame 1800 becomes 1802, shown as 00:01:00;02, and frame
  // 17982 becomes 18000, shown as 00:10:00;00.
  if (drop_frame && (fps == 30 || fps == 60)) {
    std::uint64_t d = fps / 15;
    std::uint64_t block = fps * 600 - 9 * d;
    std::uint64_t blocks = n / block;
    std::uint64_t rest = n % block;
    n += 9 * d * blocks;
    // The subtraction is unsigned, so it must not run while rest is below d.
    if (rest > d) n += d * ((rest - d) / (fps * 60 - d));
  }
  std::uint64_t frames = n % fps;
  std::uint64_t seconds = n / fps;
  std::uint64_t hours = (seconds / 3600) % 24;
  std::uint64_t minutes = (seconds / 60) % 60;
  return two_digits(hours) + ":" + two_digits(minutes) + ":" + two_digits(seconds % 60) + (drop_frame ? ";" : ":") +
         two_digits(frames);
}

std::optional<std::string> camera_text(std::optional<std::string_view> make, std::optional<std::string_view> model) {
  if (make && model) {
    // A model that already begins with the make is used alone: "Acme" and "Acme One" give "Acme
    // One", as do "Acme" and "One". An empty make also ends here, which avoids a leading space.
    if (model->starts_with(*make)) return std::string(*model);
    return std::string(*make) + " " + std::string(*model);
  }
  if (make) return std::string(*make);
  if (model) return std::string(*model);
  return std::nullopt;
}

}  // namespace tovel::media
