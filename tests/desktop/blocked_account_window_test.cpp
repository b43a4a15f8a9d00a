// A blocked person in the real program's window: the shell, signed in
// against a loopback cloud whose account state says "blocked", shows the
// blocked screen and keeps it; the sign-out wipe that runs meanwhile must
// not reload the window away from it.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "cloud/sign_in.h"
#include "fake_cloud.h"
#include "program_page.h"
#include "shell_page.h"

using namespace tovel;
namespace fs = std::filesystem;

namespace {

// Watches the real shell from inside its own page: waits for the blocked
// screen, then checks for 10 s that it stays on screen.
constexpr const char* kWatcher = R"HTML(<script type="module">
const T = window.__TOVEL__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const shown = () => [...document.querySelectorAll('[role="alertdialog"]')]
  .some((d) => (d.textContent || "").includes("Your account has been blocked"));
try {
  await T.invoke("test_loaded", {});
  const t0 = Date.now();
  while (!shown()) {
    if (Date.now() - t0 > 60000) throw new Error("no blocked screen; the page shows: " + document.body.innerText.slice(0, 300));
    await sleep(100);
  }
  const held = Date.now();
  let goneAfter = null;
  while (Date.now() - held < 10000) {
    if (!shown()) { goneAfter = Date.now() - held; break; }
    await sleep(200);
  }
  const ok = [...document.querySelectorAll('[role="alertdialog"] button')].some((b) => b.textContent.trim() === "OK");
  await T.invoke("test_report", { results: { goneAfter, ok } });
} catch (e) {
  await T.invoke("test_report", { results: { crashed: String(e && e.stack ? e.stack : e) } });
}
</script>)HTML";

}  // namespace

TEST(BlockedAccountWindow, TheBlockedScreenStaysThroughTheSignOutWipe) {
  char tmpl[] = "/tmp/tovel-blocked-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", (dir / "data").c_str(), 1);

  testing_support::FakeCloud cloud;
  cloud.add_member_company(true, "help@tovel.test");

  auto program = tovel::testing::ProgramPage::open("blocked_account_window_test",
                                                  {.app_id = "com.tovel.test.blocked", .shell_host = true});
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  p.state->core->settings.value.cloudUrl = cloud.url();
  p.state->core->settings.value.cloudPublishableKey = testing_support::FakeCloud::kKey;
  auto signed_in = verify_sign_in_code(*p.app, cloud.email, testing_support::FakeCloud::kSignInCode);
  ASSERT_TRUE(signed_in) << signed_in.error().message;

  // The shell's own page, with the watcher beside it.
  auto page = tovel::testing::shell_page_with(kWatcher);
  ASSERT_TRUE(page);
  p.serve("/blocked-test.html", std::move(*page));

  std::atomic<int> loads = 0;
  p.table->add("test_loaded", CommandKind::Sync, [&loads](Call&) -> Reply {
    ++loads;
    return Json(nullptr);
  });
  int code = p.run("/blocked-test.html", "blocked", 120);
  Json results = p.results;
  ASSERT_EQ(code, 0) << "the page did not report in time";
  ASSERT_FALSE(results.contains("crashed")) << results;
  EXPECT_TRUE(results["goneAfter"].is_null()) << "the blocked screen went away: " << results;
  EXPECT_EQ(results["ok"], true) << results;
  // One load: nothing reloaded the window while the screen was up.
  EXPECT_EQ(loads.load(), 1);
  // The shell signed the blocked person out.
  EXPECT_FALSE(cloud.requests_to("POST", "/auth/v1/logout").empty());
  unsetenv("TOVEL_DATA_DIR");
  fs::remove_all(dir);
}
