#pragma once
// The stand-in renderer in a test's own folder: its control files, its
// argument log and the processes it started.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "scoped_env.h"

namespace tovel::substance::testing {

namespace fs = std::filesystem;

inline fs::path make_dir(const std::string& tag) {
  std::string tmpl = (fs::temp_directory_path() / ("tovel-sbs-test-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return fs::path(tmpl);
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class Standin {
 public:
  explicit Standin(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  const fs::path& dir() const { return dir_; }
  static std::string program() { return TOVEL_SBS_STANDIN; }
  void mode(const std::string& m) const { put(dir_ / "mode", m); }
  void hang_on(const std::string& arg) const { put(dir_ / "hang-on", arg); }
  void stderr_text(const std::string& t) const { put(dir_ / "stderr", t); }
  void listing(const std::string& t) const { put(dir_ / "listing", t); }
  void usages(const std::string& t) const { put(dir_ / "usages", t); }
  // The next run replaces the file with a link to the target first.
  void swap(const fs::path& file, const fs::path& target) const {
    put(dir_ / "swap", file.string() + "\n" + target.string() + "\n");
  }
  // The bytes the last run found in its --input file.
  std::string input_seen() const { return slurp(dir_ / "input"); }
  // One argument list per run, in order.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(slurp(dir_ / "log"));
    for (std::string l; std::getline(lines, l);) out.push_back(nlohmann::json::parse(l).get<std::vector<std::string>>());
    return out;
  }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::istringstream lines(slurp(dir_ / "pids"));
    for (std::string l; std::getline(lines, l);) out.push_back(static_cast<pid_t>(std::stol(l)));
    return out;
  }
  // Whether any process the stand-in started still exists (a zombie counts).
  bool any_left() const {
    for (pid_t p : pids())
      if (::kill(p, 0) == 0 || errno != ESRCH) return true;
    return false;
  }
  // Waits (generously) until the stand-in has been started `n` times.
  bool wait_runs(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pids().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  fs::path dir_;
};

using tovel::testing::ScopedEnv;

}  // namespace tovel::substance::testing
