#pragma once
// The real program around a test page: the desktop application with the
// app's permissions, the app's state and services, the real command table
// and the page's "test_report" (see test_page.h). A test adds what it needs
// (schemes, commands, state) between `open` and `run`.
#include <expected>
#include <memory>
#include <string>

#include "app.h"
#include "app_context.h"
#include "command.h"
#include "desktop_bridge.h"
#include "handler.h"
#include "startup.h"
#include "test_page.h"
#include "test_window.h"
#include "tovel/desktop/application.h"

namespace tovel::testing {

struct ProgramOptions {
  std::string app_id = "com.tovel.test";
  unsigned async_threads = 2;
  unsigned blocking_threads = 2;
  // The desktop's shell host (windows by label, downloads, opening paths),
  // as the program installs it.
  bool shell_host = false;
  // "test_report" ends the run; without it the test adds its own.
  bool page_report = true;
};

class ProgramPage {
 public:
  // Declared first, so it outlives the app and the table its handler uses.
  std::unique_ptr<desktop::Application> desktop;
  std::shared_ptr<AppState> state;
  std::unique_ptr<App> app;
  std::shared_ptr<CommandTable> table;
  // What the page handed to "test_report".
  Json results;

  static std::expected<std::unique_ptr<ProgramPage>, std::string> open(std::string program, ProgramOptions o = {}) {
    auto created = make_test_application(std::move(program), o.app_id);
    if (!created) return std::unexpected(created.error());
    auto p = std::unique_ptr<ProgramPage>(new ProgramPage());
    p->desktop = std::move(*created);
    desktop::Application& d = *p->desktop;
    d.set_permissions(app_permissions());
    d.set_native_events(app_native_events());
    p->state = std::make_shared<AppState>();
    p->state->core = open_app_core();
    p->app = std::make_unique<App>(p->state, std::make_shared<DesktopEventSink>(d), std::make_shared<DesktopMainThread>(d),
                                   std::make_shared<Runtime>(o.async_threads, o.blocking_threads));
    if (o.shell_host) p->app->manage<ShellHost>(std::make_shared<DesktopShellHost>(d));
    install_app_services(*p->app);
    p->table = build_command_table();
    if (o.page_report) add_page_report(*p->table, d, p->results);
    return p;
  }

  // Serves `page` at `path` beside the embedded interface.
  void serve(std::string path, std::string page) { serve_test_page(*desktop, std::move(path), std::move(page)); }

  static desktop::WindowSpec window(std::string label, const std::string& path, std::string title) {
    desktop::WindowSpec spec;
    spec.label = std::move(label);
    spec.title = std::move(title);
    spec.url = std::string(kAppScheme) + "://localhost" + path;
    return spec;
  }

  // Hands the page's calls to the command table; call once, after adding
  // the test's own commands.
  void connect() { desktop->set_invoke_handler(make_invoke_handler(table, *app)); }

  // Connects, opens the window "main" on `path` and runs until the page
  // reports or `limit_seconds` pass (code 3). Answers the exit code.
  int run(const std::string& path, std::string title, unsigned limit_seconds) {
    connect();
    return run_test_window(*desktop, window("main", path, std::move(title)), limit_seconds);
  }

 private:
  ProgramPage() = default;
};

}  // namespace tovel::testing
