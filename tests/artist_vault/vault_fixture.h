/*
 * Gives each test a complete application over its own temporary data directory, so scans run
 * through the command table. A test writes files below path(), ages them, names the roots with
 * set_roots(), starts a scan, and lets wait_scans() return before index() reads the stored result.
 * Progress and store changes are taken from the events gathered in the application's sink, under
 * its mutex. The environment variables set here belong to the whole process, so fixtures must not
 * overlap within one.
 */
#pragma once
// A fresh data directory with installed chips, the application with its
// real command table, and helpers that wait for scans and read the index.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "artist_vault/scan_state.h"
#include "artist_vault/vault_commands.h"
#include "plugins/plugins_app.h"
#include "test_app.h"
#include "tovel/stores/vault_index.h"

namespace fs = std::filesystem;
using tovel::Json;

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before age()
  // sets its time. A later write would make it recent again.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets the modification time an hour back, out of the scanner's "recent" window.
inline void age(const fs::path& p) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

inline std::string b3sum(const fs::path& file) {
  // Single quotes let the path contain spaces, but it must not contain a single quote itself.
  std::string cmd = std::string(TOVEL_B3SUM) + " --no-names '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  // A BLAKE3 sum is 64 hex digits, so one line fits the buffer. If the tool gives nothing the
  // result is empty and matches no real id.
  std::string out = p && std::fgets(buf, sizeof buf, p) ? std::string(buf) : std::string();
  if (p) ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A real 2x1 PNG.
inline std::string tiny_png() {
  static const unsigned char bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x7b, 0x40, 0xe8, 0xdd, 0x00, 0x00, 0x00,
      0x0f, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x08, 0x00, 0x00, 0x0f, 0xff,
      0x02, 0xfe, 0xa4, 0x0c, 0x6b, 0x4c, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The size is passed along because the bytes contain zeros, at which a string made from the
  // pointer alone would end.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}


class VaultFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-vault-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The data directory and the chips in it are put in place before the application is built on
    // them.
    setenv("TOVEL_DATA_DIR", (dir_ / "data").c_str(), 1);
    unsetenv("TOVEL_VAULT_FAKE_PLACEHOLDER");
    chip("vault", {"files:library"});
    chip("nogrant", {"data:doc"});
    chip("main", {"files:library"});
    chip("Upper", {"files:library"});
    app = std::make_unique<tovel::testing_support::TestApp>();
    tovel::install_plugin_services(*app->app);
    tovel::install_vault_services(*app->app);
    table = tovel::build_command_table();
  }
  void TearDown() override {
    // Scan threads hold the application handle until they end.
    tovel::vault::scan_registry(*app->app)->stop_later();
    // Stopping is only a request, so the application is released after the threads are idle, and
    // its folder deleted after that.
    wait_for([&] { return tovel::vault::scan_registry(*app->app)->idle(); }, "scan threads ended");
    app.reset();
    unsetenv("TOVEL_VAULT_FAKE_PLACEHOLDER");
    std::error_code ec;
    // With an error code given, a failed removal does not throw out of the teardown.
    fs::remove_all(dir_, ec);
    unsetenv("TOVEL_DATA_DIR");
  }

  // An installed chip with a web part only and the given grants.
  void chip(const std::string& id, const std::vector<std::string>& grants) {
    Json m = {{"schemaVersion", 1},
              {"id", id},
              {"version", "1.0.0"},
              {"engineApiRange", "0.25.0"},
              {"entry", {{"ui", "ui.js"}}},
              {"capabilities", {{"grants", grants}}}};
    // The folder is named after the id and version, which have to agree with the manifest.
    fs::path folder = dir_ / "data/plugins" / id / "1.0.0";
    write_file(folder / "manifest.json", m.dump(2));
    write_file(folder / "ui.js", "export default {};\n");
  }

  fs::path path(const std::string& rel) const { return dir_ / rel; }
  tovel::App& the_app() { return *app->app; }

  // A refused command still yields an answer, with ok false and the error as its value. Only a
  // call without any answer fails the test here.
  tovel::testing_support::Answer call(const std::string& cmd, Json args) {
    auto a = app->call(*table, cmd, std::move(args));
    EXPECT_TRUE(a) << cmd;
    return a ? *a : tovel::testing_support::Answer{};
  }
  // Fills in the "vault" plugin unless one is given and expects success; requests meant to be
  // refused go through call().
  Json scan(Json args = Json::object()) {
    if (!args.contains("pluginId")) args["pluginId"] = "vault";
    auto a = call("caps_files_scan", args);
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }

  static void wait_for(const std::function<bool()>& done, const std::string& what) {
    // At most 600 waits of 50 ms, about 30 seconds. The assertion below returns from this function
    // only, so the calling test carries on after a timeout.
    for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(done()) << "timed out waiting: " << what;
  }

  // The taskProgress records sent so far.
  std::vector<Json> progress() {
    // Copies the records under the lock, so callers can go through them while a scan is still
    // sending more.
    std::lock_guard l(app->sink->mu);
    std::vector<Json> out;
    for (const auto& [name, payload] : app->sink->events) {
      if (name == "engine-event" && payload["type"] == "taskProgress") out.push_back(payload["task"]);
    }
    return out;
  }
  int count_label(const std::string& label) {
    int n = 0;
    for (const auto& t : progress()) n += t["label"] == label ? 1 : 0;
    return n;
  }
  int store_changes() {
    std::lock_guard l(app->sink->mu);
    int n = 0;
    for (const auto& [name, payload] : app->sink->events) n += payload.value("type", "") == "storeChanged" ? 1 : 0;
    return n;
  }
  // Waits until `n` scans have ended and no scan runs.
  void wait_scans(int n) {
    // The number counts from the start of the test, so the wait after a second scan asks for 2.
    // The idle check covers a thread that has announced its end but is still finishing.
    wait_for([&] { return count_label("Scan complete") >= n && tovel::vault::scan_registry(the_app())->idle(); },
             std::to_string(n) + " scans");
  }

  // A root of the "vault" scope (kind content) named in "roots.json".
  void set_roots(const std::vector<std::pair<std::string, fs::path>>& roots) {
    auto h = the_app().core().vault_scopes.scope_store("vault");
    std::lock_guard lock(h->mu);
    // Replaces the whole list: a root left out of the next call is no longer one.
    h->store.roots.clear();
    for (const auto& [id, p] : roots) h->store.roots.push_back({id, p.string(), "content", 1, std::nullopt});
    ASSERT_TRUE(tovel::save_roots(h->store));
  }
  std::vector<tovel::IndexEntry> index(const std::string& root_id) {
    auto h = the_app().core().vault_scopes.scope_store("vault");
    std::lock_guard lock(h->mu);
    return tovel::load_vault_index(h->store, root_id);
  }
  // The pointer leads into the given list, or is null if no path matches. With a temporary, as in
  // find(index("r1"), …), it is good only until the end of that statement.
  const tovel::IndexEntry* find(const std::vector<tovel::IndexEntry>& list, const std::string& rel) {
    for (const auto& e : list) {
      if (e.relPath == rel) return &e;
    }
    return nullptr;
  }
  fs::path index_file(const std::string& root_id) {
    return dir_ / "data/artistvault/scopes/vault/index" / (root_id + ".json");
  }

  fs::path dir_;
  std::unique_ptr<tovel::testing_support::TestApp> app;
  std::shared_ptr<tovel::CommandTable> table;
};
