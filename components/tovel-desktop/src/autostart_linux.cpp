/*
 * Turns start at login on or off by keeping one .desktop file in the user's autostart folder.
 * entry_path() names that file, and is_enabled(), enable() and disable() each work it out afresh,
 * so the file on disk is the whole state and the object holds just the values the entry is built
 * from. enable() fills a temporary file and moves it into place, with exec_value() quoting the
 * program path. Failures come back as text in std::expected.
 */
#include "tovel/desktop/autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>


namespace tovel::desktop {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// An unset or unusable XDG_CONFIG_HOME falls through to HOME, then to the password database, which
// can still answer when the environment lacks HOME. An empty HOME counts as unset, since it would
// otherwise give the relative path ".config".
std::optional<fs::path> config_home() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules ignore a relative value.
  if (x != nullptr && x[0] == '/') return fs::path(x);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::path(home) / ".config";
  if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') {
    return fs::path(pw->pw_dir) / ".config";
  }
  return std::nullopt;
}

}  // namespace

Autostart::Autostart(std::string entry_name, fs::path exec, std::string display_name)
    : entry_name_(std::move(entry_name)), exec_(std::move(exec)), display_name_(std::move(display_name)) {}

std::expected<fs::path, std::string> Autostart::entry_path() const {
  auto base = config_home();
  if (!base) return std::unexpected("no configuration folder: neither XDG_CONFIG_HOME nor a home folder is set");
  return *base / "autostart" / (entry_name_ + ".desktop");
}

std::string Autostart::exec_value(const fs::path& program) {
  // Inside double quotes a backslash escapes '"', '`', '$' and '\'; a field
  // code's '%' is doubled; the whole value is a string, so backslashes are
  // escaped once more for the key file.
  std::string quoted = "\"";
  // The quoting pass must come before the key file pass, which also has to double the backslashes
  // added here. For /opt/a$b the first pass gives "/opt/a\$b" and the second "/opt/a\\$b"; a
  // single backslash in the path ends up as four.
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  auto p = entry_path();
  if (!p) return std::unexpected(p.error());
  std::error_code ec;
  // Looks at the link itself, not its target, so a symlink at this path counts as not enabled.
  auto st = fs::symlink_status(*p, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(p->string() + ": " + errno_text(ec.value()));
  }
  if (!fs::is_regular_file(st)) return false;
  std::ifstream in(*p);
  if (!in) return std::unexpected(p->string() + ": cannot be read");
  std::string line;
  while (std::getline(in, line)) {
    // An entry can exist and still be switched off by this line.
    if (line == "Hidden=true") return false;
  }
  return true;
}

std::expected<void, std::string> Autostart::enable() const {
  auto p = entry_path();
  if (!p) return std::unexpected(p.error());
  std::error_code ec;
  fs::create_directories(p->parent_path(), ec);
  if (ec) return std::unexpected(p->parent_path().string() + ": " + errno_text(ec.value()));
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=" << display_name_ << "\n"
       << "Exec=" << exec_value(exec_) << "\n"
       << "Terminal=false\n"
       << "X-GNOME-Autostart-enabled=true\n";
  const std::string data = text.str();
  // Written beside the target and renamed over it, so a reader never sees a
  // half-written entry.
  // A new private file under a name nobody can guess, never through a link:
  // the form "{name}.tmp-{pid}-{random}" of the program's other writers.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    unsigned char r[8];
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return std::unexpected("getrandom: " + errno_text(errno));
    // Eight bytes make 16 hex digits plus the final NUL; each snprintf overwrites the NUL left by
    // the one before.
    char hex[17];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", r[i]);
    tmp = *p;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + hex;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A name already taken is worth another draw; other errors end the attempt at once.
    if (fd < 0 && errno != EEXIST) return std::unexpected(tmp.string() + ": " + errno_text(errno));
  }
  if (fd < 0) return std::unexpected(tmp.string() + ": " + errno_text(EEXIST));
  // fchmod is not subject to the umask, so the entry ends up as 0644 whatever mask the process
  // runs with.
  if (::fchmod(fd, 0644) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(tmp.string() + ": " + errno_text(e));
  }
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(tmp.string() + ": " + errno_text(e));
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    off += static_cast<std::size_t>(n);
  }
  // close can report a write error that was held back, so the old entry is replaced only after it
  // succeeds.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(tmp.string() + ": " + errno_text(e));
  }
  // Both names are in the same folder, so this stays within one file system. It also replaces an
  // old entry that was switched off with Hidden=true.
  if (::rename(tmp.c_str(), p->c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(p->string() + ": " + errno_text(e));
  }
  return {};
}

std::expected<void, std::string> Autostart::disable() const {
  auto p = entry_path();
  if (!p) return std::unexpected(p.error());
  // A missing entry is already the wanted result, so disabling twice succeeds.
  if (::unlink(p->c_str()) != 0 && errno != ENOENT) return std::unexpected(p->string() + ": " + errno_text(errno));
  return {};
}

}  // namespace tovel::desktop
