// Where per-user application data lives on a freedesktop system.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "tovel/stores/store_io.h"

namespace tovel {

// A set HOME wins over the password database and is taken as it stands; an empty one counts as
// unset.
std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  struct passwd pw;
  struct passwd* out = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry, hence the test of out. pw_dir points
  // into buf, so the path copies it before returning.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr && out->pw_dir != nullptr &&
      *out->pw_dir != '\0') {
    return fs::path(out->pw_dir);
  }
  return std::nullopt;
}

// $XDG_DATA_HOME (when absolute), else ~/.local/share.
std::optional<fs::path> platform_app_data_home() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x == '/') return fs::path(x);
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

}  // namespace tovel
