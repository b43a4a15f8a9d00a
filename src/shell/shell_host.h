#pragma once
// What the shell's commands and services need of the program around them.
// The desktop program registers these with App::manage; a headless program
// may leave them out, and the commands then say so or skip the step.
#include <expected>
#include <string>

namespace tovel {

// Windows and the process, as the desktop program runs them.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Restores, shows and focuses the main window. Any thread; never fails.
  virtual void focus_main_window() = 0;
  // Starts the program anew (the call that asks is never answered).
  virtual void restart() = 0;
};

// The operating system's launch-at-login registration.
class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

}  // namespace tovel
