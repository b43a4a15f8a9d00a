/*
 * Runs yt-dlp, ffmpeg and ffprobe as child processes to report which tools are ready, to download
 * and convert media, and to cut poster images from videos. A conversion reads the tool's standard
 * output line by line while a second thread drains its standard error; lines become progress
 * reports or, if they name an existing file, the likely result. The result is settled only after
 * both pipes are finished with and the child has been waited for. A poster takes the duration from
 * ffprobe, turns it into a seek point and collects one PNG frame from ffmpeg's output.
 */
#include "tovel/media/media_tools.h"

#include <charconv>
#include <cmath>
#include <thread>
#include <unistd.h>
#include <vector>

#include "decimal.h"
#include "tovel/core/text.h"
#include "tovel/media/locate.h"
#include "tovel/stores/store_io.h"
#include "tovel/stores/user_dirs.h"
#include "tovel/tools/child_process.h"

namespace tovel::media {

namespace fs = std::filesystem;
using detail::parse_decimal;

namespace {

// yt-dlp --version answers at once; a tool that does not is not waited for.
constexpr std::chrono::milliseconds kVersionLimit{30'000};
// Timestamps of some file systems lag the clock a little; a file written by
// this conversion must not look older than its start.
constexpr std::chrono::seconds kMtimeSlack{1};

ApiError media_error(ApiErrorCode code, std::string message) { return ApiError{code, std::move(message), false}; }

// Gives the shortest text that reads back as the same value, whatever the locale: 30.0 becomes
// "30". The fallback equals the default seek point.
std::string shortest(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "0.5";
  return std::string(buf, end);
}

// The last lines of a tool's error output in the order written; the break
// after the final line starts no empty line of its own.
std::string last_lines(const std::string& text, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Seven lines with a count of 5 start at index 2; fewer lines than the count are all kept.
  std::size_t from = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// The lists are static, so the pointer stays valid, and the caller copies one before adding
// arguments. nullptr means an unsupported format.
const std::vector<std::string>* format_args(const std::string& format) {
  static const std::vector<std::string> mp3 = {"-x", "--audio-format", "mp3", "--audio-quality", "0"};
  static const std::vector<std::string> wav = {"-x", "--audio-format", "wav"};
  // Asks for the best video joined with the best audio, or else the best single file.
  static const std::vector<std::string> mp4 = {"-f", "bv*+ba/b", "--merge-output-format", "mp4"};
  if (format == "mp3") return &mp3;
  if (format == "wav") return &wav;
  if (format == "mp4") return &mp4;
  return nullptr;
}

// The newest regular file of the folder changed since the conversion began
// (a later entry wins a tie), so a file another conversion finished earlier
// is never taken for this one's.
std::optional<fs::path> newest_since(const fs::path& dir, fs::file_time_type since) {
  std::error_code ec;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code per entry lets an unreadable file be skipped, while an error in the
    // listing itself ends the search with the best found so far.
    std::error_code e;
    if (!it->is_regular_file(e)) continue;
    auto t = it->last_write_time(e);
    if (e || t < since) continue;
    if (!best || t >= best_time) {
      best = it->path();
      best_time = t;
    }
  }
  return best;
}

}  // namespace

Json to_json(const MediaToolStatus& s) {
  Json j = Json::object();
  j["ready"] = s.ready;
  j["ytdlp"] = s.ytdlp;
  j["ffmpeg"] = s.ffmpeg;
  j["canSetup"] = s.can_setup;
  j["ytdlpVersion"] = s.ytdlp_version ? Json(*s.ytdlp_version) : Json(nullptr);
  j["toolsDir"] = s.tools_dir;
  j["outputDir"] = s.output_dir;
  return j;
}

// Creates the folder as well as naming it, so even a status query makes it.
std::expected<fs::path, ApiError> media_output_dir() {
  auto downloads = user_downloads_dir();
  fs::path dir = downloads ? *downloads / "Tovel" : data_dir() / "media-out" / "Tovel";
  if (auto r = ensure_dir(dir); !r) return std::unexpected(media_error(ApiErrorCode::Io, os_error_text(r.error())));
  return dir;
}

// Readiness rests on finding yt-dlp and ffmpeg alone. A version query that fails or times out just
// leaves the version empty, and an output folder that cannot be made leaves its path unset.
MediaToolStatus media_tool_status() {
  MediaToolStatus s;
  auto ytdlp = locate_tool("yt-dlp");
  auto ffmpeg = locate_tool("ffmpeg");
  s.ytdlp = ytdlp.has_value();
  s.ffmpeg = ffmpeg.has_value();
  if (ytdlp) {
    auto run = tools::run_captured(ytdlp->string(), {"--version"}, {.limit = kVersionLimit, .discard_stderr = true});
    if (run && !run->timed_out && run->status.success()) {
      std::string v(trim_unicode_ws(replace_invalid_utf8(run->out)));
      if (!v.empty()) s.ytdlp_version = std::move(v);
    }
  }
  s.tools_dir = media_tools_dir().string();
  if (auto dir = media_output_dir()) s.output_dir = dir->string();
  s.ready = s.ytdlp && s.ffmpeg;
  s.can_setup = false;
  return s;
}

Json media_progress(std::string_view phase, std::optional<double> pct, std::string_view note) {
  Json j = Json::object();
  j["note"] = std::string(note);
  // JSON has no NaN or infinity, so those become null like a missing percentage.
  j["pct"] = pct && std::isfinite(*pct) ? Json(*pct) : Json(nullptr);
  j["phase"] = std::string(phase);
  return j;
}

// Sorts a line of tool output by its leading tag. Lines with no known tag give nullopt, which lets
// run_media_convert test them as file paths.
std::optional<ProgressLine> classify_progress_line(std::string_view line) {
  if (line.size() > 9 && line.starts_with("[download]")) {
    ProgressLine p{"download", std::nullopt};
    auto percent = line.find('%');
    if (percent != std::string_view::npos) {
      // Backs up from the percent sign over digits and dots: "[download]  42.5% of 10MiB" yields
      // 42.5. Without a readable number the line still reports the download phase.
      std::size_t start = percent;
      while (start > 0 && ((line[start - 1] >= '0' && line[start - 1] <= '9') || line[start - 1] == '.')) --start;
      if (start < percent) p.pct = parse_decimal(line.substr(start, percent - start));
    }
    return p;
  }
  if ((line.size() >= 14 && line.starts_with("[ExtractAudio]")) || line.starts_with("[Merger]") ||
      (line.size() >= 16 && line.starts_with("[VideoConvertor]")))
    return ProgressLine{"convert", std::nullopt};
  return std::nullopt;
}

Json to_json(const ConvertResult& r) {
  Json j = Json::object();
  j["path"] = r.path;
  j["fileName"] = r.file_name;
  return j;
}

// Checks the tools and the format before the first progress report, so a bad request starts no
// process. It blocks until the tool has ended, calling progress on the calling thread.
std::expected<ConvertResult, ApiError> run_media_convert(const std::string& url, const std::string& format,
                                                         const fs::path& output_dir, const ProgressSink& progress) {
  auto ytdlp = locate_tool("yt-dlp");
  if (!ytdlp) return std::unexpected(media_error(ApiErrorCode::InvalidArgument, "yt-dlp not found — run setup first"));
  auto ffmpeg = locate_tool("ffmpeg");
  // yt-dlp is given ffmpeg's folder, so a path without a parent is of no use here.
  if (!ffmpeg || !ffmpeg->has_parent_path())
    return std::unexpected(media_error(ApiErrorCode::InvalidArgument, "ffmpeg not found — run setup first"));
  std::string ffmpeg_dir = ffmpeg->parent_path().string();
  std::string output_template = (output_dir / "%(title)s.%(ext)s").string();
  const auto* fargs = format_args(format);
  if (!fargs)
    return std::unexpected(
        media_error(ApiErrorCode::InvalidArgument, "unsupported format '" + format + "' (want mp3|wav|mp4)"));
  std::vector<std::string> args = *fargs;
  // --newline puts each progress update on a line of its own, which the read loop below depends
  // on.
  for (const char* a : {"--no-playlist", "--newline", "--no-part", "--ffmpeg-location"}) args.emplace_back(a);
  args.push_back(ffmpeg_dir);
  args.emplace_back("-o");
  args.push_back(output_template);
  // Printing can imply a dry run, so --no-simulate keeps the download real. The path is printed
  // after the final move, when it names the finished file.
  for (const char* a : {"--no-simulate", "--print", "after_move:filepath"}) args.emplace_back(a);
  args.push_back(url);

  progress(media_progress("start", 0.0, "starting download"));
  // Taken before the tool starts, so that files it writes pass the age test of newest_since.
  const auto started = fs::file_time_type::clock::now() - kMtimeSlack;
  auto spawned = tools::spawn_child(ytdlp->string(), args, tools::SpawnOptions{.capture_output = true});
  if (!spawned) return std::unexpected(media_error(ApiErrorCode::Io, spawned.error()));
  tools::Child child = *spawned;

  // Written by the reader thread and therefore not to be touched here until the join.
  std::string err_text;
  std::thread err_reader;
  try {
    // Both pipes must be drained at once: a tool blocked on a full error pipe would stop writing
    // output, and the loop below would wait forever.
    err_reader = std::thread([fd = child.stderr_fd, &err_text] {
      char buf[16384];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) err_text.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
      }
    });
  } catch (const std::system_error& e) {
    // Nobody would drain standard error, so the tool could stall on it:
    // stop it rather than run it half-watched.
    tools::kill_and_reap(child);
    return std::unexpected(media_error(ApiErrorCode::Io, std::string("could not start the error reader: ") + e.what()));
  }

  std::optional<fs::path> remembered;
  std::string pending;
  bool reading = true;
  // Returns false for text that is not valid UTF-8, which ends the reading. The tool's exit status
  // still decides whether the conversion failed.
  auto handle_line = [&](std::string raw) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (!is_valid_utf8(raw)) return false;
    std::string line(trim_unicode_ws(raw));
    if (auto p = classify_progress_line(line)) {
      progress(media_progress(p->phase, p->pct, line));
    } else if (!line.empty()) {
      std::error_code ec;
      // Other chatter is ignored unless it names an existing regular file; a later match replaces
      // an earlier one.
      if (fs::is_regular_file(line, ec)) remembered = fs::path(line);
    }
    return true;
  };
  char buf[16384];
  while (reading) {
    ssize_t n = ::read(child.stdout_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The last line may come without a line break, so what remains is handled at the end of the
      // stream.
      if (!pending.empty()) handle_line(std::move(pending));
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // A read can end in the middle of a line: from "ab\ncd" the first part is handled and "cd"
    // waits for more.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!handle_line(std::move(line))) {
        reading = false;
        break;
      }
    }
  }
  ::close(child.stdout_fd);
  child.stdout_fd = -1;
  // The thread ends when standard error does. Joining must come before its descriptor is closed
  // and before err_text is read.
  err_reader.join();
  ::close(child.stderr_fd);
  child.stderr_fd = -1;
  auto status = tools::wait_child(child);
  if (!status) return std::unexpected(media_error(ApiErrorCode::Io, status.error()));
  if (!status->success()) {
    std::string tail = last_lines(err_text, 5);
    if (tail.empty()) tail = "(no error output)";
    return std::unexpected(media_error(ApiErrorCode::Internal, "yt-dlp failed: " + tail));
  }
  std::error_code ec;
  std::optional<fs::path> out;
  // The remembered file is checked again because it may have been moved or removed since it was
  // printed; only then does the folder search step in.
  if (remembered && fs::is_regular_file(*remembered, ec)) out = remembered;
  else out = newest_since(output_dir, started);
  if (!out) return std::unexpected(media_error(ApiErrorCode::Internal, "conversion finished but no output file was found"));
  ConvertResult r{out->string(), out->filename().string()};
  progress(media_progress("done", 100.0, r.file_name));
  return r;
}

// Aims a tenth of the way in but stays 0.1 seconds clear of the end where the length allows: 60
// seconds gives 6, and 0.05 gives 0. An unknown or unusable duration gives 0.5.
double poster_seek_point(std::optional<double> duration) {
  if (!duration || !std::isfinite(*duration) || *duration <= 0) return 0.5;
  return std::min(std::max(*duration * 0.1, 0.0), std::max(*duration - 0.1, 0.0));
}

// With a descriptor of zero or more, the video is read through it and the path is ignored. The
// limit applies to each tool run separately, so the whole call can take about twice as long.
std::expected<std::string, ApiError> extract_video_poster(const fs::path& video, std::chrono::milliseconds limit,
                                                          int fd) {
  auto ffmpeg = locate_tool("ffmpeg");
  if (!ffmpeg)
    return std::unexpected(media_error(ApiErrorCode::InvalidArgument, "ffmpeg not found (run the media setup once)"));
  const std::string file = tool_file_arg(fd >= 0 ? fs::path("/dev/fd/" + std::to_string(fd)) : video);
  // The children must inherit the descriptor, or the /dev/fd path would name nothing in them.
  std::vector<int> keep;
  if (fd >= 0) keep.push_back(fd);
  std::optional<double> duration;
  // The duration only improves the choice of frame, so a missing or failing ffprobe is not an
  // error.
  if (auto ffprobe = locate_tool("ffprobe")) {
    auto run = tools::run_captured(
        ffprobe->string(), {"-v", "error", "-show_entries", "format=duration", "-of", "default=nk=1:nw=1", file},
        {.limit = limit, .keep_fds = keep});
    if (run && !run->timed_out && run->status.success())
      duration = parse_decimal(trim_unicode_ws(replace_invalid_utf8(run->out)));
  }
  double seek = poster_seek_point(duration);
  // Seeking before the input avoids decoding everything up to that point. The frame is scaled to
  // cover the square and then cropped: 1920x1080 becomes about 455x256, then 256x256.
  auto run = tools::run_captured(ffmpeg->string(),
                                 {"-hide_banner", "-loglevel", "error", "-ss", shortest(seek), "-i", file, "-frames:v",
                                  "1", "-an", "-sn", "-vf",
                                  "scale=256:256:force_original_aspect_ratio=increase,crop=256:256", "-f", "image2pipe",
                                  "-vcodec", "png", "pipe:1"},
                                 {.limit = limit, .keep_fds = keep});
  if (!run) return std::unexpected(media_error(ApiErrorCode::Io, run.error()));
  // Tested before the exit status so that a timeout gets its own message; a limit of 1500 ms reads
  // as 1.5 seconds.
  if (run->timed_out) {
    return std::unexpected(media_error(
        ApiErrorCode::Internal,
        "ffmpeg poster failed: no frame within " + shortest(static_cast<double>(limit.count()) / 1000.0) + " seconds"));
  }
  if (!run->status.success()) {
    return std::unexpected(media_error(
        ApiErrorCode::Internal,
        "ffmpeg poster failed: " + std::string(trim_unicode_ws(replace_invalid_utf8(run->err)))));
  }
  // ffmpeg can succeed without writing a frame, for instance when the seek point lies past the
  // last one.
  if (run->out.empty()) return std::unexpected(media_error(ApiErrorCode::Internal, "ffmpeg produced no frame"));
  return std::move(run->out);
}

}  // namespace tovel::media
