#pragma once
// Shared pieces of the package reader tests: files, child processes (7zz,
// python3, the tovel-sbsar tool) and opening archives.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovel/core/unique_fd.h"

namespace tovel::sbsar::testing {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  const std::string s = read_text(p);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Runs a shell command line (arguments quoted by the caller); the exit code.
inline int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ToolResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the tovel-sbsar tool with `args` (already quoted) and optional stdin.
inline ToolResult run_tool(const std::filesystem::path& dir, const std::string& args,
                           const std::filesystem::path& stdin_file = {}) {
  const auto out = dir / "tool.out", err = dir / "tool.err";
  std::string cmd = quote(TOVEL_SBSAR_TOOL) + " " + args;
  if (!stdin_file.empty()) cmd += " < " + quote(stdin_file.string());
  cmd += " > " + quote(out.string()) + " 2> " + quote(err.string());
  ToolResult r;
  r.code = run(cmd);
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

// Makes an archive with 7zz from the files under `src` (run inside it).
inline void seven_zip(const std::filesystem::path& src, const std::filesystem::path& archive,
                      const std::string& switches) {
  std::filesystem::remove(archive);
  const std::string cmd = "cd " + quote(src.string()) + " && " + quote(TOVEL_7ZZ) + " a -t7z -bd -bso0 -bsp0 " +
                          switches + " " + quote(archive.string()) + " . >/dev/null";
  ASSERT_EQ(run(cmd), 0) << cmd;
}

// An open descriptor, closed when it leaves scope.
struct OpenFile {
  explicit OpenFile(const std::filesystem::path& p) : held(::open(p.c_str(), O_RDONLY | O_CLOEXEC)), fd(held.get()) {}
  UniqueFd held;
  int fd;
};

}  // namespace tovel::sbsar::testing
