// A slow team server behind a chip's commands, in the real program's window:
// while the server holds a notification back, the window still answers its
// other commands, and the notification's own answer comes when the server
// answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "http_server.h"
#include "plugins/plugins_app.h"
#include "program_page.h"
#include "sessions/sessions.h"

using namespace tovel;
namespace fs = std::filesystem;
using testing_support::TestHttpServer;
using testing_support::TestRequest;

namespace {

// Sends a notification without waiting for it, then asks the window for
// something else; reports the order in which the answers came back.
constexpr const char* kPage = R"HTML(<!doctype html><script type="module">
const T = window.__TOVEL__;
const order = [];
try {
  const sent = T.invoke("caps_notify_send", { pluginId: "notes", req: { to: "@me", title: "t" } })
    .then(() => order.push("notify"), (e) => order.push("notify failed: " + JSON.stringify(e)));
  await T.invoke("test_ping", {});
  order.push("ping");
  await sent;
  await T.invoke("test_report", { results: { order } });
} catch (e) {
  await T.invoke("test_report", { results: { crashed: String(e && e.stack ? e.stack : e) } });
}
</script>)HTML";

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

TEST(TeamServerWindow, ASlowNotificationLeavesTheWindowAnswering) {
  char tmpl[] = "/tmp/tovel-slow-team-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", dir.c_str(), 1);
  Json manifest = {{"schemaVersion", 1},          {"id", "notes"},
                   {"version", "1.0.0"},          {"engineApiRange", "0.25.0"},
                   {"entry", {{"ui", "ui.js"}}}, {"capabilities", {{"notify", {{"scopes", {"self"}}}}}}};
  write(dir / "plugins/notes/1.0.0/manifest.json", manifest.dump());
  write(dir / "plugins/notes/1.0.0/ui.js", "export {};\n");
  write(dir / "plugins/notes/current", R"({"version":"1.0.0"})");

  // The server answers after 10 s, or as soon as the window has answered the
  // page's second command.
  std::mutex mu;
  std::condition_variable cv;
  bool pinged = false;
  TestHttpServer server([&](const TestRequest& r) {
    if (r.target() != "/v1/notifications") return TestHttpServer::reply(404, "");
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return pinged; });
    return TestHttpServer::reply(201, "");
  });

  auto program = tovel::testing::ProgramPage::open("team_server_window_test");
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  plugin_registry(*p.app)->reload();
  p.table->add("test_ping", CommandKind::Sync, [&](Call&) -> Reply {
    {
      std::lock_guard l(mu);
      pinged = true;
    }
    cv.notify_all();
    return Json(nullptr);
  });
  set_server_session(*p.app, server.url(""), "team-token");
  p.serve("/slow-team.html", kPage);
  int code = p.run("/slow-team.html", "slow team", 90);
  const Json& results = p.results;
  ASSERT_EQ(code, 0) << "the page did not report in time";
  ASSERT_FALSE(results.contains("crashed")) << results;
  EXPECT_EQ(results["order"], Json::array({"ping", "notify"})) << "the window waited on the team server";
  EXPECT_EQ(server.requests(), 1);
  unsetenv("TOVEL_DATA_DIR");
  fs::remove_all(dir);
}
