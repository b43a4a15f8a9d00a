// The settings surface in the real program's webview: its Launch at login
// switch goes through the real update_settings and the XDG autostart entry
// comes and goes with it.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "program_page.h"

using namespace tovel;
namespace fs = std::filesystem;

namespace {

// Mounts the surface at "launch", flips the switch on and off and asks the
// test command after each flip whether the entry is there.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>settings</title></head><body><div id="root"></div>
<script type="module">
const T = window.__TOVEL__;
const report = (results) => T.invoke("test_report", { results });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(f, what) {
  const t0 = Date.now();
  while (!f()) {
    if (Date.now() - t0 > 20000) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}
try {
  const s = await import("/testing/shell.js");
  await s.mountSettings(document.getElementById("root"), "launch");
  const input = () => document.querySelector('[data-setting-id="launch"] input[role="switch"]');
  await until(() => input() && s.stores.getState("settings").status === "live", "the settings");
  const out = { before: await T.invoke("test_autostart", {}) };
  input().click();
  await until(() => s.stores.getState("settings").data.launchAtLogin === true && input().checked, "launch at login on");
  out.on = await T.invoke("test_autostart", {});
  input().click();
  await until(() => s.stores.getState("settings").data.launchAtLogin === false && !input().checked, "launch at login off");
  out.off = await T.invoke("test_autostart", {});
  out.stored = await T.invoke("get_settings", {});
  await report(out);
} catch (e) {
  await report({ crashed: String(e && e.stack ? e.stack : e) });
}
</script></body></html>)HTML";

}  // namespace

// Follows one setting through its whole path: the page clicks the switch, the program stores the
// value and writes or removes the file, and test_autostart reads the disk after each step. The
// page collects the answers and they are judged here, after the run has ended.
TEST(SettingsWindow, LaunchAtLoginAddsAndRemovesTheAutostartEntry) {
  char tmpl[] = "/tmp/tovel-settings-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // Both variables are set before the program opens, so that it works in the temporary directory
  // and leaves the user's own autostart folder alone.
  setenv("TOVEL_DATA_DIR", (dir / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  const fs::path entry = dir / "config" / "autostart" / "Tovel.desktop";

  auto program = tovel::testing::ProgramPage::open("settings_window_test",
                                                  {.app_id = "com.tovel.test.settings", .shell_host = true});
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  p.serve("/settings-test.html", kPage);
  // One reply answers two questions: null means there is no entry, and a string is its text. The
  // path is captured by value, so the handler does not depend on this function's variable.
  p.table->add("test_autostart", CommandKind::Sync, [entry](Call&) -> Reply {
    std::error_code ec;
    // With the error code given, exists() does not throw; a failed lookup counts as no entry.
    if (!fs::exists(entry, ec)) return Json(nullptr);
    std::ifstream in(entry);
    std::stringstream ss;
    ss << in.rdbuf();
    return Json(ss.str());
  });
  int code = p.run("/settings-test.html", "settings", 90);
  const Json& results = p.results;
  // A page that stays silent fails here. One that threw still reports, with its stack under
  // "crashed", and fails at the next check.
  ASSERT_EQ(code, 0) << "the page did not report in time";
  ASSERT_FALSE(results.contains("crashed")) << results;

  // The entry must be missing at first, otherwise finding it after the click would prove nothing.
  EXPECT_TRUE(results["before"].is_null()) << results;
  // This has to stop the test, because reading a null as a string below would throw.
  ASSERT_TRUE(results["on"].is_string()) << results;
  const std::string text = results["on"].get<std::string>();
  EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos) << text;
  // The newline in front ties the match to the start of a line, so "TryExec=" does not count.
  EXPECT_NE(text.find("\nExec="), std::string::npos) << text;
  EXPECT_TRUE(results["off"].is_null()) << results;
  // Looks at the disk once more from the test itself, without going through the page's report.
  EXPECT_FALSE(fs::exists(entry));
  // The stored setting must agree with the file: removing the entry while keeping the value true
  // would fail here.
  EXPECT_EQ(results["stored"]["launchAtLogin"], false) << results;
  // Later tests in this process must not inherit a path to a directory that is about to be
  // removed.
  unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(dir);
}
