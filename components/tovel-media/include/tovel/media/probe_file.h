#pragma once
// The probe of one image or video file: our own header readers, completed
// for videos by ffprobe when it is installed. Never fails: an unreadable,
// unknown or malformed file, or a missing or failing ffprobe, ends in no
// result or in the other source's answer.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tovel/core/json.h"
#include "tovel/media/probe_record.h"

namespace tovel::media {

inline constexpr std::chrono::milliseconds kFfprobeLimit{20'000};

struct ProbeOptions {
  // ffprobe still running past this is killed and reaped.
  std::chrono::milliseconds ffprobe_limit = kFfprobeLimit;
  // The file already open (>= 0): it is read through this descriptor and
  // handed to ffprobe as "/dev/fd/N"; the path then gives only the extension.
  int fd = -1;
};

// Blocking; up to about the ffprobe limit on video files.
std::optional<MediaProbe> probe_file(const std::filesystem::path& path, const ProbeOptions& options = {});

// The lower-case extension by which the probe dispatches ("" when none or
// not valid UTF-8).
std::string probe_extension(const std::filesystem::path& path);

std::optional<MediaProbe> run_ffprobe(const std::filesystem::path& path, std::string_view ext,
                                      const ProbeOptions& options = {});
std::optional<MediaProbe> parse_ffprobe(const Json& root, std::string_view ext);
std::optional<MediaProbe> merge_probes(std::optional<MediaProbe> header, std::optional<MediaProbe> ffprobe);
// A rate written "num/den" (or a plain number): positive numerator, non-zero
// denominator, finite result.
std::optional<double> parse_ratio(std::string_view text);

}  // namespace tovel::media
