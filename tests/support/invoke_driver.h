#pragma once
// Runs the headless driver (tovel-invoke) as a child process: the request
// lines on its stdin, TOVEL_DATA_DIR set, every stdout line parsed as JSON.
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

#include <nlohmann/json.hpp>

namespace tovel::testing_support {

struct DriverRun {
  std::vector<nlohmann::ordered_json> out;
  std::string err;
  int status = -1;
  bool exited_zero() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

inline std::string slurp_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `work` holds the input and output files; `data` is the data directory;
// `env` adds variables to the child's environment.
inline DriverRun run_tovel_invoke(const std::string& binary, const std::filesystem::path& work,
                                  const std::filesystem::path& data, const std::string& input,
                                  std::vector<std::string> args = {},
                                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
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
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  DriverRun r;
  waitpid(pid, &r.status, 0);
  std::istringstream lines(slurp_file(work / "out"));
  for (std::string line; std::getline(lines, line);) r.out.push_back(nlohmann::ordered_json::parse(line));
  r.err = slurp_file(work / "err");
  return r;
}

}  // namespace tovel::testing_support
