/*
 * Starts ssh for a deploy target, gathers what it prints and words its failures. run_ssh builds
 * the arguments with ssh_args, which wraps the script through shell_quote, and gives them to
 * run_program. Only a failed start is an error there; a nonzero exit comes back as a normal
 * SshOutput. Callers then take values from stdout with output_value or build a message with
 * ssh_failure_error.
 */
#include "ssh_runner.h"

#include <thread>

#include "tovel/core/text.h"
#include "tovel/tools/child_process.h"

namespace tovel::deploy {

std::expected<ProgramOutput, std::string> run_program(const std::string& program,
                                                      const std::vector<std::string>& args) {
  tools::SpawnOptions opts{.pipe_stdio = true, .pipe_stderr = true, .null_stdin = true};
  auto child = tools::spawn_child(program, args, opts);
  if (!child) return std::unexpected(child.error());
  ProgramOutput out;
  // Both streams are drained at once so that neither pipe fills and stalls
  // the child.
  std::thread err_reader([&] { out.stderr_text = tools::read_to_end(child->stderr_fd); });
  out.stdout_text = tools::read_to_end(child->stdout_fd);
  // The thread writes into out, so it must end before out is returned.
  err_reader.join();
  out.exit_code = tools::wait_child(child->pid);
  return out;
}

std::string ssh_path_text(const std::filesystem::path& p) {
  std::string out;
  for (char c : p.string()) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::vector<std::string> ssh_args(const DeployConnection& c, std::string_view script) {
  // The inner quotes keep a known-hosts path with spaces in one piece, because ssh splits that
  // option at spaces. BatchMode makes ssh fail where it would otherwise ask for a password. Four
  // unanswered probes 15 seconds apart end a dead connection after about a minute. The script is
  // quoted as one word, so the login shell passes it to sh unchanged.
  return {"-i",
          ssh_path_text(c.key_path),
          "-p",
          std::to_string(c.port),
          "-o",
          "UserKnownHostsFile=\"" + ssh_path_text(c.known_hosts_path) + "\"",
          "-o",
          "BatchMode=yes",
          "-o",
          "IdentitiesOnly=yes",
          "-o",
          "StrictHostKeyChecking=accept-new",
          "-o",
          "ConnectTimeout=10",
          "-o",
          "ServerAliveInterval=15",
          "-o",
          "ServerAliveCountMax=4",
          c.user + "@" + c.host,
          "--",
          "sh -c " + shell_quote(script)};
}

std::expected<SshOutput, ApiError> run_ssh(const DeployConnection& c, std::string_view script) {
  auto r = run_program("ssh", ssh_args(c, script));
  if (!r) return std::unexpected(ApiError{ApiErrorCode::Io, "couldn't start ssh: " + r.error(), false});
  return SshOutput{replace_invalid_utf8(r->stdout_text), replace_invalid_utf8(r->stderr_text), r->exit_code};
}

ApiError ssh_failure_error(std::string_view label, const SshOutput& out) {
  const std::string l(label);
  auto io = [](std::string m) { return ApiError{ApiErrorCode::Io, std::move(m), false}; };
  if (out.exit_code == 90)
    return io(l + ": this SSH user can't run docker. Add it to a `docker` group on the host, or allow it `sudo docker` "
                  "without a password.");
  // 255 is the code ssh uses for its own errors. A script that prints the same words and exits
  // with 1 falls through to the stderr tail.
  if (out.exit_code == 255 && out.stderr_text.find("Permission denied") != std::string::npos)
    return io(l + ": the host refused Tovel's key. Add the key from Connect to its authorized_keys.");
  if (out.exit_code == 255 && out.stderr_text.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos)
    return io(l + ": the host's identity changed since Tovel last connected. If that's expected (the host was "
                  "reinstalled), use Forget host key and connect again.");
  std::string_view err = trim_unicode_ws(out.stderr_text);
  if (err.empty())
    return io(l + " failed (exit " + (out.exit_code ? std::to_string(*out.exit_code) : std::string("None")) + ")");
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string_view::npos) end = err.size();
    lines.push_back(err.substr(start, end - start));
    start = end + 1;
  }
  std::string tail;
  // With 6 lines i starts at 2 and the last four are kept. The test avoids an unsigned wrap when
  // there are fewer than 4.
  for (std::size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i) {
    if (!tail.empty()) tail += '\n';
    tail += lines[i];
  }
  return io(l + ": " + tail);
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::optional<std::string> output_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // The "=" must follow the key directly, so "prev" doesn't match "prevTag=1". The size test
    // comes first to keep the index in range.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      std::string_view v = trim_unicode_ws(line.substr(key.size() + 1));
      // The first matching line decides, even when it is empty; later ones aren't searched.
      if (v.empty()) return std::nullopt;
      return std::string(v);
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool is_safe_name(std::string_view s) {
  if (s.empty() || s.size() > 128 || s.front() == '.' || s.front() == '-') return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tovel::deploy
