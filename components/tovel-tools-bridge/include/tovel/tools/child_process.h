#pragma once
// Child processes started without a shell, found on the search path. A child
// that nobody waits for is reaped by a thread of its own, so none is left as
// a zombie.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tovel::tools {

struct SpawnOptions {
  bool pipe_stdio = false;  // stdin and stdout as pipes, stderr to /dev/null; else all inherited
  // With pipe_stdio: stderr as a pipe too (instead of /dev/null).
  bool pipe_stderr = false;
  // With pipe_stdio: stdin from /dev/null instead of a pipe.
  bool null_stdin = false;
};

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;   // the parent's writing end, or -1
  int stdout_fd = -1;  // the parent's reading end, or -1
  int stderr_fd = -1;  // the parent's reading end, or -1
};

// The error is the system's text for why the program could not start.
std::expected<Child, std::string> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                              const SpawnOptions& options);

// SIGKILL (when still running) and wait; closes the parent's pipe ends.
void kill_and_reap(Child& child);

// Waits for the child to end; its exit status, or nothing when a signal
// ended it. Closes nothing.
std::optional<int> wait_child(pid_t pid);

// Reads a descriptor to its end and closes it.
std::string read_to_end(int& fd);

// Leaves the child running and reaps it whenever it ends.
void reap_in_background(pid_t pid);

}  // namespace tovel::tools
