/*
 * Keeps one key pair and one known_hosts file in the deploy folder and leaves the key work to the
 * ssh-keygen program. create_deploy_key returns the existing public half, or makes the folder,
 * generates the pair, sets the file mode and reads the new .pub file back. run_keygen turns a
 * failed start or a non-zero exit into an Io error.
 */
#include "deploy_key.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "deploy_targets.h"
#include "ssh_runner.h"
#include "tovel/core/text.h"
#include "tovel/stores/store_io.h"

namespace tovel::deploy {

namespace fs = std::filesystem;

fs::path deploy_key_path() { return server_deploy_dir() / "id_ed25519"; }
fs::path known_hosts_path() { return server_deploy_dir() / "known_hosts"; }

std::optional<std::string> read_public_key() {
  std::ifstream in(deploy_key_path().string() + ".pub", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(trim_unicode_ws(text));
}

std::expected<void, std::string> chmod_600(const fs::path& p) {
  if (::chmod(p.c_str(), 0600) != 0) {
    return std::unexpected("chmod 600 " + p.string() + ": " +
                           os_error_text(std::error_code(errno, std::generic_category())));
  }
  return {};
}

std::string deploy_key_comment() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  // COMPUTERNAME wins over HOSTNAME; if neither is set to valid UTF-8, the comment ends at the
  // "@".
  auto host = env("COMPUTERNAME");
  if (!host) host = env("HOSTNAME");
  return "tovel-server-update@" + host.value_or("");
}

namespace {

ApiError io_text(std::string m) { return ApiError{ApiErrorCode::Io, std::move(m), false}; }

std::expected<void, ApiError> run_keygen(const std::vector<std::string>& args) {
  auto r = run_program("ssh-keygen", args);
  if (!r) return std::unexpected(io_text("couldn't run ssh-keygen: " + r.error()));
  if (r->exit_code != 0)
    return std::unexpected(
        io_text("ssh-keygen failed: " + std::string(trim_unicode_ws(replace_invalid_utf8(r->stderr_text)))));
  return {};
}

}  // namespace

std::expected<std::string, ApiError> create_deploy_key() {
  // A readable public half ends the call here, so a key already installed on hosts isn't replaced
  // by a new one.
  if (auto existing = read_public_key()) return *existing;
  if (auto r = ensure_deploy_dir(); !r) return std::unexpected(io_text(os_error_text(r.error())));
  const fs::path key = deploy_key_path();
  if (auto r = run_keygen({"-q", "-t", "ed25519", "-N", "", "-C", deploy_key_comment(), "-f", key.string()}); !r)
    return std::unexpected(r.error());
  if (auto r = chmod_600(key); !r) return std::unexpected(io_text(r.error()));
  auto pub = read_public_key();
  if (!pub) return std::unexpected(io_text("ssh-keygen wrote no public key"));
  return *pub;
}

std::string known_host_name(const std::string& host, unsigned port) {
  // ssh files a host under its bare name for port 22 and in brackets otherwise: host "box" with
  // port 2222 gives "[box]:2222". The -R lookup needs that same form to find the entry.
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

std::expected<void, ApiError> forget_known_host(const std::string& host, unsigned port) {
  std::error_code ec;
  // No file means nothing to forget, which counts as success; ssh-keygen -R would fail on a
  // missing file.
  if (!fs::is_regular_file(known_hosts_path(), ec)) return {};
  return run_keygen({"-R", known_host_name(host, port), "-f", known_hosts_path().string()});
}

}  // namespace tovel::deploy
