// tovel-media: the media probe and poster frames from the command line,
// finding ffprobe and ffmpeg as the application does (the data directory's
// "media-tools" folder, then PATH).
//
//   tovel-media probe [--ffprobe-limit-ms N] FILE   prints the probe as compact JSON, or null
//   tovel-media poster FILE OUT                      writes a 256x256 PNG poster frame
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "tovel/core/api_error.h"
#include "tovel/media/media_tools.h"
#include "tovel/media/probe_file.h"
#include "tovel/stores/store_io.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tovel-media probe [--ffprobe-limit-ms N] FILE\n"
               "       tovel-media poster FILE OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "probe") {
    tovel::media::ProbeOptions options;
    int i = 2;
    if (i + 1 < argc && std::strcmp(argv[i], "--ffprobe-limit-ms") == 0) {
      options.ffprobe_limit = std::chrono::milliseconds(std::strtoll(argv[i + 1], nullptr, 10));
      i += 2;
    }
    if (i + 1 != argc) return usage();
    auto probe = tovel::media::probe_file(argv[i], options);
    auto text = tovel::to_compact(probe ? tovel::media::to_json(*probe) : tovel::Json(nullptr));
    std::cout << (text ? *text : "null") << "\n";
    return 0;
  }
  if (cmd == "poster") {
    if (argc != 4) return usage();
    auto png = tovel::media::extract_video_poster(argv[2]);
    if (!png) {
      std::fprintf(stderr, "tovel-media: %s\n", tovel::to_text(png.error()).c_str());
      return 1;
    }
    auto w = tovel::write_atomic(argv[3], *png);
    if (!w) {
      std::fprintf(stderr, "tovel-media: %s\n", tovel::to_text(w.error()).c_str());
      return 1;
    }
    return 0;
  }
  return usage();
}
