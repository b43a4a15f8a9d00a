#pragma once
// Child processes started without a shell, found on the search path. A child
// that nobody waits for is reaped by a thread of its own, so none is left as
// a zombie.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tovel::tools {

struct SpawnOptions {
  bool pipe_stdio = false;  // stdin and stdout as pipes, stderr to /dev/null; else all inherited
  // For tools whose output is read: stdin from /dev/null, stdout a pipe, and
  // stderr a pipe too unless discard_stderr sends it to /dev/null.
  bool capture_output = false;
  bool discard_stderr = false;
  // With pipe_stdio: stderr as a pipe too (instead of /dev/null).
  bool pipe_stderr = false;
  // With pipe_stdio: stdin from /dev/null instead of a pipe.
  bool null_stdin = false;
  // Neither of the above: stdin, stdout and stderr on /dev/null; then
  // stdout_to (a descriptor of the caller, when >= 0) becomes stdout, and
  // pipe_stderr makes stderr a pipe.
  bool null_stdio = false;
  int stdout_to = -1;
  // The child leads a process group of its own, so that killing the group
  // (kill_group_and_reap) also ends whatever it started.
  bool own_group = false;
  // Descriptors of the caller the child keeps at the same numbers, though
  // they are close-on-exec here (so no other child started meanwhile gets
  // them): a file handed over as "/dev/fd/N".
  std::vector<int> keep_fds{};
};

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;   // the parent's writing end, or -1
  int stdout_fd = -1;  // the parent's reading end, or -1
  int stderr_fd = -1;  // the parent's reading end (capture_output or pipe_stderr), or -1
};

// The error is the system's text for why the program could not start.
std::expected<Child, std::string> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                              const SpawnOptions& options);

// SIGKILL (when still running) and wait; closes the parent's pipe ends.
void kill_and_reap(Child& child);

// SIGKILL to the child's process group (own_group) and to the child, then
// wait; closes the parent's pipe ends.
void kill_group_and_reap(Child& child);

// Waits for the child to end; its exit status, or nothing when a signal
// ended it. Closes nothing.
std::optional<int> wait_child(pid_t pid);

// Reads a descriptor to its end and closes it.
std::string read_to_end(int& fd);

// Leaves the child running and reaps it whenever it ends.
void reap_in_background(pid_t pid);

// How a waited-for child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = -1;        // the exit code when exited, else the signal number
  bool success() const { return exited && code == 0; }
};

// Blocks until the child ends and reaps it; the error is the system's text.
std::expected<ExitStatus, std::string> wait_child(Child& child);

struct CaptureOptions {
  // Past this (measured from the start; exactly the limit still waits) the
  // child is killed and reaped. Zero waits without a limit.
  std::chrono::milliseconds limit{0};
  // How often the child's state is asked while its pipes are quiet.
  std::chrono::milliseconds poll{25};
  bool discard_stderr = false;
  std::vector<int> keep_fds{};  // as SpawnOptions::keep_fds
};

struct CapturedRun {
  bool timed_out = false;  // killed and reaped at the limit; status then unset
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a program to its end with stdin from /dev/null, draining stdout and
// stderr together (so a child that fills one pipe never stalls on it). The
// error is the system's text for a failed start or wait.
std::expected<CapturedRun, std::string> run_captured(const std::string& program, const std::vector<std::string>& args,
                                                     const CaptureOptions& options);

}  // namespace tovel::tools
