// One fuzz target per file format: the input becomes a file with that
// format's extension, which goes through every reader the format has
// (header sniffing and the full thumbnail decode for images, statistics for
// models). Any crash, hang, leak or sanitizer report is a finding; error
// answers are the expected outcome for most inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <tovel/assets/model_stats.h>
#include <tovel/assets/sniff.h>
#include <tovel/assets/thumb.h>

#ifndef TOVEL_FUZZ_EXT
#error "TOVEL_FUZZ_EXT names the format"
#endif

namespace {

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    const char* base = std::getenv("TMPDIR");
    auto d = std::filesystem::path(base && *base ? base : "/tmp") /
             ("tovel-fuzz-" + std::string(TOVEL_FUZZ_EXT) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

bool is_model(const std::string& ext) {
  return ext == "gltf" || ext == "glb" || ext == "obj" || ext == "stl";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string ext = TOVEL_FUZZ_EXT;
  const auto file = work_dir() / ("input." + ext);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (is_model(ext)) {
    (void)tovel::assets::model_stats(file, ext);
    return 0;
  }
  (void)tovel::assets::sniff(file, ext);
  const auto pool = work_dir() / "pool";
  auto thumb = tovel::assets::make_thumb(file, ext, "ab", 64, pool);
  if (thumb) {
    // Each input must decode afresh, not find the previous thumbnail.
    std::error_code ec;
    std::filesystem::remove(pool / thumb->rel, ec);
  }
  return 0;
}
