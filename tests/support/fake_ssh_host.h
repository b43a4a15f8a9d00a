#pragma once
// A deploy host on loopback: the real sshd, started as the current user with
// its own config, throw-away host key and authorized_keys, inside bubblewrap
// so that a fake docker shadows /usr/local/bin (the first entry of the
// remote scripts' PATH). The fake keeps its state in files. Used by the
// deployment tests and the upload benchmark.
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tovel/tools/child_process.h"

namespace tovel::testing_support {

namespace host_files {
namespace fs = std::filesystem;
// A missing file reads as an empty string, so start() can quote the sshd log even if none was
// written.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
}  // namespace host_files

inline constexpr const char* kFakeDocker = R"SH(#!/bin/sh
# A stand-in for docker on the test host; state lives under $S.
S=@STATE@
echo "$*" >> "$S/docker.log"
case "$1" in
info) exit 0 ;;
compose)
  shift
  [ "$1" = version ] && exit 0
  env=""
  while [ $# -gt 0 ]; do
    case "$1" in
      -p|-f) shift 2 ;;
      --env-file) env=$2; shift 2 ;;
      *) break ;;
    esac
  done
  echo "compose $*" >> "$S/compose.log"
  . "$env"
  case "$1" in
    up)
      if [ -e "$S/fail-up-$TOVEL_SERVER_TAG" ]; then echo "container tovel-server exited (1)" >&2; exit 1; fi
      printf '%s' "$TOVEL_SERVER_TAG" > "$S/live" ;;
    stop|down) rm -f "$S/live" ;;
  esac
  exit 0 ;;
ps) cat "$S/ps" 2>/dev/null; exit 0 ;;
images) cat "$S/images" 2>/dev/null; exit 0 ;;
image)
  [ "$2" = inspect ] || exit 1
  grep -qx "${3#tovel-server:}" "$S/images" ;;
load)
  cat > /dev/null
  tag=$(cat "$S/load-tag")
  echo "$tag" >> "$S/images"
  echo "Loaded image: tovel-server:$tag" ;;
inspect)
  fmt=$3; name=$4
  case "$fmt" in
    *State.Running*) [ -e "$S/live" ] && echo "tovel-server:$(cat "$S/live")"; [ -e "$S/live" ] ;;
    *Mounts*) cat "$S/c/$name/data" ;;
    *PortBindings*) cat "$S/c/$name/port" 2>/dev/null; true ;;
    *Config.Env*) if [ -d "$S/c/$name" ]; then cat "$S/c/$name/env"; else cat "$S/imgenv"; fi ;;
    *Config.Image*) cat "$S/c/$name/image" ;;
  esac ;;
run)
  shift
  data=""; backups=""
  while [ $# -gt 0 ]; do
    case "$1" in
      -v) case "$2" in *:/data) data=${2%:/data} ;; *:/backups) backups=${2%:/backups} ;; esac; shift 2 ;;
      --rm) shift ;;
      --user|--entrypoint) shift 2 ;;
      -c) s=$2; shift 2; break ;;
      *) shift ;;
    esac
  done
  shift
  s=$(printf '%s' "$s" | sed -e "s#/data#$data#g" -e "s#/backups#$backups#g")
  sh -c "$s" sh "$@" ;;
stop|start) [ -d "$S/c/$2" ] ;;
rename) mv "$S/c/$2" "$S/c/$3" ;;
rm) rm -rf "$S/c/$2" ;;
*) echo "fake docker: $*" >&2; exit 1 ;;
esac
)SH";

struct FakeHost {
  std::filesystem::path dir;   // sshd's files and the fake's state
  std::filesystem::path state;
  // 0 until the first start(), then kept, so a restarted host has the same address.
  unsigned port = 0;
  pid_t pid = -1;
  std::string user;
  // Empty when the host can run here; otherwise the reason a test can give for skipping.
  std::string skip_reason;

  explicit FakeHost(const std::filesystem::path& root) : dir(root / "host"), state(root / "host" / "state") {
    std::filesystem::create_directories(state / "c");
    std::filesystem::create_directories(dir / "bin");
    std::string script = kFakeDocker;
    // 7 is the length of "@STATE@", which occurs once in the script.
    script.replace(script.find("@STATE@"), 7, state.string());
    host_files::write_text(dir / "bin" / "docker", script);
    // The script needs its execute bit for the login user, who is also the file's owner.
    std::filesystem::permissions(dir / "bin" / "docker", std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    if (struct passwd* pw = ::getpwuid(::getuid())) user = pw->pw_name;
    if (!std::filesystem::exists("/usr/sbin/sshd")) skip_reason = "no /usr/sbin/sshd";
    else if (std::system("bwrap --bind / / --dev /dev --proc /proc true >/dev/null 2>&1") != 0)
      skip_reason = "bubblewrap cannot run here";
  }
  ~FakeHost() { stop(); }

  // The old pair goes first because ssh-keygen asks before overwriting, which would block the
  // test. start() reuses an existing key, so call this between starts to give the host a new
  // identity.
  bool new_host_key() {
    std::filesystem::remove(dir / "host_key");
    std::filesystem::remove(dir / "host_key.pub");
    std::string cmd = "ssh-keygen -q -t ed25519 -N '' -f '" + (dir / "host_key").string() + "'";
    return std::system(cmd.c_str()) == 0;
  }

  // Binding with port 0 lets the kernel choose, and getsockname reads the choice back.
  static unsigned free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }

  // Proves only that something is listening; no SSH handshake takes place.
  static bool accepts(unsigned port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }

  // Empty when sshd accepts connections; else what went wrong.
  std::string start(const std::string& authorized_key) {
    if (!std::filesystem::exists(dir / "host_key") && !new_host_key()) return "ssh-keygen failed";
    // Rewritten on each start, so only the key passed last can log in.
    host_files::write_text(dir / "authorized_keys", authorized_key + "\n");
    if (port == 0) port = free_port();
    host_files::write_text(dir / "sshd_config", "Port " + std::to_string(port) +
                                        "\nListenAddress 127.0.0.1\nHostKey " + (dir / "host_key").string() +
                                        "\nAuthorizedKeysFile " + (dir / "authorized_keys").string() +
                                        "\nPidFile none\nStrictModes no\nPermitRootLogin yes\nUsePAM no\n"
                                        "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                        "PubkeyAuthentication yes\nAllowUsers " + user + "\n");
    // Mount order matters: the root bind comes first, and the fake's bin directory and an empty
    // /run are laid over it. -D keeps sshd in the foreground, so it stays tied to the spawned
    // process.
    std::vector<std::string> args = {"--die-with-parent", "--bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                     "--bind", (dir / "bin").string(), "/usr/local/bin", "--tmpfs", "/run",
                                     "--dir", "/run/sshd", "/usr/sbin/sshd", "-D", "-E", (dir / "sshd.log").string(),
                                     "-f", (dir / "sshd_config").string()};
    auto child = tools::spawn_child("bwrap", args, tools::SpawnOptions{});
    if (!child) return "bwrap: " + child.error();
    // Stored before the wait, so stop() also cleans up after a start that timed out.
    pid = child->pid;
    // Up to 200 tries 50 ms apart, about 10 seconds.
    for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!accepts(port)) return "sshd did not start: " + host_files::read_text(dir / "sshd.log");
    return "";
  }

  void stop() {
    // Without this guard a pid of -1 would make kill() signal every process the user may signal.
    // It also makes repeated calls harmless.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
      pid = -1;
      // waitpid covers only the spawned process, so wait up to about 5 seconds for the port to
      // close as well; a later start() reuses it.
      for (int i = 0; i < 100 && accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The tag of the last successful "compose up", without a newline; empty after "stop" or "down".
  std::string live() const { return std::filesystem::exists(state / "live") ? host_files::read_text(state / "live") : ""; }
};

}  // namespace tovel::testing_support
