/*
 * Derives a string identifying this Linux machine, and the current user's name. A valid machine id
 * file gives a "linux:" identity; without one, host name, user name and an id kept in the data
 * folder are joined into a "fallback:" identity.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tovel/core/ids.h"
#include "tovel/core/text.h"
#include "tovel/stores/identity.h"
#include "tovel/stores/store_io.h"

namespace tovel {

namespace {

std::string read_machine_id_file(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  std::string_view t = trim_unicode_ws(line);
  // A machine id is 32 hexadecimal digits; anything else is not trusted.
  if (t.size() != 32) return {};
  for (char c : t) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
  }
  return std::string(t);
}

std::string host_name() {
  char buf[256] = {0};
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that
  // gethostname cuts short.
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return buf;
  return "unknown-host";
}

std::string install_id() {
  fs::path p = data_dir() / "install-id";
  if (auto text = read_store_text(p)) {
    std::string_view t = trim_unicode_ws(*text);
    // Text of any other length counts as no id, and a new one is written over it.
    if (t.size() == 36) return std::string(t);
  }
  std::string id = new_uuid();
  (void)write_atomic(p, id);
  return id;
}

}  // namespace

std::string machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = read_machine_id_file(path);
    if (!id.empty()) return "linux:" + id;
  }
  return "fallback:" + host_name() + ":" + user_name() + ":" + install_id();
}

std::string user_name() {
  for (const char* var : {"USERNAME", "USER"}) {
    if (const char* v = std::getenv(var); v != nullptr && is_valid_utf8(v)) return v;
  }
  return "unknown";
}

}  // namespace tovel
