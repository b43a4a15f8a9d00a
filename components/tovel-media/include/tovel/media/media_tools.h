#pragma once
// The outside media tools a chip uses: their status, conversions of a web
// link with yt-dlp and ffmpeg, and poster frames of videos.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel::media {

struct MediaToolStatus {
  bool ready = false;
  bool ytdlp = false;
  bool ffmpeg = false;
  bool can_setup = false;  // this build never installs the tools
  std::optional<std::string> ytdlp_version;
  std::string tools_dir;
  std::string output_dir;  // "" when it cannot be made
};

Json to_json(const MediaToolStatus& s);

// Looks the tools up and asks yt-dlp its version; makes the output folder.
// Never fails.
MediaToolStatus media_tool_status();

// "Tovel" in the user's Downloads folder (else "media-out/Tovel" in the data
// directory), created with its parents; an io error when that fails.
std::expected<std::filesystem::path, ApiError> media_output_dir();

// One progress message: {note, pct, phase}; pct null when absent or not finite.
Json media_progress(std::string_view phase, std::optional<double> pct, std::string_view note);
using ProgressSink = std::function<void(const Json&)>;

// What a line of yt-dlp's output reports: a "download" or "convert" message,
// or nothing (the line may then name the output file).
struct ProgressLine {
  std::string phase;
  std::optional<double> pct;
};
std::optional<ProgressLine> classify_progress_line(std::string_view line);

struct ConvertResult {
  std::string path;
  std::string file_name;
};
Json to_json(const ConvertResult& r);

// Downloads and converts with yt-dlp into the output folder, sending
// "start", then "download"/"convert" in output order, then "done".
std::expected<ConvertResult, ApiError> run_media_convert(const std::string& url, const std::string& format,
                                                         const std::filesystem::path& output_dir,
                                                         const ProgressSink& progress);

// ffmpeg and ffprobe runs of a poster are killed and reaped past this.
inline constexpr std::chrono::milliseconds kPosterLimit{60'000};

// The seek point for a video of the given duration (none: unknown).
double poster_seek_point(std::optional<double> duration);
// A 256x256 PNG of a frame near the start of the video. With fd >= 0 the
// video is that open file, handed to the tools as "/dev/fd/N".
std::expected<std::string, ApiError> extract_video_poster(const std::filesystem::path& video,
                                                          std::chrono::milliseconds limit = kPosterLimit,
                                                          int fd = -1);

}  // namespace tovel::media
