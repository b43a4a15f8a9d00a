/*
 * Starts child processes with a chosen stdio setup, waits for them, kills them and collects their
 * output. spawn_child returns a Child that owns the parent's pipe ends and the pid; -1 in a field
 * means there is nothing left to close or reap, and the helpers here keep to that. run_captured
 * builds on it: one loop reads both pipes, watches for the exit and applies a time limit. A
 * started child has to be reaped exactly once, by one of the waiting or killing functions.
 */
#include "tovel/tools/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tovel::tools {

namespace {

// Resets the descriptor to -1, so a second call does nothing and cannot close a number the system
// has since given to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// With capture_output, pipe_stdio and null_stdio all unset, the child shares this process's stdin,
// stdout and stderr. The error is the system's text for the failed pipe or spawn.
std::expected<Child, std::string> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                              const SpawnOptions& options) {
  // Pipes are close-on-exec in the parent, so a child started by another
  // thread at the same moment does not inherit them (and keep them open).
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe})
      for (int i = 0; i < 2; ++i) close_fd(p[i]);
  };
  // capture_output: stdin from /dev/null, stdout a pipe, stderr a pipe unless
  // discarded. pipe_stdio: stdin (unless null_stdin) and stdout pipes, stderr
  // a pipe with pipe_stderr.
  const bool piped = options.capture_output || options.pipe_stdio;
  const bool want_in = !options.capture_output && options.pipe_stdio && !options.null_stdin;
  const bool nulled = !piped && options.null_stdio;
  const bool want_err = options.capture_output ? !options.discard_stderr
                                               : (options.pipe_stdio || nulled) && options.pipe_stderr;
  if (piped || nulled) {
    if ((want_in && ::pipe2(in_pipe, O_CLOEXEC) != 0) || (piped && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
        (want_err && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
      // Saved before the cleanup, as close may change errno.
      int e = errno;
      close_all();
      return std::unexpected(std::string(std::strerror(e)));
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (piped) {
    if (want_in)
      posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
    else
      posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicate made by dup2 does not carry close-on-exec, so the child keeps its standard
    // streams while the original pipe ends vanish at exec.
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
    if (want_err)
      posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
    else
      posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else if (nulled) {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.stdout_to >= 0)
      posix_spawn_file_actions_adddup2(&fa, options.stdout_to, STDOUT_FILENO);
    else
      posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (want_err)
      posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
    else
      posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // A dup2 onto itself clears close-on-exec in the child only.
  for (int fd : options.keep_fds) posix_spawn_file_actions_adddup2(&fa, fd, fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets default signal handling even if this process ignores
  // SIGPIPE or blocks signals on the spawning thread.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) {
    // Group 0 makes the child the leader of a new group whose id is its own pid, which
    // kill_group_and_reap depends on.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number itself and does not report through errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  Child child;
  if (piped || nulled) {
    // The parent gives up the child's ends. If it kept a write end open, its own reads would never
    // reach end of file.
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    child.stdin_fd = in_pipe[1];
    child.stdout_fd = out_pipe[0];
    child.stderr_fd = err_pipe[0];
  }
  if (rc != 0) {
    close_fd(child.stdin_fd);
    close_fd(child.stdout_fd);
    close_fd(child.stderr_fd);
    return std::unexpected(std::string(std::strerror(rc)));
  }
  child.pid = pid;
  return child;
}

// Kills, reaps and closes whatever is left. A child already reaped has pid -1, so for it only the
// pipes are closed and no signal can hit a reused pid.
void kill_and_reap(Child& child) {
  close_fd(child.stdin_fd);
  if (child.pid > 0) {
    ::kill(child.pid, SIGKILL);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
  }
  close_fd(child.stdout_fd);
  close_fd(child.stderr_fd);
}

void kill_group_and_reap(Child& child) {
  // A negative pid addresses the whole group, so this is for children started with own_group. The
  // guard matters: a pid of -1 would be negated to 1, which is another process.
  if (child.pid > 0) ::kill(-child.pid, SIGKILL);
  kill_and_reap(child);
}

// Gives the exit code; a child ended by a signal and a failed wait both give nullopt.
std::optional<int> wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

// Blocks until no process holds the write end any more. A read error ends it like end of file,
// returning what had arrived; the descriptor is closed in either case.
std::string read_to_end(int& fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close_fd(fd);
  return out;
}

// A detached thread waits for the pid so that the ended child does not stay a zombie. Nothing else
// may wait for that pid afterwards.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

namespace {

// The flag says how to read the number: exit code 3 gives {true, 3}, a child killed by SIGKILL
// gives {false, 9}.
ExitStatus exit_status_of(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  return {false, WIFSIGNALED(status) ? WTERMSIG(status) : -1};
}

}  // namespace

std::expected<ExitStatus, std::string> wait_child(Child& child) {
  int status = 0;
  for (;;) {
    if (::waitpid(child.pid, &status, 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
  // The pid may be reused once reaped, so it is forgotten here; a later kill_and_reap then sends
  // no signal.
  child.pid = -1;
  return exit_status_of(status);
}

// Finishes when both pipes are closed and the child is reaped, in whichever order that happens.
// Both pipes are read in the same loop, since a child blocked on a full stderr pipe would never
// finish its stdout.
std::expected<CapturedRun, std::string> run_captured(const std::string& program, const std::vector<std::string>& args,
                                                     const CaptureOptions& options) {
  auto spawned = spawn_child(
      program, args,
      SpawnOptions{.capture_output = true, .discard_stderr = options.discard_stderr, .keep_fds = options.keep_fds});
  if (!spawned) return std::unexpected(spawned.error());
  Child child = *spawned;
  CapturedRun run;
  const auto start = std::chrono::steady_clock::now();
  bool reaped = false;
  // At least 1 ms, because a wait of zero would make the loop spin.
  auto quiet = std::max<std::chrono::milliseconds>(options.poll, std::chrono::milliseconds(1));
  for (;;) {
    pollfd fds[2];
    std::string* sinks[2];
    int n = 0;
    if (child.stdout_fd >= 0) fds[n] = {child.stdout_fd, POLLIN, 0}, sinks[n++] = &run.out;
    if (child.stderr_fd >= 0) fds[n] = {child.stderr_fd, POLLIN, 0}, sinks[n++] = &run.err;
    if (n == 0 && reaped) break;
    if (n > 0) {
      int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(quiet.count()));
      if (ready < 0 && errno != EINTR) {
        int e = errno;
        kill_and_reap(child);
        return std::unexpected(std::string(std::strerror(e)));
      }
      // After an interrupted poll ready is -1 and revents mean nothing, so the reads are skipped.
      for (int i = 0; i < n && ready > 0; ++i) {
        // Any event leads to a read, a hang-up included: remaining data comes first, then the read
        // of 0 that closes the pipe.
        if (fds[i].revents == 0) continue;
        char buf[65536];
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          int& fd = fds[i].fd == child.stdout_fd ? child.stdout_fd : child.stderr_fd;
          close_fd(fd);
        }
      }
    } else {
      ::poll(nullptr, 0, static_cast<int>(quiet.count()));
    }
    if (!reaped) {
      int status = 0;
      // Does not block and returns 0 while the child runs, so the loop goes on draining the pipes.
      pid_t r = ::waitpid(child.pid, &status, WNOHANG);
      if (r == child.pid) {
        reaped = true;
        child.pid = -1;
        run.status = exit_status_of(status);
      } else if (r < 0 && errno != EINTR) {
        int e = errno;
        kill_and_reap(child);
        return std::unexpected(std::string(std::strerror(e)));
      }
    }
    // A limit of zero or less means none. If the child has exited but a grandchild keeps stdout
    // open, the loop ends here with the real exit status and timed_out unset.
    if (options.limit.count() > 0 && std::chrono::steady_clock::now() - start > options.limit) {
      // Past the limit: a child still running is killed and reaped; pipes a
      // left-behind grandchild still holds are closed.
      kill_and_reap(child);
      if (!reaped) {
        run.timed_out = true;
        run.status = {};
      }
      break;
    }
  }
  return run;
}

}  // namespace tovel::tools
