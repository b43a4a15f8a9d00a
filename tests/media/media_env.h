#pragma once
// Test surroundings for the media tools: a private data directory and home,
// PATH under the test's control, fake tools in "media-tools", and clips
// generated once per test program with the real ffmpeg.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scoped_env.h"

namespace tovel::media::testing {

namespace fs = std::filesystem;

// The PATH the test program started with, where the real ffmpeg is found.
inline const std::string& original_path() {
  static const std::string p = [] {
    const char* v = std::getenv("PATH");
    return std::string(v ? v : "/usr/bin:/bin");
  }();
  return p;
}

inline fs::path make_temp_dir(const std::string& tag) {
  std::string tmpl = (fs::temp_directory_path() / ("tovel-media-" + tag + "-XXXXXX")).string();
  char* d = ::mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return fs::path(tmpl);
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// Clips made by ffmpeg from its own test sources, once per program.
inline const fs::path& clips() {
  static const fs::path dir = [] {
    fs::path d = make_temp_dir("clips");
    const std::string ff = "PATH='" + original_path() + "' ffmpeg -nostdin -v error -y ";
    const std::string v = "-f lavfi -i testsrc=size=64x48:rate=";
    const std::map<std::string, std::string> recipes = {
        {"clip.mp4", v + "30000/1001 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:v libx264 "
                         "-pix_fmt yuv420p -c:a aac -shortest"},
        {"tc.mov", v + "24000/1001 -t 1 -c:v libx264 -pix_fmt yuv420p -timecode 01:00:00:00 "
                       "-metadata make=Acme -metadata model='Acme Cam 5'"},
        {"clip.mkv", v + "25 -t 1 -c:v mpeg4"},
        {"clip.webm", v + "25 -t 1 -c:v libvpx"},
        {"clip.avi", v + "25 -t 1 -c:v mpeg4"},
        {"audio.mp4", "-f lavfi -i sine=sample_rate=44100 -t 1 -c:a aac"},
        {"short.mp4", v + "25 -t 0.05 -c:v libx264 -pix_fmt yuv420p"},
        {"wide.mp4", "-f lavfi -i testsrc=size=320x120:rate=25 -t 2 -c:v libx264 -pix_fmt yuv420p"},
    };
    for (const auto& [name, args] : recipes) {
      std::string cmd = ff + args + " '" + (d / name).string() + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    write_file(d / "notes.txt", "not media\n");
    return d;
  }();
  return dir;
}

// One test's surroundings; PATH is an empty folder unless the test lets the
// real tools in.
class MediaEnv {
 public:
  MediaEnv() {
    (void)original_path();  // taken before the first change
    root_ = make_temp_dir("env");
    fs::create_directories(root_ / "empty-bin");
    fs::create_directories(root_ / "home");
    save("TOVEL_DATA_DIR", (root_ / "data").string());
    save("HOME", (root_ / "home").string());
    save("XDG_CONFIG_HOME", (root_ / "home" / ".config").string());
    save("PATH", (root_ / "empty-bin").string());
  }
  ~MediaEnv() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void real_tools() { ::setenv("PATH", original_path().c_str(), 1); }
  fs::path root() const { return root_; }
  fs::path data() const { return root_ / "data"; }
  fs::path tools() const { return root_ / "data" / "media-tools"; }
  fs::path home() const { return root_ / "home"; }
  void fake_tool(const std::string& name, const std::string& body) { write_script(tools() / name, body); }

 private:
  void save(const std::string& k, const std::string& v) { saved_.push_back(std::make_unique<tovel::testing::ScopedEnv>(k, v.c_str())); }
  fs::path root_;
  // Each variable the surroundings set, put back when they go.
  std::vector<std::unique_ptr<tovel::testing::ScopedEnv>> saved_;
};

}  // namespace tovel::media::testing
