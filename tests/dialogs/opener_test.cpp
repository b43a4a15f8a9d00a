/*
 * Checks how the open_path and reveal_in_dir commands turn paths into URIs, and how the system
 * opener hands a URI to xdg-open. The command tests register a recording fake as the app's Opener,
 * call through the command table and read the last URI recorded. The last test uses the real
 * opener with a shell script in place of xdg-open, and changes PATH for the whole process while it
 * runs.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "opener/opener.h"
#include "test_app.h"

using namespace tovel;
using namespace tovel::testing_support;
namespace fs = std::filesystem;

namespace {

class FakeOpener : public Opener {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    opened.push_back(uri);
    return {};
  }
  std::expected<void, std::string> show_item(const std::string& uri) override {
    shown.push_back(uri);
    return {};
  }
  std::vector<std::string> opened, shown;
};

class OpenerTest : public ::testing::Test {
 protected:
  // The app is a member, so it is constructed before this runs and before the data directory
  // variable is set.
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-open-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("TOVEL_DATA_DIR", (dir_ / "tovel-data").c_str(), 1);
    fake_ = std::make_shared<FakeOpener>();
    // Registered under the interface type, which is the type the commands know; the test keeps its
    // own pointer to read the records.
    app_.app->manage<Opener>(fake_);
    table_ = build_command_table();
  }
  void TearDown() override {
    fs::remove_all(dir_);
    unsetenv("TOVEL_DATA_DIR");
  }
  fs::path dir_;
  TestApp app_;
  std::shared_ptr<FakeOpener> fake_;
  std::shared_ptr<CommandTable> table_;
};

}  // namespace

// A path need not exist to be opened. Relative names are resolved against the current directory,
// so "-rf" reaches the opener as an absolute file URI and cannot be read as an option. "C:x"
// counts as a file name, not a link, and its colon becomes %3A.
TEST_F(OpenerTest, PathsGoAsFileUrisAndLinksAsTheyAre) {
  fs::create_directories(dir_ / "a b");
  struct Case {
    std::string path;
    std::string uri;
  } cases[] = {
      {(dir_ / "a b").string(), "file://" + dir_.string() + "/a%20b"},
      {(dir_ / "missing.psd").string(), "file://" + dir_.string() + "/missing.psd"},
      {"https://studio.example/a?b=1", "https://studio.example/a?b=1"},
      {"mailto:art@studio.example", "mailto:art@studio.example"},
      {"-rf", "file://" + fs::current_path().string() + "/-rf"},
      {"C:x", "file://" + fs::current_path().string() + "/C%3Ax"},
  };
  for (const auto& c : cases) {
    auto a = app_.call(*table_, "open_path", {{"path", c.path}});
    ASSERT_TRUE(a && a->ok) << c.path << " " << a->value.dump();
    EXPECT_TRUE(a->value.is_null());
    EXPECT_EQ(fake_->opened.back(), c.uri) << c.path;
  }
}

TEST_F(OpenerTest, RevealShowsTheCanonicalItemAndFailsForMissingOnes) {
  fs::create_directories(dir_ / "real");
  std::ofstream(dir_ / "real" / "f.png") << "x";
  fs::create_symlink(dir_ / "real" / "f.png", dir_ / "link.png");
  auto a = app_.call(*table_, "reveal_in_dir", {{"path", (dir_ / "link.png").string()}});
  ASSERT_TRUE(a->ok);
  // The link is resolved to its target. The expected value uses the temporary directory as it
  // stands, so /tmp itself must not be a symbolic link.
  EXPECT_EQ(fake_->shown.back(), "file://" + dir_.string() + "/real/f.png");
  for (std::string bad : {std::string(""), (dir_ / "nope").string()}) {
    auto r = app_.call(*table_, "reveal_in_dir", {{"path", bad}});
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value["code"], "internal") << bad;
  }
  EXPECT_EQ(app_.call(*table_, "data_folder")->value, Json((dir_ / "tovel-data").string()));
}

// The real opener, with a stand-in xdg-open on PATH and no session bus: a
// reveal falls back to opening the containing folder.
TEST(SystemOpener, RunsXdgOpenWithTheUriAndFallsBackForReveal) {
  char tmpl[] = "/tmp/tovel-xdg-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path log = dir / "calls";
  {
    // The inner scope closes the script before it is run. It appends each argument it receives to
    // the log on a line of its own.
    std::ofstream s(dir / "xdg-open");
    s << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  // Copied into a string because the later setenv calls may invalidate the pointer getenv returns.
  std::string old_path = getenv("PATH");
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto opener = make_system_opener();
  ASSERT_TRUE(opener->open_uri("file:///tmp/-x"));
  ASSERT_TRUE(opener->show_item("file:///tmp/folder/item.png"));
  std::string calls;
  // The script may still be running when the opener returns, so the log is polled, for about two
  // seconds at most. The loop ends early once the log holds 34 bytes, the length of both expected
  // lines (15 and 19).
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    calls = ss.str();
    if (calls.size() >= std::string("file:///tmp/-x\nfile:///tmp/folder\n").size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(calls.find("file:///tmp/-x\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("file:///tmp/folder\n"), std::string::npos) << calls;
  setenv("PATH", old_path.c_str(), 1);
  // With no xdg-open to be found, the failure must come back from the call itself.
  setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(opener->open_uri("file:///x"));
  setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(dir);
}
