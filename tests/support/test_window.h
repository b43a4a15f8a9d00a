#pragma once
// A real desktop application with one window, for tests that drive a page:
// the run ends when the test calls exit (for instance from the page's
// "test_report", see test_page.h) or after a time limit, with code 3.
#include <glib.h>
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

#include "tovel/desktop/application.h"

namespace tovel::testing {

// The application as a test program named `program` starts it.
inline std::expected<std::unique_ptr<desktop::Application>, std::string> make_test_application(
    std::string program, std::string app_id = "com.tovel.test") {
  // GTK may keep pointers into the arguments, so they live as long as the
  // test program.
  static std::string name;
  static char* args[2];
  name = std::move(program);
  args[0] = name.data();
  args[1] = nullptr;
  int argc = 1;
  char** argv = args;
  return desktop::Application::create({std::move(app_id), "Tovel", "0.0.0"}, argc, argv);
}

// Opens `spec` once the application is ready and runs until it exits, or
// until `limit_seconds` pass (exit code 3). Answers the exit code.
inline int run_test_window(desktop::Application& d, const desktop::WindowSpec& spec, unsigned limit_seconds) {
  g_timeout_add_seconds(limit_seconds, +[](gpointer p) -> gboolean {
    static_cast<desktop::Application*>(p)->exit(3);
    return G_SOURCE_REMOVE;
  }, &d);
  return d.run([&d, spec] { ASSERT_TRUE(d.create_window(spec)); }, nullptr);
}

}  // namespace tovel::testing
