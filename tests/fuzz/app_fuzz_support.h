#pragma once
// Shared pieces of the targets for the application's own readers: inputs
// that hold several documents, a private scratch folder, and the check that
// ends a run on a broken round trip.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tovel::fuzz {

// The documents of one input, separated by a line "---". JSON text cannot
// hold a raw line break inside a string, so the separator never cuts one.
inline std::vector<std::string_view> split_documents(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> docs;
  constexpr std::string_view kSep = "\n---\n";
  for (;;) {
    auto at = all.find(kSep);
    if (at == std::string_view::npos) break;
    docs.push_back(all.substr(0, at));
    all.remove_prefix(at + kSep.size());
  }
  docs.push_back(all);
  return docs;
}

// A folder of this process under TMPDIR, made once. The data folder and the
// home point into it, so that nothing a target does reaches the real ones.
inline const std::filesystem::path& scratch_dir(std::string_view target) {
  static const std::filesystem::path dir = [&] {
    const char* base = std::getenv("TMPDIR");
    auto d = std::filesystem::path(base && *base ? base : "/tmp") /
             ("tovel-fuzz-" + std::string(target) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d / "data");
    std::filesystem::create_directories(d / "home");
    ::setenv("TOVEL_DATA_DIR", (d / "data").c_str(), 1);
    ::setenv("HOME", (d / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (d / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (d / "home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (d / "home").c_str(), 1);
    return d;
  }();
  return dir;
}

// Empties a folder (and makes it when missing).
inline void reset_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
}

// A stored form that does not read back as itself loses data on the next
// save: that is a finding like a crash.
[[noreturn]] inline void round_trip_broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "round trip broken: %.*s: %.*s\n", int(what.size()), what.data(), int(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace tovel::fuzz
