// How a chip package comes down from the team server: as long as bytes keep
// coming, however long the whole package takes; a transfer that stops ends
// the install; a refusal is its status, whatever the length of its page.
#include "chip_fixture.h"
#include "chips/chips.h"
#include "tovel/plugins/digest.h"

using namespace chip_tests;
namespace chips = tovel::chips;
using tovel::testing_support::TestHttpServer;
using tovel::testing_support::TestRequest;

namespace {

class PackageDownload : public ChipApp {
 protected:
  chips::InstallRequest from_server(const std::string& url, const std::string& version, const std::string& sha) {
    chips::InstallRequest r;
    r.id = "notes";
    r.version = version;
    r.sha256 = sha;
    r.server_url = url;
    r.token = "team-token-1234";
    return r;
  }
  Json install(const chips::InstallRequest& r) {
    auto t = chips::start_plugin_install(*app_->app, r, settings);
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return t ? wait_final(t->id) : Json(nullptr);
  }
  chips::InstallSettings settings = chips::default_install_settings();
};

TEST_F(PackageDownload, ATeamServerPackageMayTakeLongButNotStall) {
  const std::string pkg = web_package("notes", "1.4.0");
  TestHttpServer server([&](const TestRequest& r) {
    if (r.target().ends_with("/missing")) {
      return TestHttpServer::reply(404, "<html>" + std::string(4096, ' ') + "no such chip</html>", "text/html");
    }
    auto res = TestHttpServer::reply(200, pkg, "application/octet-stream");
    // 1.4.0 comes in ten pieces 300 ms apart, three seconds in all: longer
    // than the stall limit, but never a second without bytes. 1.5.0 sends
    // its head and then nothing.
    res.set(TestHttpServer::kTrickleHeader, r.target().ends_with("/1.4.0") ? "10/300" : "1/60000");
    return res;
  });
  settings.stall_timeout_secs = 1;
  const std::string sha = tovel::sha256_hex(pkg);

  EXPECT_EQ(install(from_server(server.url(""), "1.4.0", sha))["state"], "done");
  EXPECT_EQ(status_of("notes")["status"], "ok");

  Json stalled = install(from_server(server.url(""), "1.5.0", sha));
  EXPECT_EQ(stalled["state"], "failed");
  EXPECT_TRUE(stalled["error"].get<std::string>().starts_with("downloading " + server.url("") +
                                                              "/v1/plugins/notes/download/1.5.0: "))
      << stalled;

  // A refusal whose page is longer than the package cap is its status.
  settings.max_package_bytes = 100;
  Json refused = install(from_server(server.url(""), "missing", sha));
  const std::string missing = server.url("") + "/v1/plugins/notes/download/missing";
  EXPECT_EQ(refused["error"], "downloading " + missing + ": HTTP status 404 Not Found for url (" + missing + ")")
      << refused;
}

}  // namespace
