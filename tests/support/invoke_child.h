#pragma once
// The headless driver as a user runs it: a child process fed JSON lines from
// a file, its output lines parsed, its standard error kept.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tovel/core/json.h"

namespace tovel::testing_support {

struct InvokeRun {
  std::vector<tovel::Json> out;
  std::string err;
  int status = -1;
};

// Runs `bin` with TOVEL_DATA_DIR=data and the extra environment, `input` on
// its standard input; work holds the in/out/err files.
inline InvokeRun run_invoke(const char* bin, const std::filesystem::path& work, const std::filesystem::path& data,
                            const std::string& input, std::vector<std::string> args = {},
                            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  std::ofstream(work / "in") << input;
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TOVEL_DATA_DIR", data.c_str(), 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    int in = open((work / "in").c_str(), O_RDONLY);
    int out = open((work / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((work / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(bin)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin, argv.data());
    _exit(127);
  }
  InvokeRun r;
  waitpid(pid, &r.status, 0);
  std::istringstream lines(slurp(work / "out"));
  for (std::string line; std::getline(lines, line);) r.out.push_back(tovel::Json::parse(line));
  r.err = slurp(work / "err");
  return r;
}

}  // namespace tovel::testing_support
