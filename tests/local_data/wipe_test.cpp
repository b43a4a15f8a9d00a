/*
 * Checks what a wipe of local data removes from the disk and the key store, and what it must leave
 * alone. Each test plants files or secrets in a throwaway home, runs a wipe or its path checks,
 * and compares the result with what is left. The environment has to be set before the paths are
 * computed, because HOME, TMPDIR and TOVEL_DATA_DIR decide where the wipe looks. The last argument
 * of wipe_local_data picks the sign-out wipe (false), which keeps settings, or the full wipe
 * (true). Two tests also fork, to have another live process or to run the wiper as its own
 * program.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_config.h"
#include "local_data/wipe.h"
#include "mcp_host/discovery.h"
#include "test_app.h"
#include "tovel/keystore/key_store.h"
#include <fcntl.h>

using namespace tovel;
using namespace tovel::testing_support;
namespace fs = std::filesystem;

namespace {

// An ofstream does not create folders, so the parents are made first. The default text serves the
// tests that look at existence alone. The stream closes at the end of its statement, so the file
// is complete on return.
void put(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A file that cannot be opened gives an empty string and no exception, so a missing report shows
// up as a failed text comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A throwaway home with the XDG folders inside it.
class WipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wipe-XXXXXX";
    root_ = mkdtemp(tmpl);
    home_ = root_ / "home";
    fs::create_directories(home_);
    fs::create_directories(root_ / "tmp");
    setenv("HOME", home_.c_str(), 1);
    // Matching entries in the temporary folder are wiped too, so TMPDIR is moved under root_ along
    // with HOME.
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    // With the XDG variables unset the folders fall back to their places under HOME.
    // TOVEL_DATA_DIR is cleared because tests in this process set it and TearDown does not restore
    // it.
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "TOVEL_DATA_DIR"}) {
      unsetenv(v);
    }
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, home_;
};

}  // namespace

TEST_F(WipeTest, OwnershipTestKeepsTheWipeInsideTheApplicationsFiles) {
  setenv("TOVEL_DATA_DIR", (root_ / "Tovel-Data").c_str(), 1);
  WipePaths p = compute_wipe_paths("com.tovel.desktop");
  // A target needs both a fitting name and a place under one of the roots. "TOVEL-x" in the
  // temporary folder matches whatever its case, while "tovelx" lacks the dash. The shared folders
  // themselves (.cache, tmp, the home) are refused, and so is /etc/com.tovel.desktop, whose name
  // fits but whose place does not. A relative path or one with ".." is refused even if it would
  // resolve to an owned folder.
  const std::pair<fs::path, bool> cases[] = {
      {root_ / "Tovel-Data", true},
      {root_ / "Tovel-Data" / "plugins-data", true},
      {home_ / ".local/share/com.tovel.desktop", true},
      {home_ / ".cache/com.tovel.desktop.old", true},
      {home_ / ".config/autostart/Tovel.desktop", true},
      {root_ / "tmp" / "TOVEL-x", true},
      {root_ / "tmp" / "tovelx", false},
      {home_ / ".local/share/other.app", false},
      {home_, false},
      {home_ / ".cache", false},
      {root_ / "tmp", false},
      {root_, false},
      {"relative/com.tovel.desktop", false},
      {home_ / ".local/share/../share/com.tovel.desktop", false},
      {"/etc/com.tovel.desktop", false},
  };
  for (const auto& [target, owned] : cases) EXPECT_EQ(owned_by_app(p, target), owned) << target;

  // A data directory whose name lacks "tovel" is not a root of ours.
  setenv("TOVEL_DATA_DIR", (root_ / "data").c_str(), 1);
  EXPECT_FALSE(owned_by_app(compute_wipe_paths("com.tovel.desktop"), root_ / "data"));
}

TEST_F(WipeTest, SignOutWipeRemovesContentAndKeepsSettings) {
  fs::path data = root_ / "tovel-data";
  setenv("TOVEL_DATA_DIR", data.c_str(), 1);
  for (const char* keep : {"settings.json", "modules.json", "device-profile.json", "agent-mcp.json", "plugins/a/manifest.json"}) {
    put(data / keep);
  }
  for (const char* gone : {"plugins-data/a/kv.json", "knowledge/doc.md", "artistvault/vault.json", "open-files/f.png"}) {
    put(data / gone);
  }
  put(root_ / "tmp" / "tovel-scratch");  // left alone: the data directory is overridden
  TestApp app;
  auto keys = make_memory_key_store();
  (void)keys->write("com.tovel.desktop/plugin/a", "token", "t");
  WipeReport r = wipe_local_data(app.app.get(), *keys, "com.tovel.desktop", false);
  // The comparison also fixes the order in which the folders are reported.
  EXPECT_EQ(r.removed, (std::vector<std::string>{(data / "plugins-data").string(), (data / "knowledge").string(),
                                                 (data / "artistvault").string(), (data / "open-files").string()}));
  EXPECT_EQ(r.missing, 1u);  // "tovelsync"
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(r.notes.back(), "keychain skipped: TOVEL_DATA_DIR is set (the keychain is shared with the real install)");
  EXPECT_TRUE(fs::exists(data / "settings.json"));
  EXPECT_TRUE(fs::exists(data / "plugins/a/manifest.json"));
  EXPECT_TRUE(fs::exists(root_ / "tmp" / "tovel-scratch"));
  // The secret survives because the overridden data directory makes the wipe skip the key store,
  // as the note above says.
  EXPECT_EQ(*keys->read("com.tovel.desktop/plugin/a", "token"), "t");
  EXPECT_EQ(to_json(r).begin().key(), "removed");

  // A second wipe right after finds everything gone.
  WipeReport again = wipe_local_data(app.app.get(), *keys, "com.tovel.desktop", false);
  EXPECT_TRUE(again.removed.empty());
  // The four folders removed by the first wipe plus the one already missing then: 4 + 1 = 5.
  EXPECT_EQ(again.missing, 5u);
}

TEST_F(WipeTest, AFullWipeOfADataDirectoryThatIsNotOursRemovesNothing) {
  fs::path data = root_ / "projects";
  setenv("TOVEL_DATA_DIR", data.c_str(), 1);
  put(data / "settings.json");
  put(home_ / ".config/autostart/Tovel.desktop", "[Desktop Entry]\nName=Tovel\n");
  auto keys = make_memory_key_store();
  WipeReport r = wipe_local_data(nullptr, *keys, "com.tovel.desktop", true);
  // "projects" does not contain "tovel", so the directory is listed as refused and its content
  // stays, although TOVEL_DATA_DIR names it and the wipe is a full one.
  EXPECT_EQ(r.refused, (std::vector<std::string>{data.string()}));
  EXPECT_TRUE(fs::exists(data / "settings.json"));
  EXPECT_TRUE(fs::exists(home_ / ".config/autostart/Tovel.desktop")) << "overridden: autostart is not a target";
  EXPECT_EQ(wipe_report_text(r).find("REFUSED  " + data.string() + "\n") != std::string::npos, true);
}

TEST_F(WipeTest, MarkedTargetsAndLinksAreHandledWithCare) {
  // TOVEL_DATA_DIR is unset here, so this is the default data directory, and the autostart, cache
  // and temporary entries are targets as well.
  fs::path data = home_ / ".local/share/Tovel";
  put(data / "settings.json");
  // The file name is the expected one but the Name entry is not, so the wipe has to keep the file
  // and say so in a note.
  put(home_ / ".config/autostart/Tovel.desktop", "[Desktop Entry]\nName=Something else\n");
  put(root_ / "outside/keep.txt");
  fs::create_directories(home_ / ".cache");
  // The cache folder is a link to a folder outside. Removing it must take away the link and not
  // follow it, which keep.txt proves below.
  fs::create_directory_symlink(root_ / "outside", home_ / ".cache/com.tovel.desktop");
  put(root_ / "tmp" / "Tovel-upload.part");
  auto keys = make_memory_key_store();
  WipeReport r = remove_owned_paths(compute_wipe_paths("com.tovel.desktop"), true);
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(home_ / ".cache/com.tovel.desktop"));
  EXPECT_TRUE(fs::exists(root_ / "outside/keep.txt"));
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "Tovel-upload.part"));
  EXPECT_TRUE(fs::exists(home_ / ".config/autostart/Tovel.desktop"));
  EXPECT_EQ(r.notes, (std::vector<std::string>{"kept " + (home_ / ".config/autostart/Tovel.desktop").string() +
                                               " (not Tovel's)"}));
}

TEST_F(WipeTest, DiscoveryFileKeepsOtherLiveInstances) {
  fs::path data = root_ / "tovel-data";
  setenv("TOVEL_DATA_DIR", data.c_str(), 1);
  // The child does nothing but hold a live pid other than the test's own until it is killed.
  pid_t other = fork();
  if (other == 0) {
    pause();
    _exit(0);
  }
  // This is 1073741808, far above 4194304, the highest limit Linux allows for pids, so no process
  // can have it.
  const pid_t dead = 0x3FFFFFF0;
  auto entry = [](pid_t pid) {
    DiscoveryEntry e;
    e.pid = static_cast<std::uint32_t>(pid);
    e.buildType = "release";
    e.appVersion = "0.3.4";
    e.port = 1;
    e.token = "t";
    e.engineApi = "0.28.0";
    return e;
  };
  // One entry is live, one dead and one the test's own. The live one alone is reason enough to
  // keep the file.
  ASSERT_TRUE(write_discovery_doc(data / "agent-mcp-discovery.json",
                                  DiscoveryDoc{1, {entry(other), entry(dead), entry(getpid())}}));
  auto keys = make_memory_key_store();
  WipeReport kept = wipe_local_data(nullptr, *keys, "com.tovel.desktop", true);
  EXPECT_EQ(kept.notes.front(), "App-MCP discovery file kept (another live Tovel uses it)");
  kill(other, SIGKILL);
  // A killed child keeps its pid as a zombie until it is collected, so a check for a live process
  // could still find it without this wait.
  waitpid(other, nullptr, 0);

  // With the test's own pid as the sole entry nobody else needs the file, so it goes together with
  // its lock file.
  ASSERT_TRUE(write_discovery_doc(data / "agent-mcp-discovery.json", DiscoveryDoc{1, {entry(getpid())}}));
  WipeReport gone = wipe_local_data(nullptr, *keys, "com.tovel.desktop", true);
  EXPECT_EQ(gone.notes.front(), "App-MCP discovery entry removed");
  EXPECT_FALSE(fs::exists(data / "agent-mcp-discovery.json"));
  EXPECT_FALSE(fs::exists(data / "agent-mcp-discovery.lock"));
}

TEST_F(WipeTest, WiperModeWaitsForTheOldProcessAndWritesItsReport) {
  fs::path data = root_ / "tovel-data";
  put(data / "settings.json");
  // Stands for the application that is still shutting down: it lives for 400 ms, and the check
  // below looks after about 150 ms, while the wiper must still be waiting.
  pid_t old = fork();
  if (old == 0) {
    usleep(400'000);
    _exit(0);
  }
  pid_t wiper = fork();
  if (wiper == 0) {
    // Set after the fork, so the variable changes for the wiper alone and not for the test
    // process.
    setenv("TOVEL_DATA_DIR", data.c_str(), 1);
    std::string pid = std::to_string(old), report = (root_ / "report.txt").string();
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    execl(TOVEL_INVOKE_BIN, TOVEL_INVOKE_BIN, "--wipe-local-data", "--after-pid", pid.c_str(), "--wipe-report",
          report.c_str(), nullptr);
    // execl returns only when it fails, so 127 marks a program that did not start. _exit leaves
    // without running the exit handlers and stream flushes copied from the test process.
    _exit(127);
  }
  // While the old process lives the wiper waits.
  usleep(150'000);
  EXPECT_TRUE(fs::exists(data / "settings.json"));
  // The old process is a child of this test, so its pid stays taken until this call collects it.
  // It therefore has to come before the wait for the wiper.
  waitpid(old, nullptr, 0);
  int status = 0;
  waitpid(wiper, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(data));
  std::string text = slurp(root_ / "report.txt");
  EXPECT_TRUE(text.starts_with("Tovel local-data wipe\nremoved  " + data.string() + "\n")) << text;
  EXPECT_NE(text.find("note     keychain skipped: TOVEL_DATA_DIR is set"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nalready absent: 4\n")) << text;

  // A refused data directory makes the wiper fail.
  pid_t refused = fork();
  if (refused == 0) {
    setenv("TOVEL_DATA_DIR", (root_ / "elsewhere").c_str(), 1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    // Here --after-pid is followed by another flag and not by a pid. The expected status 1 also
    // differs from the 127 of a program that did not start.
    execl(TOVEL_INVOKE_BIN, TOVEL_INVOKE_BIN, "--after-pid", "--wipe-local-data", nullptr);
    _exit(127);
  }
  waitpid(refused, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}


// Uses the system key store in place of the one in memory, so it needs one that accepts writes.
// TOVEL_DATA_DIR must stay unset, since an overridden data directory makes the wipe skip the
// keychain.
class KeyringWipe : public WipeTest {};

TEST_F(KeyringWipe, SignOutRemovesChipSecretsAndFullWipeTheRest) {
  auto keys = open_system_key_store(app_identifier());
  const std::string prefix = keychain_service_prefix(app_identifier());
  ASSERT_TRUE(keys->write(prefix + "cloud", "session", "{}"));
  ASSERT_TRUE(keys->write(prefix + "plugin/chip.a", "api", "s1"));
  ASSERT_TRUE(keys->write(prefix + "plugin/chip.a", "oauth:google", "t"));
  ASSERT_TRUE(keys->write(prefix + "plugin/chip.b", "webhook:w", "h"));
  // Belongs to another application: the service lacks our prefix, so it must outlast both wipes.
  ASSERT_TRUE(keys->write("com.other.app/cloud", "session", "theirs"));
  put(home_ / ".local/share/Tovel/plugins-data/chip.a/kv.json");
  put(home_ / ".local/share/Tovel/settings.json");
  put(root_ / "tmp" / "tovel-dl-1");

  TestApp app;
  WipeReport out = wipe_local_data(app.app.get(), *keys, app_identifier(), false);
  EXPECT_TRUE(out.failed.empty());
  // Two secrets of chip.a and one of chip.b make three. The cloud session is not among them:
  // sign-out leaves it, and the full wipe below removes it.
  EXPECT_EQ(std::count_if(out.notes.begin(), out.notes.end(),
                          [](const std::string& n) { return n.starts_with("keychain: removed "); }),
            3);
  EXPECT_EQ(*keys->read(prefix + "cloud", "session"), "{}");
  EXPECT_EQ(*keys->read(prefix + "plugin/chip.a", "api"), std::nullopt);
  EXPECT_TRUE(fs::exists(home_ / ".local/share/Tovel/settings.json"));
  EXPECT_FALSE(fs::exists(home_ / ".local/share/Tovel/plugins-data"));
  // The data directory is not overridden here, so even the sign-out wipe clears the application's
  // entries from the temporary folder.
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "tovel-dl-1"));

  // This time the Name entry is the application's own, so the full wipe may delete the file.
  put(home_ / ".config/autostart/Tovel.desktop", "[Desktop Entry]\nName=Tovel\n");
  WipeReport full = wipe_local_data(nullptr, *keys, app_identifier(), true);
  EXPECT_TRUE(full.failed.empty()) << (full.failed.empty() ? "" : full.failed[0]);
  EXPECT_EQ(*keys->read(prefix + "cloud", "session"), std::nullopt);
  EXPECT_EQ(*keys->read("com.other.app/cloud", "session"), "theirs");
  EXPECT_FALSE(fs::exists(home_ / ".local/share/Tovel"));
  EXPECT_FALSE(fs::exists(home_ / ".config/autostart/Tovel.desktop"));
  EXPECT_NE(std::find(full.notes.begin(), full.notes.end(), "keychain: removed " + prefix + "cloud / session"),
            full.notes.end());
}
