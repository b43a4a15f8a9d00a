// The opener on a freedesktop system: xdg-open, and the file manager's
// ShowItems over the session bus.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cstring>
#include <thread>

#include "opener.h"

extern char** environ;

namespace tovel {

namespace {

// Starts the program through the PATH search without a shell, so the argument arrives as one word
// whatever characters it holds. Success means only that the process was started; a later non-zero
// exit is not reported to the caller.
std::expected<void, std::string> spawn_detached(const std::string& program, const std::string& arg) {
  const char* argv[] = {program.c_str(), arg.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors 0 to 2 are opened on /dev/null in the child, so it neither reads the application's
  // input nor writes into its output.
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(program + ": " + std::strerror(rc));
  // Reaped in the background; its outcome is the desktop's business.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

class SystemOpener final : public Opener {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override { return spawn_detached("xdg-open", uri); }

  std::expected<void, std::string> show_item(const std::string& file_uri) override {
    if (show_in_file_manager(file_uri)) return {};
    // No file manager answers on the bus: open the containing folder instead.
    auto slash = file_uri.rfind('/');
    std::string parent = slash != std::string::npos && slash > 7 ? file_uri.substr(0, slash) : "file:///";
    return open_uri(parent);
  }

 private:
  static bool show_in_file_manager(const std::string& uri) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      if (err) g_error_free(err);
      return false;
    }
    // The "^as" format reads a null-terminated array, hence the closing nullptr. With
    // NO_AUTO_START the bus launches no service for this call, so it fails and show_item takes its
    // fallback; a silent service is given up after 5000 ms.
    const gchar* items[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
        &err);
    g_object_unref(bus);
    if (!reply) {
      if (err) g_error_free(err);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }
};

}  // namespace

std::shared_ptr<Opener> make_system_opener() { return std::make_shared<SystemOpener>(); }

}  // namespace tovel
