// The media commands end to end through the command table, with fake
// yt-dlp and ffmpeg in "media-tools" and the real ffmpeg for posters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "media/media_commands.h"
#include "http_server.h"
#include "media_env.h"
#include "plugins/plugins_app.h"
#include "test_app.h"
#include "tovel/core/base64.h"
#include "tovel/media/media_tools.h"
#include "tovel/stores/user_dirs.h"
#include "ui_chip.h"

using namespace tovel;
using namespace tovel::testing_support;
using namespace tovel::media::testing;

namespace {

// A rejection is normally an object with a message. Anything else is dumped as it is, so a failed
// comparison still shows what came back.
std::string message_of(const Answer& a) { return a.value.is_object() ? a.value.value("message", "") : a.value.dump(); }

class MediaCommands : public ::testing::Test {
 protected:
  // Each chip holds the one capability the other lacks, so either can play the refused caller.
  // Both are written before the plugin services are installed.
  void SetUp() override {
    write_ui_chip(env_.data(), "mediagrab", {"media"});
    write_ui_chip(env_.data(), "vault", {"files:library"});
    install_plugin_services(*app_.app);
    table_ = build_command_table();
  }
  // Dereferences the optional from TestApp, so the name must be a registered command.
  Answer call(const std::string& name, Json payload) { return *app_.call(*table_, name, std::move(payload)); }
  // Returns everything sent since the test began, not since the last call, so counts add up over
  // several commands. It copies under the lock that channel_send takes. The id 7 is the one in
  // "__CHANNEL__:7".
  std::vector<Json> messages() {
    std::lock_guard l(app_.sink->mu);
    std::vector<Json> out;
    for (auto& [id, m] : app_.sink->channel) {
      EXPECT_EQ(id, 7u);
      out.push_back(m);
    }
    return out;
  }
  Answer convert(const std::string& url, const std::string& format) {
    return call("caps_media_convert",
                {{"pluginId", "mediagrab"}, {"url", url}, {"format", format}, {"onProgress", "__CHANNEL__:7"}});
  }
  fs::path output_dir() { return env_.home() / "Downloads" / "Tovel"; }
  // yt-dlp stand-in: checks its arguments, prints what the real one prints.
  void fake_ytdlp(const std::string& format_args, const std::string& output) {
    env_.fake_tool("ffmpeg", "exit 0\n");
    std::string want = format_args + " --no-playlist --newline --no-part --ffmpeg-location " + env_.tools().string() +
                       " -o " + (output_dir() / "%(title)s.%(ext)s").string() +
                       " --no-simulate --print after_move:filepath https://example.test/v?id=1";
    // The version query is answered before the arguments are compared, with spaces around it that
    // the command has to trim. "$*" joins the arguments with single spaces, so this check does not
    // see where one ends and the next begins.
    env_.fake_tool("yt-dlp", "if [ \"$1\" = --version ]; then echo ' 2023.03.04 '; exit 0; fi\n"
                             "if [ \"$*\" != '" + want + "' ]; then echo \"unexpected: $*\" >&2; exit 9; fi\n" + output);
  }

  // Members are built in this order and destroyed in reverse, so the environment is in place
  // before the application is created and outlives it.
  MediaEnv env_;
  TestApp app_;
  std::shared_ptr<CommandTable> table_;
};

}  // namespace

TEST_F(MediaCommands, StatusWithoutToolsStillMakesTheOutputFolder) {
  auto a = call("caps_media_status", {{"pluginId", "mediagrab"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  // Comparing dumped text checks the order of the members as well as their values.
  EXPECT_EQ(a.value.dump(), Json({{"ready", false},
                                  {"ytdlp", false},
                                  {"ffmpeg", false},
                                  {"canSetup", false},
                                  {"ytdlpVersion", nullptr},
                                  {"toolsDir", env_.tools().string()},
                                  {"outputDir", output_dir().string()}})
                                .dump());
  EXPECT_TRUE(fs::is_directory(output_dir()));
  // The gate: a chip without "media".
  a = call("caps_media_status", {{"pluginId", "vault"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "permissionDenied");
}

TEST_F(MediaCommands, StatusFindsToolsAndVersion) {
  fake_ytdlp("", "");
  auto a = call("caps_media_status", {{"pluginId", "mediagrab"}});
  EXPECT_EQ(a.value["ready"], true);
  EXPECT_EQ(a.value["ytdlpVersion"], "2023.03.04");
  // A failing --version leaves the version null.
  env_.fake_tool("yt-dlp", "exit 1\n");
  a = call("caps_media_status", {{"pluginId", "mediagrab"}});
  // The tool counts as present because it was found, even though running it failed.
  EXPECT_EQ(a.value["ytdlp"], true);
  EXPECT_TRUE(a.value["ytdlpVersion"].is_null());
}

TEST_F(MediaCommands, SetupSendsOneMessageAndAnswersTheStatus) {
  int sent = 0;
  // Null stands for leaving the argument out, so the three rounds cover force set, cleared and
  // absent.
  for (Json force : {Json(true), Json(false), Json(nullptr)}) {
    Json args = {{"pluginId", "mediagrab"}, {"onProgress", "__CHANNEL__:7"}};
    if (!force.is_null()) args["force"] = force;
    auto a = call("caps_media_setup", args);
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["canSetup"], false);
    auto m = messages();
    // Messages pile up over the rounds, so the expected count goes 1, 2, 3 and the newest one is
    // at the back.
    ASSERT_EQ(m.size(), std::size_t(++sent));
    EXPECT_EQ(m.back().dump(), R"({"note":"install yt-dlp + ffmpeg on PATH","pct":null,"phase":"done"})");
  }
}

TEST_F(MediaCommands, ConvertSendsProgressInOrderAndAnswersTheFile) {
  std::string file = (output_dir() / "Song.mp3").string();
  // The [generic] line must give no message, the \r before the newline must be dropped, and "x%"
  // must give a null percentage without failing. In printf, %% prints one percent sign. The last
  // line is the finished file's path, which becomes the answer and not a progress note.
  fake_ytdlp("-x --audio-format mp3 --audio-quality 0",
             "echo '[generic] v: Downloading webpage'\n"
             "echo '[download] Destination: x.webm'\n"
             "echo '[download]  42.5% of 1.00MiB at 1.00MiB/s'\n"
             "printf '[download] 100%% of 1.00MiB\\r\\n'\n"
             "echo '[download] x%'\n"
             "echo '[ExtractAudio] Destination: Song.mp3'\n"
             "echo data > '" + file + "'\n"
             "echo '" + file + "'\n");
  auto a = convert("  https://example.test/v?id=1  ", "mp3");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(), Json({{"path", file}, {"fileName", "Song.mp3"}}).dump());
  auto m = messages();
  std::vector<std::string> got;
  for (auto& x : m) got.push_back(x.dump());
  // Seven messages: one at the start, five from the tool's output and one at the end. The phase
  // turns from download to convert at the [ExtractAudio] line.
  std::vector<std::string> want = {
      R"({"note":"starting download","pct":0.0,"phase":"start"})",
      R"({"note":"[download] Destination: x.webm","pct":null,"phase":"download"})",
      R"({"note":"[download]  42.5% of 1.00MiB at 1.00MiB/s","pct":42.5,"phase":"download"})",
      R"({"note":"[download] 100% of 1.00MiB","pct":100.0,"phase":"download"})",
      R"({"note":"[download] x%","pct":null,"phase":"download"})",
      R"({"note":"[ExtractAudio] Destination: Song.mp3","pct":null,"phase":"convert"})",
      R"({"note":"Song.mp3","pct":100.0,"phase":"done"})",
  };
  EXPECT_EQ(got, want);
}

TEST_F(MediaCommands, ConvertFailuresAndRefusals) {
  struct Case {
    std::string url, format, message;
  } cases[] = {
      {"HTTPS://example.test/v", "mp3", "url must be an http(s) link"},
      {"ftp://example.test/v", "mp3", "url must be an http(s) link"},
      {"example.test", "MP3", "url must be an http(s) link"},
      {"https://example.test/v", "MP3", "format must be mp3, wav or mp4"},
      {"http://", "flac", "format must be mp3, wav or mp4"},
      {"http://", "wav", "yt-dlp not found — run setup first"},
  };
  for (const auto& c : cases) {
    auto a = convert(c.url, c.format);
    ASSERT_FALSE(a.ok) << c.url;
    EXPECT_EQ(message_of(a), c.message);
    EXPECT_EQ(a.value["code"], "invalidArgument");
    EXPECT_EQ(a.value["retryable"], false);
  }
  EXPECT_TRUE(messages().empty());  // no progress before the checks pass
  // With yt-dlp now present the same request gets one check further and stops at the missing
  // ffmpeg.
  env_.fake_tool("yt-dlp", "exit 0\n");
  EXPECT_EQ(message_of(convert("http://x", "mp4")), "ffmpeg not found — run setup first");
  EXPECT_EQ(convert("http://x", "mp4").value["code"], "invalidArgument");

  // A failing run: its last five lines of error output, in order.
  fake_ytdlp("-f bv*+ba/b --merge-output-format mp4",
             "for i in 1 2 3 4 5 6 7; do echo \"line $i\" >&2; done\nexit 1\n");
  auto a = convert("https://example.test/v?id=1", "mp4");
  EXPECT_EQ(message_of(a), "yt-dlp failed: line 3\nline 4\nline 5\nline 6\nline 7");
  EXPECT_EQ(a.value["code"], "internal");
  fake_ytdlp("-x --audio-format wav", "exit 2\n");
  EXPECT_EQ(message_of(convert("https://example.test/v?id=1", "wav")), "yt-dlp failed: (no error output)");
  // A large error output while nothing is read from stdout does not stall it.
  fake_ytdlp("-x --audio-format wav", "/usr/bin/head -c 1000000 /dev/zero | /usr/bin/tr '\\0' 'e' >&2; echo >&2; echo last >&2; exit 1\n");
  EXPECT_TRUE(message_of(convert("https://example.test/v?id=1", "wav")).ends_with("\nlast"));
  auto m = messages();
  // These runs got past the checks and may have sent progress, but a failed one must not announce
  // that it is done.
  for (auto& x : m) EXPECT_NE(x["phase"], "done");
}

TEST_F(MediaCommands, ConvertFallsBackToTheNewestFileSinceItStarted) {
  fs::create_directories(output_dir());
  write_file(output_dir() / "other.mp4", "older");
  // Dated an hour back, so it lies before the start of the conversion and must not be mistaken for
  // its output.
  fs::last_write_time(output_dir() / "other.mp4", fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The printed path is gone: nothing written since the start means no output.
  fake_ytdlp("-f bv*+ba/b --merge-output-format mp4", "echo /nonexistent/file.mp4\n");
  auto a = convert("https://example.test/v?id=1", "mp4");
  EXPECT_EQ(message_of(a), "conversion finished but no output file was found");
  EXPECT_EQ(a.value["code"], "internal");
  // Now the script does write a file but prints a line that names none. Clip.mp4 is newer than the
  // start and is picked; other.mp4 still is not.
  fake_ytdlp("-f bv*+ba/b --merge-output-format mp4",
             "echo data > '" + (output_dir() / "Clip.mp4").string() + "'\necho 'not a file'\n");
  a = convert("https://example.test/v?id=1", "mp4");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["fileName"], "Clip.mp4");
}

TEST_F(MediaCommands, ConvertsWithTheRealYtDlpFromALoopbackServer) {
  env_.real_tools();
  std::ifstream in(clips() / "clip.mp4", std::ios::binary);
  std::string clip((std::istreambuf_iterator<char>(in)), {});
  // The server sends the clip for whatever path is asked, so the address matters only to yt-dlp.
  TestHttpServer server([&](const TestRequest&) { return TestHttpServer::reply(200, clip, "video/mp4"); });
  auto a = convert(server.url("/clip.mp4"), "mp4");
  ASSERT_TRUE(a.ok) << a.value.dump();
  fs::path out = a.value["path"].template get<std::string>();
  EXPECT_EQ(out.parent_path(), output_dir());
  EXPECT_TRUE(fs::is_regular_file(out));
  EXPECT_EQ(messages().back()["phase"], "done");
}

TEST_F(MediaCommands, ProbeOfAResolvedFileBehindTheGate) {
  // The _at functions take a path that is already resolved, so a clip outside the vault will do,
  // but the plugin id still has to pass the capability check.
  auto ok = files_probe_media_at(*app_.app, "vault", clips() / "clip.mkv");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"kind":"video","format":"MKV","probedBy":"header"})");
  auto none = files_probe_media_at(*app_.app, "vault", clips() / "audio.mp4");
  ASSERT_TRUE(none);
  // A file for which the probe has nothing to report is a success with a null value, not an error.
  EXPECT_TRUE(none->is_null());
  auto refused = files_probe_media_at(*app_.app, "mediagrab", clips() / "clip.mkv");
  ASSERT_FALSE(refused);
  auto& e = std::get<ApiError>(refused.error());
  EXPECT_EQ(e.code, ApiErrorCode::PermissionDenied);
  EXPECT_EQ(e.message, "plugin 'mediagrab' did not declare the 'files:library' capability");
  // Through the command table the id is looked up in the chip's vault.
  EXPECT_EQ(message_of(call("caps_files_probe_media", {{"pluginId", "vault"}, {"assetId", "a"}})), "no asset a");
}

TEST_F(MediaCommands, PosterOfAResolvedFile) {
  auto none = files_extract_video_poster_at(*app_.app, "vault", clips() / "wide.mp4");
  ASSERT_FALSE(none);
  EXPECT_EQ(std::get<ApiError>(none.error()).message, "ffmpeg not found (run the media setup once)");
  env_.real_tools();
  for (auto name : {"wide.mp4", "short.mp4"}) {
    auto r = files_extract_video_poster_at(*app_.app, "vault", clips() / name);
    ASSERT_TRUE(r) << name;
    auto png = base64_decode((*r)["pngB64"].get<std::string>());
    ASSERT_TRUE(png);
    // The height is read from bytes 20 to 23, so the data has to be longer than that before be32
    // may index it.
    ASSERT_GT(png->size(), 24u);
    // A PNG has an 8-byte signature, then the length and type of its header chunk, which puts the
    // width at byte 16 and the height at byte 20. Both are big-endian: 00 00 01 00 is 256.
    auto be32 = [&](std::size_t o) {
      return (std::uint32_t((*png)[o]) << 24) | ((*png)[o + 1] << 16) | ((*png)[o + 2] << 8) | (*png)[o + 3];
    };
    EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
    EXPECT_EQ(be32(16), 256u);
    EXPECT_EQ(be32(20), 256u);
  }
  auto bad = files_extract_video_poster_at(*app_.app, "vault", clips() / "notes.txt");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::get<ApiError>(bad.error()).message.starts_with("ffmpeg poster failed: "));
  EXPECT_FALSE(files_extract_video_poster_at(*app_.app, "mediagrab", clips() / "wide.mp4"));
}

TEST_F(MediaCommands, PosterSeekPointAndToolsThatStall) {
  // A clip of 10 seconds is sampled at 1 s and one of 0.05 seconds at its very start. An unknown
  // or negative duration gives 0.5 s.
  EXPECT_EQ(media::poster_seek_point(0.05), 0);
  EXPECT_EQ(media::poster_seek_point(10), 1);
  EXPECT_EQ(media::poster_seek_point(std::nullopt), 0.5);
  EXPECT_EQ(media::poster_seek_point(-3), 0.5);
  // The seek point ffmpeg gets comes from ffprobe's duration.
  std::string argv = (env_.root() / "argv").string();
  env_.fake_tool("ffprobe", "echo ' 10.000000 '\n");
  // Writes one argument per line, so unlike a joined "$*" the file shows where each argument ends.
  // What follows on stdout is taken as the image without a look at its content.
  env_.fake_tool("ffmpeg", "printf '%s\\n' \"$@\" > '" + argv + "'\nprintf PNGDATA\n");
  auto r = media::extract_video_poster(clips() / "wide.mp4");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "PNGDATA");
  std::ifstream in(argv);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The 10 seconds from ffprobe become "-ss 1". The "file:" prefix keeps ffmpeg from reading a
  // colon in the path as a protocol. The filter fills the square and cuts off the rest: 1920x1080
  // is scaled to about 455x256 and then cropped to 256x256.
  EXPECT_EQ(all, "-hide_banner\n-loglevel\nerror\n-ss\n1\n-i\nfile:" + (clips() / "wide.mp4").string() +
                     "\n-frames:v\n1\n-an\n-sn\n-vf\nscale=256:256:force_original_aspect_ratio=increase,crop=256:256\n"
                     "-f\nimage2pipe\n-vcodec\npng\npipe:1\n");
  // An exit status of 0 is not enough: without bytes on stdout the run has its own error.
  env_.fake_tool("ffmpeg", "exit 0\n");
  EXPECT_EQ(media::extract_video_poster(clips() / "wide.mp4").error().message, "ffmpeg produced no frame");
  // Far more error output than a pipe holds, before the image: both pipes
  // are drained together, so neither side waits on the other.
  env_.fake_tool("ffmpeg", "/usr/bin/head -c 3000000 /dev/zero >&2\n/usr/bin/head -c 3000000 /dev/zero\n");
  auto big = media::extract_video_poster(clips() / "wide.mp4");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 3000000u);
  env_.fake_tool("ffmpeg", "echo ' bad input ' >&2\nexit 1\n");
  EXPECT_EQ(media::extract_video_poster(clips() / "wide.mp4").error().message, "ffmpeg poster failed: bad input");
  // A stalled ffprobe falls back to 0.5 s; a stalled ffmpeg is killed at the limit.
  env_.fake_tool("ffprobe", "exec /bin/sleep 120\n");
  // exec replaces the shell with sleep, so killing the started process ends the sleep itself. A
  // sleep left behind as a child could hold the pipes open.
  env_.fake_tool("ffmpeg", "exec /bin/sleep 120\n");
  auto stalled = media::extract_video_poster(clips() / "wide.mp4", std::chrono::milliseconds(300));
  ASSERT_FALSE(stalled);
  // The limit of 300 ms appears in the message in seconds, as 0.3.
  EXPECT_EQ(stalled.error().message, "ffmpeg poster failed: no frame within 0.3 seconds");
  EXPECT_EQ(stalled.error().code, ApiErrorCode::Internal);
}

TEST(MediaDownloadsDir, UserDirsEntryElseHomeDownloads) {
  MediaEnv env;
  EXPECT_EQ(user_downloads_dir(), env.home() / "Downloads");
  // $HOME in the value is expanded, and the comment line and the desktop entry are passed over.
  write_file(env.home() / ".config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(user_downloads_dir(), env.home() / "Fetched");
  write_file(env.home() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  EXPECT_EQ(user_downloads_dir(), fs::path("/srv/dl"));
  // Neither entry is usable: the first is a relative path and the second names the home folder
  // itself. The answer falls back to Downloads under the home.
  write_file(env.home() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"relative\"\nXDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  EXPECT_EQ(user_downloads_dir(), env.home() / "Downloads");
}
