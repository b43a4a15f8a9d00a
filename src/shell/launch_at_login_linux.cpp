// Launch at login through the XDG autostart entry "Tovel.desktop", which
// starts the `tovel` program that sits beside the running one.
#include <filesystem>
#include <memory>

#include "shell_services.h"
#include "tovel/desktop/autostart.h"

namespace tovel {

namespace {

namespace fs = std::filesystem;

fs::path desktop_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "tovel";
  if (self.filename() == "tovel") return self;
  return self.parent_path() / "tovel";
}

class XdgLaunchAtLogin : public LaunchAtLogin {
 public:
  XdgLaunchAtLogin() : autostart_("Tovel", desktop_program(), "Tovel") {}
  std::expected<bool, std::string> is_enabled() override { return autostart_.is_enabled(); }
  std::expected<void, std::string> enable() override { return autostart_.enable(); }
  std::expected<void, std::string> disable() override { return autostart_.disable(); }

 private:
  desktop::Autostart autostart_;
};

}  // namespace

std::shared_ptr<LaunchAtLogin> make_launch_at_login() { return std::make_shared<XdgLaunchAtLogin>(); }

}  // namespace tovel
