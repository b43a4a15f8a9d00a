#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "test_dir.h"
#include "tovel/stores/settings_store.h"
#include "tovel/core/temp_file.h"
#include "tovel/stores/store_io.h"

using namespace tovel;

class StoreIo : public TempDataDir {};

TEST_F(StoreIo, DataDirFollowsTheEnvironment) {
  EXPECT_EQ(data_dir(), dir_);
  setenv("TOVEL_DATA_DIR", " /x y ", 1);
  EXPECT_EQ(data_dir(), fs::path(" /x y "));
  setenv("TOVEL_DATA_DIR", "   ", 1);
  setenv("XDG_DATA_HOME", "/xdg/data", 1);
  EXPECT_EQ(data_dir(), fs::path("/xdg/data/Tovel"));
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  setenv("HOME", "/home/artist", 1);
  EXPECT_EQ(data_dir(), fs::path("/home/artist/.local/share/Tovel"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(plugins_sideload_dir(), fs::path("/home/artist/.local/share/Tovel/plugins-sideload"));
}

TEST_F(StoreIo, WriteAtomicCreatesFoldersAndLeavesNoTemporaryFile) {
  fs::path target = path("a/b/settings.json");
  ASSERT_TRUE(write_atomic(target, "{}"));
  ASSERT_TRUE(write_atomic(target, "{\"x\":1}"));
  EXPECT_EQ(read(target), "{\"x\":1}");
  for (const auto& e : fs::directory_iterator(target.parent_path())) EXPECT_EQ(e.path().filename(), "settings.json");
}

TEST_F(StoreIo, CredentialStoresAreOwnerOnly) {
  fs::path target = path("agent-mcp-discovery.json");
  // A leftover temporary file with open permissions must not leak its mode.
  write(path("agent-mcp-discovery.json.tmp-" + std::to_string(getpid())), "old");
  chmod(path("agent-mcp-discovery.json.tmp-" + std::to_string(getpid())).c_str(), 0666);
  ASSERT_TRUE(write_atomic(target, "{\"token\":\"t\"}", FileAccess::OwnerOnly));
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreIo, FailedRenameKeepsTheOldTarget) {
  // A directory in the target's place cannot be replaced by a file.
  fs::path target = path("modules.json");
  fs::create_directories(target / "inside");
  auto r = write_atomic(target, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, target);
  EXPECT_TRUE(to_text(r.error()).starts_with("io error at " + target.string() + ": "));
  EXPECT_TRUE(fs::exists(target / "inside"));
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// The temporary file is a new private file under a name nobody could plant
// a link at beforehand; a leftover of an ended process is swept.
TEST_F(StoreIo, TemporaryFilesAreNewAndLeftoversOfEndedWritersAreSwept) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  fs::create_directories(path("swept"));
  const fs::path dead = path("swept/x.json.tmp-" + std::to_string(gone) + "-00ff00ff00ff00ff");
  const fs::path old_form = path("swept/x.json.tmp-" + std::to_string(gone));
  const fs::path live = path("swept/x.json.tmp-" + std::to_string(getpid()) + "-00ff00ff00ff00ff");
  const fs::path other = path("swept/x.json.tmp-notapid");
  for (const auto& p : {dead, old_form, live, other}) write(p, "half");
  fs::create_symlink(path("victim"), path("swept/x.json.tmp-" + std::to_string(getpid())));
  write(path("victim"), "keep");
  ASSERT_TRUE(write_atomic(path("swept/x.json"), "{}"));
  EXPECT_EQ(read(path("swept/x.json")), "{}");
  EXPECT_EQ(read(path("victim")), "keep");
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(old_form));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  pid_t pid = 0;
  EXPECT_TRUE(parse_temp_name("a.json.tmp-12-abc", &pid));
  EXPECT_EQ(pid, 12);
  EXPECT_FALSE(parse_temp_name("a.json.tmp-12-", &pid));
  EXPECT_FALSE(parse_temp_name("a.json", &pid));
}

// A file moved aside keeps its bytes under a temporary name in its own
// folder (so an ended process's leftover is swept like any other); a name
// that is not there is an error, not an empty move.
TEST_F(StoreIo, RenameToTemporaryNameMovesTheFileAside) {
  write(path("aside/r.journal"), "journal bytes");
  auto moved = rename_to_temp_name(path("aside/r.journal"), "r.journal");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(fs::exists(path("aside/r.journal")));
  EXPECT_EQ(moved->parent_path(), path("aside"));
  pid_t pid = 0;
  EXPECT_TRUE(parse_temp_name(moved->filename().string(), &pid));
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(read(*moved), "journal bytes");
  auto missing = rename_to_temp_name(path("aside/r.journal"), "r.journal");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

TEST_F(StoreIo, QuarantineNamesTheCorruptFileAside) {
  fs::path f = path("settings.json");
  write(f, "one");
  quarantine_corrupt(f);
  EXPECT_EQ(read(path("settings.json.corrupt")), "one");
  write(f, "two");
  quarantine_corrupt(f);
  EXPECT_EQ(read(path("settings.json.corrupt." + std::to_string(getpid()))), "two");
  EXPECT_FALSE(fs::exists(f));
}

TEST_F(StoreIo, RemoveTreeReportsTheFirstFailureAndNeverFollowsLinks) {
  auto missing = remove_tree(path("nope"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, path("nope").string() + ": No such file or directory (os error 2)");

  write(path("outside/keep.txt"), "k");
  write(path("tree/a/b.txt"), "b");
  fs::create_directory_symlink(path("outside"), path("tree/a/link"));
  EXPECT_FALSE(remove_tree(path("tree")));
  EXPECT_FALSE(fs::exists(path("tree")));
  EXPECT_EQ(read(path("outside/keep.txt")), "k");
}

// A store rewritten in a loop and killed at random moments is always either
// the old or the new content: never missing, never partial.
TEST_F(StoreIo, KillDuringWritesNeverLeavesABrokenStore) {
  fs::path target = path("settings.json");
  for (int round = 0; round < 25; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl(STORE_WRITE_LOOP, STORE_WRITE_LOOP, target.c_str(), nullptr);
      _exit(127);
    }
    // Let it get going (the first write creates the file), then kill it mid-loop.
    for (int i = 0; i < 200 && !fs::exists(target); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::microseconds(500 + (round * 997) % 20000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";
    ASSERT_TRUE(fs::exists(target)) << "round " << round;
    auto text = read(target);
    auto parsed = parse_json_strict(text);
    ASSERT_TRUE(parsed) << "round " << round << ": " << text.substr(0, 80);
    ASSERT_TRUE(settings_from_json(*parsed)) << "round " << round;
  }
}
