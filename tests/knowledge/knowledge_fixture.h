/*
 * Runs knowledge commands against a real application whose data lives in a temporary directory.
 * Each test gets four plugin manifests on disk, then an application built over the store opened
 * there; commands go through the command table and their answers are checked for success or
 * refusal. A test may stop the application, change the files and boot again, since the directory
 * outlives it. Effects are read back from the document list, the recorded events or the files
 * themselves.
 */
#pragma once
// The application with a fresh data directory, a few installed chips and the
// knowledge store opened, driven through the command handler.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "cairo_pdf.h"
#include "handler.h"
#include "knowledge/knowledge_commands.h"
#include "knowledge/knowledge_watch.h"
#include "plugins/plugins_app.h"
#include "shell/shell_services.h"
#include "test_app.h"

namespace fs = std::filesystem;
using tovel::Json;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the file is closed and complete when this returns. An existing
// file is truncated, missing parent folders are made.
inline void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class KnowledgeApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tovel-knowledge-XXXXXX";
    root_ = fs::canonical(mkdtemp(tmpl));
    // Must be set before boot(), which opens the store below this directory.
    setenv("TOVEL_DATA_DIR", (root_ / "data").c_str(), 1);
    unsetenv("TOVEL_PLUGIN_DEV");
    // hr and hr2 may publish, graph may only read. The id "hr" is a prefix of "hr2", which lets a
    // test show that withdrawing goes by the whole id.
    chip("graph", {"knowledge:read", "opener"});
    chip("hr", {"data:doc", "knowledge:doc"});
    chip("hr2", {"knowledge:doc"});
    chip("plain", {"data:doc", "opener"});
    boot();
  }
  void TearDown() override {
    shutdown();
    std::error_code ec;
    fs::remove_all(root_, ec);
    unsetenv("TOVEL_DATA_DIR");
  }

  void chip(const std::string& id, const std::vector<std::string>& grants) {
    Json m = Json::object();
    m["schemaVersion"] = 1;
    m["id"] = id;
    m["version"] = "1.0.0";
    m["engineApiRange"] = "0.25.0";
    m["entry"] = {{"ui", "ui.js"}};
    m["capabilities"] = {{"grants", grants}};
    put(root_ / "data" / "plugins" / id / "1.0.0" / "manifest.json", m.dump(2));
    put(root_ / "data" / "plugins" / id / "1.0.0" / "ui.js", "export default {};\n");
  }

  // Opens the stores as start-up does and builds the application.
  void boot(bool with_graph_module = false) {
    auto core = std::make_shared<tovel::AppCore>();
    core->knowledge = tovel::open_knowledge_store(tovel::knowledge_dir());
    if (with_graph_module) core->modules.value.modules = {{"graph", std::nullopt}};
    app_ = std::make_unique<tovel::testing_support::TestApp>(core);
    tovel::install_plugin_services(*app_->app);
    app_->app->manage(std::make_shared<tovel::ModuleHost>());
    auto watcher = tovel::new_watcher_state();
    // A short settle time keeps the watch tests quick; waits that expect no change must be well
    // above it.
    watcher->settle = 150ms;
    app_->app->manage<tovel::WatcherState>(watcher);
    table_ = tovel::build_command_table();
  }
  // May be called twice: a test can stop the application itself and TearDown then finds nothing to
  // do.
  void shutdown() {
    if (!app_) return;
    app_->app->runtime().stop();
    app_.reset();
  }

  // A call without an answer fails the test but still returns a default Answer, so callers need no
  // check of their own.
  tovel::testing_support::Answer call(const std::string& cmd, Json args) {
    auto a = app_->call(*table_, cmd, std::move(args));
    EXPECT_TRUE(a.has_value()) << cmd;
    return a.value_or(tovel::testing_support::Answer{});
  }
  Json ok(const std::string& cmd, Json args) {
    auto a = call(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
    return a.value;
  }
  Json err(const std::string& cmd, Json args) {
    auto a = call(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << cmd << ": " << a.value.dump();
    return a.value;
  }
  Json docs() { return ok("caps_knowledge_docs", {{"pluginId", "graph"}}); }

  // The revisions of the storeChanged "knowledge" events so far.
  std::vector<std::uint64_t> revisions() {
    std::vector<std::uint64_t> out;
    std::lock_guard lock(app_->sink->mu);
    for (const auto& [name, payload] : app_->sink->events) {
      // The order matters: "store" is looked up only once the type has matched, as indexing a
      // const object by an absent key is not allowed.
      if (name == "engine-event" && payload.value("type", "") == "storeChanged" && payload["store"] == "knowledge") {
        out.push_back(payload["revision"].get<std::uint64_t>());
      }
    }
    return out;
  }

  // Waits (generously) for the document list to satisfy `pred`.
  template <class Pred>
  bool eventually(Pred pred, std::chrono::seconds within = 20s) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(docs())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Every twelfth word ends a line: 15 words of "policy" give "policy0 ... policy11." and then
  // "policy12 policy13 policy14 ".
  static std::string text_of(std::size_t words, const std::string& seed) {
    std::string t;
    for (std::size_t i = 0; i < words; ++i) t += seed + std::to_string(i) + (i % 12 == 11 ? ".\n" : " ");
    return t;
  }

  fs::path root_;
  std::unique_ptr<tovel::testing_support::TestApp> app_;
  std::shared_ptr<tovel::CommandTable> table_;
};
