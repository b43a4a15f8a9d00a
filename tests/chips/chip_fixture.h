#pragma once
// A data directory with the plug-in services running, a command table, and
// helpers to wait for engine events, build packages and sign them with a
// minisign key made for the test.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures.h"
#include "handler.h"
#include "http_server.h"
#include "plugins/plugins_app.h"
#include "startup.h"
#include "test_app.h"
#include "tovel/core/base64.h"

namespace chip_tests {

using tovel::Json;

// A manifest with a web part only, so that a package of ui.js loads ok.
inline Json web_manifest(const std::string& id, const std::string& version, Json caps = nullptr) {
  Json m = {{"schemaVersion", 1}, {"id", id}, {"version", version}, {"engineApiRange", "0.25.0"},
            {"entry", {{"ui", "ui.js"}}}};
  if (!caps.is_null()) m["capabilities"] = std::move(caps);
  return m;
}
inline std::string web_package(const std::string& id, const std::string& version, const std::string& prefix = "") {
  return make_tar_gz({{prefix + "manifest.json", web_manifest(id, version).dump()}, {prefix + "ui.js", "export {};\n"}});
}

inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A minisign key pair in `dir`; sign() gives the Base64 of a signature file.
struct TestKey {
  fs::path dir;
  explicit TestKey(fs::path d) : dir(std::move(d)) {
    fs::create_directories(dir);
    EXPECT_EQ(run(std::string(MINISIGN_BIN) + " -G -W -p " + (dir / "k.pub").string() + " -s " +
                  (dir / "k.key").string()),
              0);
  }
  std::string pubkey_base64() const { return tovel::base64_encode(read_file(dir / "k.pub")); }
  std::string sign(const std::string& data, bool legacy = false) const {
    write_file(dir / "data", data);
    EXPECT_EQ(run(std::string(MINISIGN_BIN) + " -S -W" + (legacy ? " -l" : "") + " -s " + (dir / "k.key").string() +
                  " -m " + (dir / "data").string() + " -x " + (dir / "data.sig").string() + " -t 'chip test'"),
              0);
    return tovel::base64_encode(read_file(dir / "data.sig"));
  }
};

class ChipApp : public TempDataDir {
 protected:
  void SetUp() override {
    TempDataDir::SetUp();
    app_ = std::make_unique<tovel::testing_support::TestApp>(tovel::open_app_core());
    tovel::install_plugin_services(*app_->app);
    table_ = tovel::build_command_table();
  }
  void TearDown() override {
    app_.reset();
    TempDataDir::TearDown();
  }
  tovel::testing_support::Answer call(const std::string& name, Json args = Json::object()) {
    auto a = app_->call(*table_, name, std::move(args));
    EXPECT_TRUE(a) << name;
    return a ? *a : tovel::testing_support::Answer{};
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard l(app_->sink->mu);
    return app_->sink->events;
  }
  // The final task record of that task id, waiting up to ten seconds.
  Json wait_final(const std::string& task_id) {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& [name, payload] : events()) {
        if (payload.value("type", "") == "taskProgress" && payload["task"]["id"] == task_id &&
            payload["task"]["state"] != "running") {
          return payload["task"];
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no final task record for " << task_id;
    return nullptr;
  }
  Json status_of(const std::string& id) {
    for (const auto& rec : tovel::plugin_registry(*app_->app)->list_plugin_status()) {
      if (rec["id"] == id) return rec;
    }
    return nullptr;
  }
  void sign_in(const std::string& url, const std::string& token = "team-token-1234") {
    ASSERT_TRUE(call("set_server_session", {{"serverUrl", url}, {"token", token}}).ok);
  }

  std::unique_ptr<tovel::testing_support::TestApp> app_;
  std::shared_ptr<tovel::CommandTable> table_;
};

}  // namespace chip_tests
