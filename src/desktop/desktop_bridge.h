#pragma once
// The application side of the desktop framework: events, the main-thread
// queue and the shell host for App, and the invoke handler that turns page
// calls into Invocations for the command handler.
#include <memory>
#include <set>
#include <string>

#include "app.h"
#include "handler.h"
#include "shell/shell_host.h"
#include "tovel/desktop/application.h"

namespace tovel {

class DesktopEventSink : public EventSink {
 public:
  explicit DesktopEventSink(desktop::Application& app) : app_(app) {}
  void emit(const std::string& event, const Json& payload) override;
  void channel_send(std::uint32_t channel_id, const Json& message) override;
  void emit_to(const std::string& webview, const std::string& event, const Json& payload) override;

 private:
  desktop::Application& app_;
};

class DesktopMainThread : public MainThread {
 public:
  explicit DesktopMainThread(desktop::Application& app) : app_(app) {}
  void post(std::function<void()> job) override { app_.post(std::move(job)); }

 private:
  desktop::Application& app_;
};

class DesktopShellHost : public ShellHost {
 public:
  explicit DesktopShellHost(desktop::Application& app) : app_(app) {}
  void focus_main_window() override;
  void restart() override { app_.restart(); }

 private:
  desktop::Application& app_;
};

// The events only the program sends (the engine's, progress, routes and
// the overlay's orders, menu commands, drops): no page may send them, so a
// chip window cannot pose as the engine in the main window.
std::set<std::string> app_native_events();

// Page calls go to the command table; names it does not hold are left to
// the framework ("Command {} not found").
desktop::InvokeHandler make_invoke_handler(std::shared_ptr<CommandTable> table, App& app);

}  // namespace tovel
