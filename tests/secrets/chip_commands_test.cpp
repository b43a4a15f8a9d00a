// The chip-facing commands end to end: registry, gate, key store, opener.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "opener/opener.h"
#include "plugins/plugins_app.h"
#include "test_app.h"
#include "tovel/keystore/key_store.h"

using namespace tovel;
using namespace tovel::testing_support;
namespace fs = std::filesystem;

namespace {

// Records each URI instead of opening it, and reports success. A reveal is marked with "show " so
// that a test can tell it from an open.
class FakeOpener : public Opener {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    opened.push_back(uri);
    return {};
  }
  std::expected<void, std::string> show_item(const std::string& uri) override {
    opened.push_back("show " + uri);
    return {};
  }
  std::vector<std::string> opened;
};

// The callers pass a folder that ends in the chip's id and version, and the 1.0.0 there matches
// the version written into the manifest.
void write_chip(const fs::path& dir, const std::string& id, const Json& grants) {
  fs::create_directories(dir);
  Json m = {{"schemaVersion", 1},
            {"id", id},
            {"version", "1.0.0"},
            {"engineApiRange", "0.25.0"},
            {"entry", {{"ui", "ui.js"}}},
            {"capabilities", {{"grants", grants}}}};
  std::ofstream(dir / "manifest.json") << m.dump(2);
  std::ofstream(dir / "ui.js") << "export default {};\n";
}

// Two chips meet the same commands: "vault" declares secrets and opener, "plain" nothing. The key
// store and the opener are kept as shared pointers, so a test can look behind the commands at the
// very objects the app was given.
class ChipCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so it needs a writable array.
    char tmpl[] = "/tmp/tovel-chipcmd-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("TOVEL_DATA_DIR", dir_.c_str(), 1);
    write_chip(dir_ / "plugins/vault/1.0.0", "vault", {"secrets", "opener"});
    write_chip(dir_ / "plugins/plain/1.0.0", "plain", Json::array());
    app_.app->core().modules.value.modules = {{"vault", std::nullopt}, {"plain", std::nullopt}};
    // The key store and the opener are registered first, so they are in place when
    // install_plugin_services runs.
    app_.app->manage<KeyStore>(keys_);
    app_.app->manage<Opener>(opener_);
    install_plugin_services(*app_.app);
    table_ = build_command_table();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  TestApp app_;
  std::shared_ptr<KeyStore> keys_ = make_memory_key_store();
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  std::shared_ptr<CommandTable> table_;
};

}  // namespace

TEST_F(ChipCommands, SecretsAreWriteOnlyThroughTheCommands) {
  auto set = app_.call(*table_, "caps_secrets_set", {{"pluginId", "vault"}, {"name", "api"}, {"value", "sk-123456789"}});
  ASSERT_TRUE(set->ok) << set->value.dump();
  EXPECT_TRUE(set->value.is_null());
  EXPECT_EQ(app_.call(*table_, "caps_secrets_list", {{"pluginId", "vault"}})->value, Json::array({"api"}));
  EXPECT_EQ(app_.call(*table_, "caps_secrets_has", {{"pluginId", "vault"}, {"name", "api"}})->value, Json(true));
  // The commands give back only names and a yes or no. The value is seen just here, by reading the
  // store directly under the prefix, "plugin/" and the chip's id.
  EXPECT_EQ(*keys_->read("com.tovel.desktop/plugin/vault", "api"), "sk-123456789");
  auto denied = app_.call(*table_, "caps_secrets_set", {{"pluginId", "plain"}, {"name", "api"}, {"value", "x"}});
  EXPECT_EQ(denied->value.dump(),
            R"({"code":"permissionDenied","message":"plugin 'plain' did not declare the 'secrets' capability","retryable":false})");
  EXPECT_EQ(app_.call(*table_, "caps_secrets_delete", {{"pluginId", "vault"}, {"name", "api"}})->value, Json(nullptr));
  // The star unwraps a read that succeeded; the empty optional inside it means that there is no
  // such entry.
  EXPECT_EQ(*keys_->read("com.tovel.desktop/plugin/vault", "api"), std::nullopt);
}

TEST_F(ChipCommands, OpenerNeedsItsCapability) {
  auto refused = app_.call(*table_, "caps_opener_open", {{"pluginId", "plain"}, {"path", "/tmp/x"}});
  EXPECT_EQ(refused->value["code"], "permissionDenied");
  EXPECT_TRUE(opener_->opened.empty()) << "nothing is opened";
  auto ok = app_.call(*table_, "caps_opener_open", {{"pluginId", "vault"}, {"path", "/tmp/a b"}});
  ASSERT_TRUE(ok->ok) << ok->value.dump();
  // The path becomes a file URI, with its space written as %20.
  EXPECT_EQ(opener_->opened.back(), "file:///tmp/a%20b");
  // "vault" may reveal files, so the error is about the path: internal, not permissionDenied.
  auto reveal = app_.call(*table_, "caps_opener_reveal", {{"pluginId", "vault"}, {"path", "/nonexistent/x"}});
  EXPECT_EQ(reveal->value["code"], "internal");
}

TEST_F(ChipCommands, FetchAndOAuthCommandsStandBehindTheGate) {
  // "vault" holds neither of the two capabilities. The one named in this message is built from the
  // URL's host, without scheme or port.
  auto fetch = app_.call(*table_, "caps_http_fetch", {{"pluginId", "vault"}, {"req", {{"url", "http://127.0.0.1:1/"}}}});
  EXPECT_EQ(fetch->value["message"], "plugin 'vault' did not declare the 'http:127.0.0.1' capability");
  auto status = app_.call(*table_, "caps_oauth_status", {{"pluginId", "vault"}, {"provider", "google"}});
  EXPECT_EQ(status->value["message"], "plugin 'vault' did not declare the 'oauth:google' capability");
  // A missing argument is answered before the gate and as a bare string, although the chip lacks
  // this capability too.
  auto missing = app_.call(*table_, "caps_oauth_connect", {{"pluginId", "vault"}, {"provider", "google"}});
  EXPECT_EQ(missing->value, Json("command caps_oauth_connect missing required key config"));
}
