/*
 * Runs the shell's commands in process against a data directory of their own. The fixture points
 * TOVEL_DATA_DIR at a fresh temporary folder, and each test then builds a command table, opens a
 * core and sends commands through a TestApp, which waits for each answer. The folder is both input
 * and output: settings.json is written there before the core opens, and device-profile.json is
 * looked for there after a command. A change to the files or the environment therefore has to come
 * before open_app_core.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "startup.h"
#include "test_app.h"
#include "tovel/stores/store_io.h"

using namespace tovel;
using namespace tovel::testing_support;

class ShellCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-shell-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The last argument makes setenv replace the value left by the test before, since TearDown
    // removes the folder but leaves the variable set.
    setenv("TOVEL_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ShellCommands, HostConfigAndSnapshot) {
  auto table = build_command_table();
  TestApp app(open_app_core());
  // call gives nullopt for an unknown name, so the arrow relies on the command being registered.
  EXPECT_EQ(app.call(*table, "engine_api_version")->value, Json("0.28.0"));

  auto cfg = app.call(*table, "get_host_config")->value;
  ASSERT_EQ(cfg.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : cfg["appConfig"].items()) {
    keys.push_back(k);
    EXPECT_TRUE(v.is_string()) << k;
  }
  // Comparing vectors checks the order as well as the names, so a key that is added, dropped or
  // moved fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"productName", "engineApiVersion", "defaultServerUrl", "appUpdateFeedPath",
                                            "appUpdateProgressEvent", "engineEventName", "cloudUrl",
                                            "cloudPublishableKey", "cloudSignupUrl", "chipSigningPubkey",
                                            "cloudChipFilesPath", "desktopDownloadWindowsPath",
                                            "desktopDownloadMacPath"}));
  EXPECT_EQ(cfg["appConfig"]["desktopDownloadWindowsPath"], "");
  EXPECT_EQ(cfg["appConfig"]["cloudPublishableKey"].get<std::string>().size(), 46u);
  EXPECT_EQ(cfg["appConfig"]["chipSigningPubkey"].get<std::string>().size(), 152u);

  EXPECT_EQ(app.call(*table, "get_snapshot", {{"ignored", true}})->value.dump(),
            R"({"apiVersion":"0.28.0","settings":{"launchAtLogin":false},"modules":{"active":[],"source":"local","updatedAt":0}})");
  EXPECT_EQ(app.call(*table, "get_settings")->value.dump(), R"({"launchAtLogin":false})");
  EXPECT_EQ(app.call(*table, "get_modules_state")->value.dump(), R"({"active":[],"source":"local","updatedAt":0})");
}

// The page reads its cloud from here, so it must be the one the cloud
// commands use: the settings' pair where it is valid, else the built-in one.
TEST_F(ShellCommands, HostConfigNamesTheCloudInEffect) {
  // Read before the test writes settings.json, so these are the values without an override. The
  // app used for it is gone when the lambda returns.
  const Json builtin = [] {
    auto table = build_command_table();
    TestApp app(open_app_core());
    return app.call(*table, "get_host_config")->value["appConfig"];
  }();
  struct Case {
    const char* name;
    const char* settings;
    const char* url;  // nullptr: the built-in pair
    const char* key;
  } cases[] = {
      {"loopback http", R"({"cloudUrl":" http://127.0.0.1:5431/ ","cloudPublishableKey":" demo-key "})",
       "http://127.0.0.1:5431", "demo-key"},
      {"https", R"({"cloudUrl":"https://cloud.example.test","cloudPublishableKey":"k"})", "https://cloud.example.test",
       "k"},
      {"plain http off the machine", R"({"cloudUrl":"http://cloud.example.test","cloudPublishableKey":"k"})", nullptr,
       nullptr},
      {"address without a key", R"({"cloudUrl":"https://cloud.example.test"})", nullptr, nullptr},
      {"blank key", R"({"cloudUrl":"https://cloud.example.test","cloudPublishableKey":"  "})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Opening the stream truncates the file, so each case replaces the one before. The app is
    // built afresh after the write, so no answer can come from settings an earlier app had loaded.
    std::ofstream(dir_ / "settings.json") << c.settings;
    auto table = build_command_table();
    TestApp app(open_app_core());
    Json cfg = app.call(*table, "get_host_config")->value["appConfig"];
    EXPECT_EQ(cfg["cloudUrl"], c.url ? Json(c.url) : builtin["cloudUrl"]) << c.name;
    EXPECT_EQ(cfg["cloudPublishableKey"], c.key ? Json(c.key) : builtin["cloudPublishableKey"]) << c.name;
    // Nothing else of the product configuration follows the settings.
    for (const char* k : {"productName", "cloudSignupUrl", "cloudChipFilesPath", "desktopDownloadMacPath"}) {
      EXPECT_EQ(cfg[k], builtin[k]) << c.name << " " << k;
    }
  }
}

TEST_F(ShellCommands, DeviceProfileIsNullUntilCapturedThenStored) {
  auto table = build_command_table();
  TestApp app(open_app_core());
  EXPECT_TRUE(app.call(*table, "get_device_profile")->value.is_null());
  auto fresh = app.call(*table, "refresh_device_profile");
  ASSERT_TRUE(fresh->ok);
  EXPECT_EQ(fresh->value["os"], "linux");
  EXPECT_EQ(app.call(*table, "get_device_profile")->value, fresh->value);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "device-profile.json"));

  // A profile that cannot be stored is still the held one, and the failure is internal.
  std::filesystem::remove(dir_ / "device-profile.json");
  // A directory with something in it now stands at the file's path, so a plain file can neither be
  // opened there for writing nor renamed over it.
  std::filesystem::create_directories(dir_ / "device-profile.json" / "x");
  // Lets the clock move on between the two captures, since the last check needs their capturedAt
  // values to differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto failed = app.call(*table, "refresh_device_profile");
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->value["code"], "internal");
  EXPECT_FALSE(failed->value.contains("retryable"));
  EXPECT_NE(app.call(*table, "get_device_profile")->value["capturedAt"], fresh->value["capturedAt"]);
}
