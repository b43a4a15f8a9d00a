/*
 * Runs the session commands through the real command table on a throwaway data folder, and sends
 * notifications to a local HTTP server. The server session lives in the app state and also leaves
 * its address in settings.json, while the storage session stays in memory. The fixture has to set
 * TOVEL_DATA_DIR before it opens the app core, so that the settings land in the folder the tests
 * read.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http_server.h"
#include "session.h"
#include "sessions/sessions.h"
#include "startup.h"
#include "test_app.h"
#include "tovel/core/log.h"

using namespace tovel;
using namespace tovel::testing_support;
namespace fs = std::filesystem;

namespace {

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tovel-sess-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("TOVEL_DATA_DIR", dir_.c_str(), 1);
    app_ = std::make_unique<TestApp>(open_app_core());
    table_ = build_command_table();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Gives an empty text when the file doesn't exist, so a search in it finds nothing instead of
  // failing.
  std::string settings_text() {
    std::ifstream in(dir_ / "settings.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::unique_ptr<TestApp> app_;
  std::shared_ptr<CommandTable> table_;
};

}  // namespace

TEST_F(Sessions, ServerSessionIsNormalisedAndRecordedInTheSettings) {
  init_logging();
  ASSERT_TRUE(app_->call(*table_, "set_server_session", {{"serverUrl", "  http://srv:8787/ "}, {"token", " tok-abcdefgh "}})->ok);
  auto s = require_server_session(app_->app->state());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->server_url, "http://srv:8787");
  // The address is trimmed and loses its end slash, but the token is kept with its blanks.
  EXPECT_EQ(s->token, " tok-abcdefgh ");
  EXPECT_NE(settings_text().find("\"serverUrl\": \"http://srv:8787\""), std::string::npos);
  log_warn("t", "x tok-abcdefgh y");
  // The secret hidden in the log is the token as stored, blanks included, which is why the spaces
  // around it vanish too.
  EXPECT_EQ(log_ring_snapshot().back().message, "x[REDACTED]y");

  // Same URL again: the file is not rewritten.
  auto before = fs::last_write_time(dir_ / "settings.json");
  // Moving the time back an hour makes a rewrite visible even when the file clock is coarse.
  fs::last_write_time(dir_ / "settings.json", before - std::chrono::hours(1));
  app_->call(*table_, "set_server_session", {{"serverUrl", "http://srv:8787"}, {"token", "   "}});
  EXPECT_EQ(fs::last_write_time(dir_ / "settings.json"), before - std::chrono::hours(1));
  EXPECT_FALSE(require_server_session(app_->app->state())) << "a blank token clears the session";

  // Two empty texts clear the session and leave the settings alone.
  app_->call(*table_, "set_server_session", {{"serverUrl", ""}, {"token", ""}});
  EXPECT_NE(settings_text().find("http://srv:8787"), std::string::npos);
  EXPECT_EQ(app_->call(*table_, "set_server_session", {{"serverUrl", "x"}})->value,
            Json("command set_server_session missing required key token"));
}

TEST_F(Sessions, StorageSessionNeedsBothValues) {
  app_->call(*table_, "set_storage_session", {{"serverUrl", "http://files:9000/"}, {"token", "storage-token"}});
  EXPECT_EQ(app_->app->state().storage_session->value().server_url, "http://files:9000");
  app_->call(*table_, "set_storage_session", {{"serverUrl", ""}, {"token", "storage-token"}});
  EXPECT_FALSE(app_->app->state().storage_session->has_value());
  // A storage session is not recorded, so no settings file appears even after one was set.
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
}

// Blanks around the word are trimmed, and a missing, blank or non-text value means self. The words
// are compared by case, so @Team is taken for a recipient and gives targeted.
TEST(Notifications, ScopeWords) {
  const std::pair<Json, const char*> cases[] = {
      {Json::object(), "self"},          {Json{{"to", 5}}, "self"},         {Json{{"to", "  "}}, "self"},
      {Json{{"to", " @me "}}, "self"},   {Json{{"to", "@team"}}, "team"},   {Json{{"to", "@Team"}}, "targeted"},
      {Json{{"to", "user-7"}}, "targeted"},
  };
  for (const auto& [req, want] : cases) EXPECT_EQ(notification_scope(req), want) << req.dump();
}

TEST(Notifications, SentWithTheChipIdAndFailuresCarryStatusAndBody) {
  std::string seen_body, seen_auth;
  TestHttpServer server([&](const TestRequest& req) {
    seen_body = req.body();
    seen_auth = std::string(req["authorization"]);
    // The title picks the answer, so one server covers both the accepted and the refused send.
    if (Json::parse(req.body())["title"] == "deny") return TestHttpServer::reply(403, "not allowed here");
    return TestHttpServer::reply(204, "");
  });
  ServerSession s{server.url("/"), "bearer-token-1"};
  // The request brings its own pluginId, and the id passed as an argument must replace it, or a
  // chip could send under another's name.
  ASSERT_TRUE(send_notification(s, "chip.a", {{"to", "@me"}, {"title", "t"}, {"pluginId", "forged"}}));
  EXPECT_EQ(Json::parse(seen_body)["pluginId"], "chip.a");
  EXPECT_EQ(seen_auth, "Bearer bearer-token-1");
  auto denied = send_notification(s, "chip.a", {{"title", "deny"}});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "notify send failed (403 Forbidden): not allowed here");
  EXPECT_EQ(send_notification(s, "chip.a", Json::array()).error(), "notify request must be a JSON object");
}
