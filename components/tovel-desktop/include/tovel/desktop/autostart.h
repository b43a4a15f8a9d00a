#pragma once
// Launch at login through an XDG autostart entry ("{name}.desktop" in
// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart). Needs no window
// system, so headless programs can switch it too.
#include <expected>
#include <filesystem>
#include <string>

namespace tovel::desktop {

class Autostart {
 public:
  // `entry_name` names the file ("Tovel" gives "Tovel.desktop"); `exec` is
  // the absolute path of the program to start; `display_name` its Name=.
  Autostart(std::string entry_name, std::filesystem::path exec, std::string display_name);

  // Where the entry lives; an error when neither XDG_CONFIG_HOME nor a home
  // folder is known.
  std::expected<std::filesystem::path, std::string> entry_path() const;
  // Whether the entry exists (and is not switched off with Hidden=true).
  std::expected<bool, std::string> is_enabled() const;
  std::expected<void, std::string> enable() const;
  std::expected<void, std::string> disable() const;

  // The Exec= value for a path: quoted and escaped as desktop entries
  // require, so that no character of the path is read as an argument
  // separator or a field code.
  static std::string exec_value(const std::filesystem::path& program);

 private:
  std::string entry_name_;
  std::filesystem::path exec_;
  std::string display_name_;
};

}  // namespace tovel::desktop
