/*
 * Converts a MediaProbe to a JSON object and back, and creates the blank probe that the readers
 * start from. The write and read sides use the same key names, so a field added or renamed on one
 * side has to change on the other too. Unset fields are left out when writing and stay unset when
 * read back. Reading stops with a message at a field of the wrong type.
 */
#include "tovel/media/probe_record.h"

#include "tovel/stores/record_reader.h"

namespace tovel::media {

namespace {

// Accepts whole numbers as well as fractions, so a rate stored as 25 reads as 25.0.
std::expected<double, std::string> read_f64(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

// An optional field read with a core reader; null and a missing key are absent.
template <class T, class F>
std::expected<std::optional<T>, std::string> opt_field(const RecordReader& r, std::string_view key, F read) {
  const Json* v = r.find(key);
  if (!v || v->is_null()) return std::optional<T>{};
  auto x = read(*v);
  // The field's label goes in front of the reader's message, so the caller can tell which key was
  // wrong.
  if (!x) return std::unexpected(field_label(key) + x.error());
  return std::optional<T>(std::move(*x));
}

// Leaves the key out when there is no value instead of writing null, which keeps null free for the
// one field where it has a meaning of its own, audio.
template <class T>
void put(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

Json audio_json(const AudioProbe& a) {
  Json j = Json::object();
  j["codec"] = a.codec;
  put(j, "sampleRate", a.sample_rate);
  put(j, "channels", a.channels);
  return j;
}

std::expected<AudioProbe, std::string> read_audio(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "AudioProbe"));
  AudioProbe a;
  TOVEL_TRY(codec, r.req_string("codec"));
  a.codec = std::move(codec);
  TOVEL_TRY(rate, opt_field<std::uint32_t>(r, "sampleRate", read_u32));
  a.sample_rate = rate;
  TOVEL_TRY(ch, opt_field<std::uint32_t>(r, "channels", read_u32));
  a.channels = ch;
  return a;
}

}  // namespace

// Marks the probe as coming from the header reader; parse_ffprobe overwrites that mark after
// calling this.
MediaProbe new_probe(std::string kind, std::string format) {
  MediaProbe p;
  p.kind = std::move(kind);
  p.format = std::move(format);
  p.probed_by = "header";
  return p;
}

Json to_json(const MediaProbe& p) {
  Json j = Json::object();
  j["kind"] = p.kind;
  put(j, "width", p.width);
  put(j, "height", p.height);
  put(j, "format", p.format);
  put(j, "bitDepth", p.bit_depth);
  put(j, "channels", p.channels);
  put(j, "alpha", p.alpha);
  put(j, "colorSpace", p.color_space);
  put(j, "durationSec", p.duration_sec);
  put(j, "frames", p.frames);
  put(j, "fps", p.fps);
  put(j, "videoCodec", p.video_codec);
  // Audio has three states: unset writes no key, set but empty writes null for a file without
  // sound, and a track writes an object.
  if (p.audio) j["audio"] = *p.audio ? audio_json(**p.audio) : Json(nullptr);
  put(j, "timecodeStart", p.timecode_start);
  put(j, "camera", p.camera);
  put(j, "lens", p.lens);
  put(j, "colour", p.colour);
  j["probedBy"] = p.probed_by;
  return j;
}

std::expected<MediaProbe, std::string> read_media_probe(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "MediaProbe"));
  MediaProbe p;
  TOVEL_TRY(kind, r.req_string("kind"));
  p.kind = std::move(kind);
  // These helpers write to their target only on success and pass the error text on, already
  // labelled with the key for numbers.
  auto u32 = [&](const char* key, std::optional<std::uint32_t>& out) -> std::expected<void, std::string> {
    auto x = opt_field<std::uint32_t>(r, key, read_u32);
    if (!x) return std::unexpected(x.error());
    out = *x;
    return {};
  };
  auto text = [&](const char* key, std::optional<std::string>& out) -> std::expected<void, std::string> {
    auto x = r.opt_string(key);
    if (!x) return std::unexpected(x.error());
    out = std::move(*x);
    return {};
  };
  auto f64 = [&](const char* key, std::optional<double>& out) -> std::expected<void, std::string> {
    auto x = opt_field<double>(r, key, read_f64);
    if (!x) return std::unexpected(x.error());
    out = *x;
    return {};
  };
  // The calls in the braces all run, left to right, before the loop looks at the first result.
  // When several fields are wrong the leftmost is reported, and the partly filled probe is dropped
  // with the return.
  for (auto step : {u32("width", p.width), u32("height", p.height), text("format", p.format),
                    u32("bitDepth", p.bit_depth), u32("channels", p.channels)}) {
    if (!step) return std::unexpected(step.error());
  }
  TOVEL_TRY(alpha, opt_field<bool>(r, "alpha", read_bool));
  p.alpha = alpha;
  for (auto step : {text("colorSpace", p.color_space), f64("durationSec", p.duration_sec)}) {
    if (!step) return std::unexpected(step.error());
  }
  TOVEL_TRY(frames, opt_field<std::uint64_t>(r, "frames", read_u64));
  p.frames = frames;
  for (auto step : {f64("fps", p.fps), text("videoCodec", p.video_codec)}) {
    if (!step) return std::unexpected(step.error());
  }
  // Read by hand because opt_field treats null and a missing key alike, while here null means "no
  // sound" and a missing key means "not known".
  if (const Json* a = r.find("audio")) {
    if (a->is_null()) {
      p.audio = std::optional<AudioProbe>{};
    } else {
      auto audio = read_audio(*a);
      // read_audio names the inner key in its field errors, and this adds the outer one in front.
      if (!audio) return std::unexpected(field_label("audio") + audio.error());
      p.audio = std::optional<AudioProbe>(std::move(*audio));
    }
  }
  for (auto step : {text("timecodeStart", p.timecode_start), text("camera", p.camera), text("lens", p.lens),
                    text("colour", p.colour)}) {
    if (!step) return std::unexpected(step.error());
  }
  TOVEL_TRY(by, r.req_string("probedBy"));
  p.probed_by = std::move(by);
  return p;
}

}  // namespace tovel::media
