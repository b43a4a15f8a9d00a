// The shell commands that change settings and modules, open a surface and
// restart, run through the command handler against real files in a
// temporary data directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop_bridge.h"
#include "shell/shell_services.h"
#include "startup.h"
#include "test_app.h"
#include "tovel/stores/store_io.h"

using namespace tovel;
using namespace tovel::testing_support;
namespace fs = std::filesystem;

namespace {

// Runs shell commands by name and checks each through its answer, the files it wrote and the
// events it sent. The fixture builds a command table and an app over a temporary data folder, and
// a test adds a fake host or instance cache to the app when it needs to see those calls. Failure
// tests make a store file impossible to replace, then check that the held state, the events and
// the applied effects are all untouched. The last test goes one layer further out and feeds raw
// JSON text to the handler that serves the page.
class FakeShellHost : public ShellHost {
 public:
  void focus_main_window() override { ++focused; }
  void restart() override { ++restarts; }
  int focused = 0;
  int restarts = 0;
};

// Unloads nothing and keeps the active set from each call, so a test can check both how often it
// was called and with what.
class FakeInstanceCache : public PluginInstanceCache {
 public:
  void unload_inactive(const std::set<std::string>& active) override { calls.push_back(active); }
  std::vector<std::set<std::string>> calls;
};

// Gives an empty string for a file that cannot be opened, so a search in the result fails instead
// of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A store path that cannot be replaced: a folder with something in it.
void block_store(const fs::path& p) {
  // A file cannot take the place of a folder, and unlike permission bits this holds for root as
  // well. Removing a path that does not exist is no error, so the store need not have been written
  // before.
  fs::remove(p);
  fs::create_directories(p / "keep");
}

}  // namespace

class DesktopCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-desktop-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Both variables must be set before open_app_core below, so that settings, modules and the
    // autostart entry all resolve inside the temporary folder.
    setenv("TOVEL_DATA_DIR", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    table_ = build_command_table();
    app_ = std::make_unique<TestApp>(open_app_core());
    // Only the shell's own services, so that a test can stand in for the
    // plug-in engine's instance cache.
    install_shell_services(*app_->app);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    unsetenv("XDG_CONFIG_HOME");
  }
  // Expects the table to answer the name. If it does not, the failure is recorded and an empty
  // Answer is returned, so the test goes on without reading a missing value.
  Answer call(const std::string& name, Json args = Json::object()) {
    auto a = app_->call(*table_, name, std::move(args));
    EXPECT_TRUE(a) << name;
    return a.value_or(Answer{});
  }
  // Copies the matching payloads out under the sink's lock. The list covers everything since the
  // app was built, so counts add up over the calls of one test.
  std::vector<Json> engine_events(const std::string& type) {
    std::lock_guard l(app_->sink->mu);
    std::vector<Json> out;
    for (const auto& [name, payload] : app_->sink->events) {
      if (name == "engine-event" && payload["type"] == type) out.push_back(payload);
    }
    return out;
  }
  fs::path entry() const { return dir_ / "config" / "autostart" / "Tovel.desktop"; }
  fs::path dir_;
  std::shared_ptr<CommandTable> table_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(DesktopCommands, UpdateSettingsSwitchesLaunchAtLogin) {
  auto on = call("update_settings", {{"settings", {{"launchAtLogin", true}, {"serverUrl", "http://other.example"}}}});
  // A failed call carries its error in value, which is why it is printed here.
  ASSERT_TRUE(on.ok) << on.value;
  // serverUrl is read but not applied.
  EXPECT_EQ(on.value.dump(), R"({"launchAtLogin":true})");
  ASSERT_TRUE(fs::exists(entry()));
  EXPECT_NE(read(entry()).find("Exec=\""), std::string::npos);
  EXPECT_NE(read(dir_ / "data" / "settings.json").find("\"launchAtLogin\": true"), std::string::npos);
  auto events = engine_events("settingsChanged");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["settings"], on.value);

  // A patch without launchAtLogin still writes, syncs and tells.
  auto same = call("update_settings", {{"settings", Json::object()}});
  // An empty patch keeps the held value: the answer is still true, the entry stays in place, and
  // the event count goes from one to two.
  EXPECT_EQ(same.value.dump(), R"({"launchAtLogin":true})");
  EXPECT_TRUE(fs::exists(entry()));
  EXPECT_EQ(engine_events("settingsChanged").size(), 2u);

  auto off = call("update_settings", {{"settings", {{"launchAtLogin", false}}}});
  EXPECT_EQ(off.value.dump(), R"({"launchAtLogin":false})");
  // Switching off removes the entry file itself; it is not kept and marked as hidden.
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(engine_events("settingsChanged").size(), 3u);
}

TEST_F(DesktopCommands, UpdateSettingsThatCannotBeStoredChangesNothing) {
  // The settings file is blocked before the first update, so the write is the step that fails. No
  // event and no autostart entry may remain after it, or the login entry would disagree with the
  // stored setting.
  block_store(dir_ / "data" / "settings.json");
  auto r = call("update_settings", {{"settings", {{"launchAtLogin", true}}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "io");
  // The key is left out altogether here, whereas a failed module write further down reports
  // retryable as true.
  EXPECT_FALSE(r.value.contains("retryable"));
  EXPECT_NE(r.value["message"].get<std::string>().find("settings.json"), std::string::npos) << r.value;
  EXPECT_TRUE(engine_events("settingsChanged").empty());
  EXPECT_FALSE(fs::exists(entry()));
  // The held value is still the stored one.
  EXPECT_EQ(call("get_settings").value.dump(), R"({"launchAtLogin":false})");
}

TEST_F(DesktopCommands, UpdateSettingsArgumentErrors) {
  struct Case {
    Json args;
    const char* text;
  } cases[] = {
      {Json::object(), "command update_settings missing required key settings"},
      {{{"settings", 5}}, "invalid args `settings` for command `update_settings`: invalid type: integer `5`, expected struct Settings"},
      {{{"settings", {{"launchAtLogin", "yes"}}}},
       "invalid args `settings` for command `update_settings`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = call("update_settings", c.args);
    EXPECT_FALSE(r.ok);
    // Argument errors are plain strings, not records with a code, so the whole text is compared.
    EXPECT_EQ(r.value, Json(c.text)) << c.args;
  }
}

TEST_F(DesktopCommands, SetActiveModulesStoresAppliesAndTells) {
  auto cache = std::make_shared<FakeInstanceCache>();
  // Must be in place before the call, because the command hands the new set to whatever cache the
  // app holds at that time.
  app_->app->manage<PluginInstanceCache>(cache);
  // Shows the two accepted shapes of a module side by side: an object with id and config, and a
  // two-element array holding the same in that order.
  Json set = {{"modules", Json::array({{{"id", "graph"}, {"config", nullptr}}, Json::array({"chip.notes", {{"a", 1}}})})},
              {"source", "local"}};
  auto r = call("set_active_modules", {{"set", set}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["active"], Json::array({"graph", "chip.notes"}));
  EXPECT_EQ(r.value["source"], "local");
  // No revision was given, so the key is absent and not null.
  EXPECT_FALSE(r.value.contains("catalogRevision"));
  EXPECT_GT(r.value["updatedAt"].get<std::uint64_t>(), 0u);
  auto events = engine_events("modulesChanged");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], r.value);

  // Stored: a fresh load reads the same set.
  auto stored = load_modules_file(dir_ / "data" / "modules.json");
  ASSERT_EQ(stored.value.modules.size(), 2u);
  // A null config is read as no config at all, while the second module's object comes back from
  // disk unchanged.
  EXPECT_FALSE(stored.value.modules[0].config.has_value());
  EXPECT_EQ(*stored.value.modules[1].config, Json({{"a", 1}}));

  // Applied: plug-in instances outside the set are unloaded.
  ASSERT_EQ(cache->calls.size(), 1u);
  EXPECT_EQ(cache->calls[0], (std::set<std::string>{"graph", "chip.notes"}));
  auto host = app_->app->get<ModuleHost>();
  // The set contains graph, so the knowledge key is recorded beside the vault scopes key.
  EXPECT_EQ(host->recorded, (std::set<std::string>{kKnowledgeWatchKey, kVaultScopesKey}));
}

// Follows the recorded keys over three calls: an empty set records only the vault scopes key,
// adding graph makes it two, and going back to an empty set still leaves two.
TEST_F(DesktopCommands, ModuleKeysAreRecordedOnceAndKnowledgeOnlyWithGraph) {
  auto host = app_->app->get<ModuleHost>();
  ASSERT_TRUE(call("set_active_modules", {{"set", {{"modules", Json::array()}, {"source", "server"}, {"catalogRevision", 7}}}}).ok);
  EXPECT_EQ(host->recorded, (std::set<std::string>{kVaultScopesKey}));
  ASSERT_TRUE(call("set_active_modules", {{"set", {{"modules", Json::array({{{"id", "graph"}}})}, {"source", "server"}}}}).ok);
  EXPECT_EQ(host->recorded, (std::set<std::string>{kKnowledgeWatchKey, kVaultScopesKey}));
  ASSERT_TRUE(call("set_active_modules", {{"set", {{"modules", Json::array()}, {"source", "server"}}}}).ok);
  EXPECT_EQ(host->recorded.size(), 2u);  // switching off stops and forgets nothing
}

TEST_F(DesktopCommands, SetActiveModulesThatCannotBeStoredKeepsTheOldSet) {
  auto cache = std::make_shared<FakeInstanceCache>();
  app_->app->manage<PluginInstanceCache>(cache);
  // Taken before the store is blocked, to compare with the state after the failed call.
  auto before = call("get_modules_state").value;
  block_store(dir_ / "data" / "modules.json");
  auto r = call("set_active_modules", {{"set", {{"modules", Json::array({{{"id", "graph"}}})}, {"source", "local"}}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "io");
  EXPECT_EQ(r.value["retryable"], true);
  // Only the start of the message is compared, since the path after it contains the random name of
  // the temporary folder.
  EXPECT_TRUE(r.value["message"].get<std::string>().starts_with("failed to persist module set: io error at ")) << r.value;
  EXPECT_TRUE(engine_events("modulesChanged").empty());
  EXPECT_TRUE(cache->calls.empty());  // nothing applied
  // The store is written before anything is applied, so a failed write leaves no module key
  // recorded.
  EXPECT_TRUE(app_->app->get<ModuleHost>()->recorded.empty());
  EXPECT_EQ(call("get_modules_state").value, before);
}

// Each rejected set breaks one rule of the format. In array form a module needs exactly two
// elements, so both an empty array and one of three are refused with their length in the text.
TEST_F(DesktopCommands, ModuleSetReading) {
  struct Case {
    Json set;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{{"modules", Json::array({{{"id", "graph"}, {"config", nullptr}}})}, {"source", "local"}}, nullptr},
      {{{"modules", Json::array({{{"id", "graph"}}})}}, "missing field `source`"},
      {{{"source", "local"}}, "missing field `modules`"},
      {{{"modules", Json::array({Json::array()})}, {"source", "local"}},
       "invalid length 0, expected struct ActiveModule with 2 elements"},
      {{{"modules", Json::array({Json::array({"a", 1, 2})})}, {"source", "local"}},
       "invalid length 3, expected struct ActiveModule with 2 elements"},
      {{{"modules", Json::array({{{"config", 1}}})}, {"source", "local"}}, "missing field `id`"},
      {{{"modules", "graph"}, {"source", "local"}}, "invalid type: string \"graph\", expected a sequence"},
      {{{"modules", Json::array()}, {"source", "local"}, {"catalogRevision", -1}},
       "field `catalogRevision`: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = call("set_active_modules", {{"set", c.set}});
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok) << c.set << " " << r.value;
    } else {
      EXPECT_FALSE(r.ok);
      // The command adds the same opening to every reading error, so the table holds just the part
      // that differs.
      EXPECT_EQ(r.value, Json(std::string("invalid args `set` for command `set_active_modules`: ") + c.error)) << c.set;
    }
  }
}

TEST_F(DesktopCommands, HubOpenSurfaceFocusesAndTells) {
  auto host = std::make_shared<FakeShellHost>();
  app_->app->manage<ShellHost>(host);
  // The surface name is not checked against a list: an unknown one still focuses the window and is
  // passed on in the event as it stands.
  auto r = call("hub_open_surface", {{"surface", "no-such-surface"}});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(host->focused, 1);
  auto events = engine_events("openSurface");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["surface"], "no-such-surface");

  auto bad = call("hub_open_surface", {{"surface", 5}});
  EXPECT_EQ(bad.value, Json("invalid args `surface` for command `hub_open_surface`: invalid type: integer `5`, expected a string"));
  // The count is still one, so the argument is read before the window is focused.
  EXPECT_EQ(host->focused, 1);
}

// The host is looked up on each call. The first call finds none and fails, and the second, on the
// same table and app, reaches the host added in between.
TEST_F(DesktopCommands, NetRestartNeedsTheDesktopProgram) {
  auto r = call("net_restart");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "invalidState");
  auto host = std::make_shared<FakeShellHost>();
  app_->app->manage<ShellHost>(host);
  (void)app_->call(*table_, "net_restart");
  EXPECT_EQ(host->restarts, 1);
}

namespace {

// Keeps every answer in order with a flag that is true for resolve and false for reject, so a
// request answered twice would show up as two entries.
class CapturingReply : public desktop::IpcReply {
 public:
  void resolve(std::string t) override { answers.push_back({true, std::move(t)}); }
  void reject(std::string t) override { answers.push_back({false, std::move(t)}); }
  std::vector<std::pair<bool, std::string>> answers;
};

}  // namespace

// Uses raw text because a parsed Json object holds each key once, so the repeated id could not be
// passed through call(). The strict reader must refuse it instead of quietly picking one of the
// two values.
TEST_F(DesktopCommands, BridgeReadsPayloadsStrictly) {
  auto invoke = make_invoke_handler(table_, *app_->app);
  auto reply = std::make_shared<CapturingReply>();
  desktop::IpcRequest req;
  req.command = "set_active_modules";
  req.window = "main";
  req.json = R"({"set":{"modules":[{"id":"a","id":"b"}],"source":"local"}})";
  // True means the handler took the request, not that the command succeeded; the rejection arrives
  // through the reply.
  EXPECT_TRUE(invoke(req, reply));
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_FALSE(reply->answers[0].first);
  EXPECT_NE(reply->answers[0].second.find("duplicate field `id`"), std::string::npos) << reply->answers[0].second;
  EXPECT_TRUE(engine_events("modulesChanged").empty());

  // A name the table does not hold is left to the framework.
  desktop::IpcRequest unknown;
  // Differs from the known get_settings only in its capital letter, so names are matched with
  // case.
  unknown.command = "Get_settings";
  EXPECT_FALSE(invoke(unknown, std::make_shared<CapturingReply>()));
}
