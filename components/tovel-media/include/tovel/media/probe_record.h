#pragma once
// The technical description of one image or video file, as the header
// readers and ffprobe fill it, with its exact JSON form.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tovel/core/json.h"

namespace tovel::media {

struct AudioProbe {
  std::string codec;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channels;

  friend bool operator==(const AudioProbe&, const AudioProbe&) = default;
};

struct MediaProbe {
  std::string kind;  // "image" or "video"
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> format;
  std::optional<std::uint32_t> bit_depth;
  std::optional<std::uint32_t> channels;
  std::optional<bool> alpha;
  std::optional<std::string> color_space;
  std::optional<double> duration_sec;
  std::optional<std::uint64_t> frames;
  std::optional<double> fps;
  std::optional<std::string> video_codec;
  // Three states: absent (never probed for audio, images), null (probed, no
  // audio track), or the first audio track.
  std::optional<std::optional<AudioProbe>> audio;
  std::optional<std::string> timecode_start;
  std::optional<std::string> camera;
  std::optional<std::string> lens;
  std::optional<std::string> colour;
  std::string probed_by = "header";  // "header" or "ffprobe"

  friend bool operator==(const MediaProbe&, const MediaProbe&) = default;
};

// kind and format set, probedBy "header", everything else absent.
MediaProbe new_probe(std::string kind, std::string format);

// The keys in declared order, absent fields left out.
Json to_json(const MediaProbe& p);
// Exact keys, unknown keys ignored; kind, probedBy and an audio object's
// codec are required; a wrong type anywhere makes the record unreadable.
// null reads as absent, except for audio, where it is kept.
std::expected<MediaProbe, std::string> read_media_probe(const Json& v);

}  // namespace tovel::media
