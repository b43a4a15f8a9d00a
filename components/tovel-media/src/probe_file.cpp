/*
 * Probes a media file by its extension and returns what could be learned, or nothing. Images are
 * judged from their first bytes alone. For videos a header reader runs first, then the ffprobe
 * tool, whose JSON is turned into a second probe, and the two are merged with ffprobe's values
 * preferred for most fields. A failure on one side leaves the other side's result standing, so a
 * machine without ffprobe still gets header data.
 */
#include "tovel/media/probe_file.h"

#include <cmath>
#include <limits>

#include "decimal.h"
#include "tovel/core/text.h"
#include "tovel/core/json.h"
#include "tovel/media/byte_source.h"
#include "tovel/media/containers.h"
#include "tovel/media/image_probes.h"
#include "tovel/media/locate.h"
#include "tovel/media/naming.h"
#include "tovel/tools/child_process.h"

namespace tovel::media {

namespace fs = std::filesystem;
using detail::parse_decimal;
using detail::parse_unsigned;

namespace {

bool is_image_ext(std::string_view e) {
  return e == "png" || e == "jpg" || e == "jpeg" || e == "tga" || e == "exr" || e == "hdr" || e == "psd";
}
bool is_video_ext(std::string_view e) {
  return e == "mp4" || e == "mov" || e == "m4v" || e == "avi" || e == "mkv" || e == "webm";
}

// Returns a pointer into obj, or null for a missing key or a value that is not an object, so
// lookups can be chained without checking types first. The pointer lives only as long as the JSON
// it came from.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// The view refers to the string inside the JSON value; copy it before that value goes away.
std::optional<std::string_view> text_at(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

std::optional<std::string_view> text_at(const Json& obj, std::string_view a, std::string_view b) {
  const Json* v = member(obj, a);
  return v ? text_at(*v, b) : std::nullopt;
}

std::optional<std::uint32_t> small_count(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  // Negative and unsigned integers are stored differently, so each is range-checked in its own
  // type. 4294967296 is refused instead of being cut to 0, and so is -1.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  auto n = v->get<std::int64_t>();
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// For numbers that ffprobe writes as strings, such as a sample rate of "48000"; small_count reads
// those written as JSON numbers.
std::optional<std::uint32_t> u32_text(const Json& obj, std::string_view key) {
  auto t = text_at(obj, key);
  if (!t) return std::nullopt;
  auto n = parse_unsigned(*t, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// The stream's own tag, else the container's; trimmed, never empty.
std::optional<std::string> ffprobe_tag(const Json& stream, const Json& root, std::string_view key) {
  for (const Json* tags : {member(stream, "tags"), member(root, "format") ? member(*member(root, "format"), "tags") : nullptr}) {
    if (!tags) continue;
    if (auto t = text_at(*tags, key)) {
      auto trimmed = trim_unicode_ws(*t);
      // A blank tag on the stream does not end the search; the container's tag is tried next.
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::nullopt;
}

// Key a is looked up in both the stream and the container before b is tried, so a container's a
// wins over a stream's b.
std::optional<std::string> first_tag(const Json& stream, const Json& root, std::string_view a, std::string_view b) {
  if (auto v = ffprobe_tag(stream, root, a)) return v;
  return ffprobe_tag(stream, root, b);
}

}  // namespace

std::string probe_extension(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // A name whose only dot comes first, such as ".mov", has no extension. For "A.TAR.MOV" the last
  // dot counts and the result is "mov".
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return "";
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Reads "30000/1001" as about 29.97 and a plain "25" as 25/1. ffprobe's "0/0" for an unknown rate
// gives nothing, so the caller can try another field.
std::optional<double> parse_ratio(std::string_view text) {
  auto slash = text.find('/');
  std::string_view num = slash == std::string_view::npos ? text : text.substr(0, slash);
  std::string_view den = slash == std::string_view::npos ? std::string_view("1") : text.substr(slash + 1);
  auto n = parse_decimal(trim_unicode_ws(num));
  auto d = parse_decimal(trim_unicode_ws(den));
  // Written as !(*n > 0) so that a NaN numerator is refused along with zero and negative ones.
  if (!n || !d || *d == 0 || !(*n > 0)) return std::nullopt;
  double rate = *n / *d;
  if (!std::isfinite(rate)) return std::nullopt;
  return rate;
}

std::optional<MediaProbe> parse_ffprobe(const Json& root, std::string_view ext) {
  const Json* streams = member(root, "streams");
  if (!streams || !streams->is_array()) return std::nullopt;
  const Json* video = nullptr;
  const Json* sound = nullptr;
  for (const auto& s : *streams) {
    auto type = text_at(s, "codec_type");
    // The first stream of each type wins; later video or audio streams are ignored here. A file
    // without a video stream yields no probe.
    if (!video && type == "video") video = &s;
    if (!sound && type == "audio") sound = &s;
  }
  if (!video) return std::nullopt;
  const Json& vs = *video;

  // The extension is preferred because ffprobe reports one shared format name for the whole MOV
  // and MP4 family and cannot tell them apart there.
  std::string format;
  if (ext == "webm") format = "WEBM";
  else if (ext == "mov") format = "MOV";
  else if (ext == "m4v") format = "M4V";
  else if (ext == "mp4") format = "MP4";
  else if (ext == "avi") format = "AVI";
  else if (ext == "mkv") format = "MKV";
  else {
    auto name = text_at(root, "format", "format_name");
    format = name && name->find("mov") != std::string_view::npos ? "MOV" : "VIDEO";
  }
  MediaProbe p = new_probe("video", format);
  p.probed_by = "ffprobe";
  p.width = small_count(vs, "width");
  p.height = small_count(vs, "height");
  if (auto codec = text_at(vs, "codec_name")) p.video_codec = ffprobe_codec_name(*codec, text_at(vs, "profile"));

  std::optional<double> rate;
  if (auto avg = text_at(vs, "avg_frame_rate")) rate = parse_ratio(*avg);
  // The average rate is used when it parses; the nominal rate stands in when it is missing or
  // "0/0".
  if (!rate) {
    if (auto r = text_at(vs, "r_frame_rate")) rate = parse_ratio(*r);
  }
  if (rate) p.fps = snap_fps(*rate);

  std::optional<std::string_view> duration = text_at(vs, "duration");
  if (!duration) duration = text_at(root, "format", "duration");
  if (duration) {
    if (auto d = parse_decimal(*duration); d && std::isfinite(*d) && *d > 0) p.duration_sec = *d;
  }
  if (auto nb = text_at(vs, "nb_frames")) {
    // A count of 0 is treated as unknown, which lets the estimate below fill it in.
    if (auto n = parse_unsigned(*nb, std::numeric_limits<std::uint64_t>::max()); n && *n != 0) p.frames = *n;
  }
  if (!p.frames && p.duration_sec && p.fps) {
    // Estimates the count from length and rate: 10.01 s at 29.97 fps is 299.9997, rounded to 300.
    double product = std::round(*p.duration_sec * *p.fps);
    // The limit lies just below 2^64, about 1.845e19; converting a larger double to a 64-bit
    // integer would be undefined.
    if (product >= 0 && product < 1.8e19) p.frames = static_cast<std::uint64_t>(product);
  }
  p.colour = ffprobe_colour(text_at(vs, "color_primaries"), text_at(vs, "color_transfer"));
  p.bit_depth = u32_text(vs, "bits_per_raw_sample");

  if (sound) {
    AudioProbe a;
    a.codec = ffprobe_codec_name(text_at(*sound, "codec_name").value_or(""), std::nullopt);
    a.sample_rate = u32_text(*sound, "sample_rate");
    a.channels = small_count(*sound, "channels");
    p.audio = std::optional<AudioProbe>(std::move(a));
  } else {
    // Sets the outer optional to an empty inner one, meaning the file is known to have no sound.
    // An unset outer optional would mean that nothing is known about sound.
    p.audio = std::optional<AudioProbe>{};
  }

  p.timecode_start = ffprobe_tag(vs, root, "timecode");
  // The timecode may sit on another stream, such as a separate timecode track, so the first stream
  // that carries the tag supplies it.
  if (!p.timecode_start) {
    for (const auto& s : *streams) {
      if (auto tc = text_at(s, "tags", "timecode")) {
        p.timecode_start = std::string(*tc);
        break;
      }
    }
  }
  auto make = first_tag(vs, root, "com.apple.quicktime.make", "make");
  auto model = first_tag(vs, root, "com.apple.quicktime.model", "model");
  p.camera = camera_text(make, model);
  p.lens = first_tag(vs, root, "com.apple.quicktime.camera.lens_model", "lens_model");
  return p;
}

// ffprobe's probe is the base and the header fills only the fields it left unset. The format is
// the exception: the header's wins if it has one. With just one probe present, that probe is
// returned unchanged, including its probed_by.
std::optional<MediaProbe> merge_probes(std::optional<MediaProbe> header, std::optional<MediaProbe> ffprobe) {
  if (!header) return ffprobe;
  if (!ffprobe) return header;
  MediaProbe out = std::move(*ffprobe);
  const MediaProbe& h = *header;
  out.probed_by = "ffprobe";
  if (h.format) out.format = h.format;
  auto fill = [](auto& mine, const auto& theirs) {
    if (!mine) mine = theirs;
  };
  fill(out.width, h.width);
  fill(out.height, h.height);
  fill(out.bit_depth, h.bit_depth);
  fill(out.channels, h.channels);
  fill(out.alpha, h.alpha);
  fill(out.color_space, h.color_space);
  fill(out.duration_sec, h.duration_sec);
  fill(out.frames, h.frames);
  fill(out.fps, h.fps);
  fill(out.video_codec, h.video_codec);
  fill(out.timecode_start, h.timecode_start);
  fill(out.camera, h.camera);
  fill(out.lens, h.lens);
  fill(out.colour, h.colour);
  bool ff_audio = out.audio && *out.audio;
  bool header_audio = h.audio && *h.audio;
  // After a merge of two probes audio is always set: ffprobe's track, else the header's track,
  // else the explicit "no sound" value.
  if (!ff_audio) out.audio = header_audio ? h.audio : std::optional<std::optional<AudioProbe>>(std::optional<AudioProbe>{});
  return out;
}

// A missing tool, a failed start, a timeout, a failing exit status and unreadable JSON all give
// nullopt, so the caller treats them alike and falls back on the header.
std::optional<MediaProbe> run_ffprobe(const fs::path& path, std::string_view ext, const ProbeOptions& options) {
  auto tool = locate_tool("ffprobe");
  if (!tool) return std::nullopt;
  // When the file is given as a descriptor, the child must inherit that descriptor, because the
  // path it receives is /dev/fd/N and means nothing without it.
  auto run = tools::run_captured(tool->string(),
                                 {"-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                                  tool_file_arg(path)},
                                 {.limit = options.ffprobe_limit,
                                  .discard_stderr = true,
                                  .keep_fds = options.fd >= 0 ? std::vector<int>{options.fd} : std::vector<int>{}});
  if (!run || run->timed_out || !run->status.success()) return std::nullopt;
  auto root = parse_json(run->out);
  if (!root) return std::nullopt;
  return parse_ffprobe(*root, ext);
}

std::optional<MediaProbe> probe_file(const fs::path& named, const ProbeOptions& options) {
  std::string ext = probe_extension(named);
  // The extension is taken from the given name beforehand, since a /dev/fd/N path has none.
  const fs::path path = options.fd >= 0 ? fs::path("/dev/fd/" + std::to_string(options.fd)) : named;
  if (is_image_ext(ext)) {
    auto file = FileSource::open(path);
    if (!file) return std::nullopt;
    auto head = read_head(*file, kImageHeadBytes);
    return probe_image_head(head, ext);
  }
  if (!is_video_ext(ext)) return std::nullopt;
  // Stays empty if the file can't be opened. For mkv and webm it records only kind and format, so
  // their sizes, rates and codecs come from ffprobe alone.
  std::optional<MediaProbe> header;
  if (auto file = FileSource::open(path)) {
    if (ext == "avi") header = probe_avi(*file);
    else if (ext == "mkv") header = new_probe("video", "MKV");
    else if (ext == "webm") header = new_probe("video", "WEBM");
    else header = probe_mp4(*file, ext);
  }  // closed before ffprobe starts
  return merge_probes(std::move(header), run_ffprobe(path, ext, options));
}

}  // namespace tovel::media
