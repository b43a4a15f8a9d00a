// The server update view in the program's real webview, against the real
// command table on a fresh data folder: with no key and no deploy targets
// stored, it offers "Create Tovel's key" and opens the target editor with
// the defaults (the built-in team-server address and its host).
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "program_page.h"

using namespace tovel;
namespace fs = std::filesystem;

namespace {

// The script mounts the section, then checks once per animation frame until the "Add a server"
// form exists, because mounting may finish before the form is drawn. A field whose label is
// missing is reported as null, which keeps it apart from a field that is there but empty, such as
// the SSH user. Whatever is thrown on the way is reported as "crashed", so a broken page shows its
// stack instead of just running out of time.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>server update</title></head><body>
<div id="root"></div>
<script type="module">
const report = (results) => window.__TOVEL__.invoke("test_report", { results });
try {
  const s = await import("/testing/shell.js");
  const root = document.getElementById("root");
  await s.mountSystemSection(root, "serverupdate");
  const found = () => root.querySelector('form[aria-label="Add a server"]');
  await new Promise((resolve) => {
    const check = () => (found() ? resolve() : requestAnimationFrame(check));
    check();
  });
  const form = found();
  const value = (label) => {
    const l = [...form.querySelectorAll("label")].find((x) => x.textContent === label);
    const input = l && (l.htmlFor ? document.getElementById(l.htmlFor) : l.querySelector("input"));
    return input ? input.value : null;
  };
  await report({
    desktop: s.hasEngine(),
    keyButton: [...root.querySelectorAll("button")].some((b) => b.textContent === "Create Tovel's key" && !b.disabled),
    needsDesktop: root.textContent.includes("Server Update needs the desktop app."),
    editor: {
      name: value("Name"),
      serverUrl: value("Server address"),
      sshHost: value("SSH host"),
      sshPort: value("SSH port"),
      sshUser: value("SSH user"),
      projectDir: value("Project folder on the host"),
    },
  });
} catch (e) {
  await report({ crashed: String(e && e.stack ? e.stack : e) });
}
</script></body></html>)HTML";

}  // namespace

TEST(DeployViewWindow, FreshDataFolderOffersTheKeyAndTheEditorDefaults) {
  char tmpl[] = "/tmp/tovel-deploy-view-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a string literal.
  fs::path dir = mkdtemp(tmpl);
  // This has to come before the program opens, so that it starts on the empty folder and not on
  // the user's own data.
  setenv("TOVEL_DATA_DIR", dir.c_str(), 1);

  auto program = tovel::testing::ProgramPage::open("deploy_view_window_test", {.app_id = "com.tovel.test.deployview"});
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  p.serve("/server-update.html", kPage);
  int code = p.run("/server-update.html", "server update", 60);
  const Json& results = p.results;

  // These two checks must stop the test: a crashed page reports nothing but its stack, and the
  // lookups below need their keys to exist.
  ASSERT_EQ(code, 0) << "the page did not report in time";
  ASSERT_FALSE(results.contains("crashed")) << results.dump(2);
  EXPECT_EQ(results["desktop"], true);
  EXPECT_EQ(results["needsDesktop"], false);
  EXPECT_EQ(results["keyButton"], true) << results.dump(2);
  // Comparing the whole object catches a renamed label too, since its value would be null. The SSH
  // host is the server address without its scheme and port.
  EXPECT_EQ(results["editor"], (Json{{"name", "Team server"},
                                     {"serverUrl", "http://tovel-server.studio.example:8787"},
                                     {"sshHost", "tovel-server.studio.example"},
                                     {"sshPort", "22"},
                                     {"sshUser", ""},
                                     {"projectDir", "/volume1/docker/tovel-server"}}))
      << results.dump(2);

  unsetenv("TOVEL_DATA_DIR");
  std::error_code ec;
  // The overload with an error code doesn't throw, so leftovers that can't be deleted don't fail
  // the test.
  fs::remove_all(dir, ec);
}
