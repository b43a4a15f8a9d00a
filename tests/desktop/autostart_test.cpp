// Launch at login as an XDG autostart entry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tovel/desktop/autostart.h"

using tovel::desktop::Autostart;
namespace fs = std::filesystem;

// Checks launch at login through the .desktop file left on disk and through what Autostart reports
// about it. The fixture points XDG_CONFIG_HOME and HOME into a fresh temporary folder before a
// test builds its Autostart, so entries land there and not in the real user's session. The last
// test needs no folder, as it checks only the text made for the Exec key.
class AutostartEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-autostart-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    unsetenv("XDG_CONFIG_HOME");
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(AutostartEntry, EnableQueryDisable) {
  Autostart a("Tovel", "/opt/tovel/bin/tovel", "Tovel");
  fs::path entry = dir_ / "config" / "autostart" / "Tovel.desktop";
  EXPECT_EQ(*a.entry_path(), entry);
  EXPECT_FALSE(*a.is_enabled());
  ASSERT_TRUE(a.enable());
  EXPECT_TRUE(*a.is_enabled());
  std::string text = read(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Tovel\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/tovel/bin/tovel\"\n"), std::string::npos) << text;
  ASSERT_TRUE(a.enable());  // enabling twice is fine
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(a.disable());  // so is disabling what is not there
  EXPECT_FALSE(*a.is_enabled());
}

TEST_F(AutostartEntry, HiddenEntryCountsAsOffAndRelativeConfigHomeIsIgnored) {
  // A relative value does not count, so the entry path falls back to .config under HOME, which
  // SetUp has already pointed into the temporary folder.
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  Autostart a("Tovel", "/usr/bin/tovel", "Tovel");
  fs::path entry = dir_ / "home" / ".config" / "autostart" / "Tovel.desktop";
  EXPECT_EQ(*a.entry_path(), entry);
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/tovel\nHidden=true\n";
  EXPECT_FALSE(*a.is_enabled());
}

TEST(AutostartExec, PathsAreQuotedSoNothingIsReadAsAnArgumentOrFieldCode) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/tovel", R"("/usr/bin/tovel")"},
      {"/home/a b/tovel", R"("/home/a b/tovel")"},
      {"/x/100%/tovel", R"("/x/100%%/tovel")"},
      {"/x/$HOME/tovel", R"("/x/\\$HOME/tovel")"},
      {"/x/a\"b/tovel", R"("/x/a\\"b/tovel")"},
      {"/x/a\\b/tovel", R"("/x/a\\\\b/tovel")"},
      {"/x/`id`/tovel", R"("/x/\\`id\\`/tovel")"},
  };
  // Two layers of escaping add up. Quoting puts a backslash before a quote, dollar sign, backtick
  // or backslash, and the desktop file's string rules then double each backslash, so a$b becomes
  // a\\$b and a\b becomes a\\\\b. A percent sign is doubled instead, or it would start a field
  // code.
  for (const auto& c : cases) EXPECT_EQ(Autostart::exec_value(c.path), c.exec) << c.path;
}
