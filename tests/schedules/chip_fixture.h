#pragma once
// A data directory with installed chips, the application's services and its
// command table, for the chip-service commands end to end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "caps_sched/schedules.h"
#include "plugins/plugins_app.h"
#include "test_app.h"
#include "tovel/keystore/key_store.h"

namespace tovel::testing_support {

namespace fs = std::filesystem;

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A usable chip with the proxy WebAssembly module, the given grants and
// further entries of its capabilities section.
inline void install_chip(const fs::path& data, const std::string& id, const Json& grants, const Json& extra = {}) {
  fs::path dir = data / "plugins" / id / "1.0.0";
  Json m = {{"schemaVersion", 1},
            {"id", id},
            {"version", "1.0.0"},
            {"engineApiRange", "0.25.0"},
            {"entry", {{"ui", "ui.js"}, {"wasm", "logic.wasm"}}},
            {"wasm", {{"exports", {"echo", "emit"}}}},
            {"capabilities", {{"grants", grants}}}};
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) m["capabilities"][it.key()] = it.value();
  }
  write_text(dir / "manifest.json", m.dump(2));
  write_text(dir / "ui.js", "export default {};\n");
  fs::copy_file(fs::path(TEST_CHIPS_DIR) / "proxy.wasm", dir / "logic.wasm", fs::copy_options::overwrite_existing);
}

// One running application over a data directory; several may follow one
// another over the same directory (a restart).
struct Harness {
  explicit Harness(const std::vector<std::string>& active) {
    std::vector<ActiveModule> mods;
    for (const auto& a : active) mods.push_back({a, std::nullopt});
    app.app->core().modules.value.modules = mods;
    app.app->manage<KeyStore>(keys);
    install_plugin_services(*app.app);
    table = build_command_table();
  }
  ~Harness() {
    schedule_registry(*app.app)->abort_all();
    app.app->runtime().stop();
  }
  std::optional<Answer> call(const std::string& name, Json payload) { return app.call(*table, name, std::move(payload)); }
  // The events whose pluginEvent payload matches, waiting up to the limit
  // for at least `want` of them.
  std::vector<Json> plugin_events(const std::string& key, std::size_t want, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<Json> found;
      {
        std::lock_guard l(app.sink->mu);
        for (const auto& [name, payload] : app.sink->events) {
          if (name == "engine-event" && payload["type"] == "pluginEvent" && payload["payload"].is_object() &&
              payload["payload"].contains(key)) {
            found.push_back(payload);
          }
        }
      }
      if (found.size() >= want || std::chrono::steady_clock::now() >= until) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  TestApp app;
  std::shared_ptr<KeyStore> keys = make_memory_key_store();
  std::shared_ptr<CommandTable> table;
};

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-sched-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("TOVEL_DATA_DIR", dir.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

}  // namespace tovel::testing_support
