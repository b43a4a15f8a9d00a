#pragma once
// Runs the headless driver (tovel-invoke) as a child process: the request
// lines on its stdin, TOVEL_DATA_DIR set, every stdout line parsed as JSON.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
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


// The driver as a live child process: request lines are written when the
// caller chooses (a pipe on its stdin, closed by finish), stdout lines are
// read as they come, stderr goes to work/"err". Every line read is also kept
// in `seen`.
class DriverProcess {
 public:
  using Json = nlohmann::ordered_json;
  DriverProcess(const std::string& binary, const std::filesystem::path& work, const std::filesystem::path& data,
                std::vector<std::string> args = {}) : work_(work) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("TOVEL_DATA_DIR", data.c_str(), 1);
      int err = open((work / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err, 2);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;
  ~DriverProcess() { finish(); }

  void send(const std::string& line) {
    std::string text = line + "\n";
    for (std::size_t off = 0; in_ >= 0 && off < text.size();) {
      ssize_t n = write(in_, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }

  // The next stdout line; nothing at the end of output or after `timeout`.
  std::optional<Json> next(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        seen.push_back(Json::parse(line, nullptr, false));
        return seen.back();
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        close(out_);
        out_ = -1;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one satisfies `want` (answered), or nothing after `timeout`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& want, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto line = next(left);
      if (!line) return std::nullopt;
      if (want(*line)) return line;
    }
  }

  // Sends one request and answers its answer (the next "ok" or "err" line).
  // The limit only ends a wait that would never end: a driver's first
  // answer on a loaded machine (its start-up included) can take a minute.
  std::optional<Json> request(const std::string& line, std::chrono::milliseconds timeout = std::chrono::minutes(3)) {
    send(line);
    return wait_for([](const Json& j) { return j.contains("ok") || j.contains("err"); }, timeout);
  }

  // Closes stdin, reads what is left and waits for the exit; the exit status.
  int finish() {
    if (in_ >= 0) {
      close(in_);
      in_ = -1;
    }
    while (out_ >= 0 && next(std::chrono::seconds(60))) {
    }
    if (pid_ > 0) {
      waitpid(pid_, &status_, 0);
      pid_ = -1;
      err = slurp_file(work_ / "err");
    }
    return status_;
  }

  pid_t pid() const { return pid_; }
  // Ends the child at once (SIGKILL), as a crash or a forced quit would.
  void kill_hard() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  std::vector<Json> seen;
  std::string err;

 private:
  std::filesystem::path work_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, status_ = -1;
  std::string buf_;
};

}  // namespace tovel::testing_support
