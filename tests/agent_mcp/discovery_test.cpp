// The shared discovery file: publication and withdrawal by several
// processes, the lock file's stale rule, the reader's strictness and the
// permission bits.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "agent_fixture.h"

using namespace tovel;
using namespace tovel::testing_support;

namespace {

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-disc-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The "nested" folder does not exist yet, so the first publication also has to create the
    // parent folder.
    file_ = root_ / "nested" / "agent-mcp-discovery.json";
  }
  void TearDown() override {
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    fs::remove_all(root_);
  }
  // A live process of this user that is not this one.
  pid_t other_process() {
    pid_t p = fork();
    if (p == 0) {
      // The child sleeps until it is killed. _exit skips the exit handlers and buffered output
      // copied from the test process by fork.
      pause();
      _exit(0);
    }
    children_.push_back(p);
    return p;
  }
  // Only pid and port differ between entries, which is why listing compares just these two.
  static DiscoveryEntry entry(pid_t pid, std::uint16_t port) {
    DiscoveryEntry e;
    e.pid = static_cast<std::uint32_t>(pid);
    e.buildType = "release";
    e.appVersion = "0.3.4";
    e.port = port;
    e.token = std::string(64, 'a');
    e.serverUrl = "http://team";
    e.session = "studio";
    e.engineApi = "0.28.0";
    e.startedAt = 5;
    return e;
  }
  // Keeps the order of the file, so the comparisons also check where an entry stands.
  static std::vector<std::pair<std::uint32_t, std::uint16_t>> listing(const fs::path& f) {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
    for (const auto& e : read_discovery_doc(f).entries) out.emplace_back(e.pid, e.port);
    return out;
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  fs::path root_, file_;
  std::vector<pid_t> children_;
};

TEST_F(DiscoveryTest, InstancesShareTheFileAndGoneOnesDisappear) {
  const auto self = static_cast<std::uint32_t>(getpid());
  ASSERT_TRUE(publish_discovery_entry(file_, entry(getpid(), 100)));
  DiscoveryDoc doc = read_discovery_doc(file_);
  EXPECT_EQ(doc.version, 1u);
  pid_t other = other_process();
  const auto o = static_cast<std::uint32_t>(other);
  // Another instance's publication keeps ours; a dead one's entry goes.
  doc.entries.push_back(entry(other, 200));
  // 0x3FFFFFF0 is 1073741808, far above the highest pid Linux hands out (4194304), so no live
  // process can have it.
  doc.entries.push_back(entry(0x3FFFFFF0, 300));
  ASSERT_TRUE(write_discovery_doc(file_, doc));
  ASSERT_TRUE(publish_discovery_entry(file_, entry(getpid(), 101)));  // a restart replaces ours
  using L = std::vector<std::pair<std::uint32_t, std::uint16_t>>;
  // From self 100, other 200 and dead 300, the publication drops the dead entry and our old one
  // and appends the new one at the end.
  EXPECT_EQ(listing(file_), (L{{o, 200}, {self, 101}}));
  discovery_withdraw(file_, 100);  // not our current port: ours stays
  EXPECT_EQ(listing(file_), (L{{o, 200}, {self, 101}}));
  discovery_withdraw(file_, 101);
  EXPECT_EQ(listing(file_), (L{{o, 200}}));
  kill(other, SIGKILL);
  // Reaping is needed: a killed child stays a zombie until then, and its pid would still look
  // alive.
  waitpid(other, nullptr, 0);
  // The pid is free for reuse after waitpid, so TearDown must not signal it.
  children_.clear();
  // No entry has port 1; the call shows that a withdrawal also clears out entries of dead
  // processes.
  discovery_withdraw(file_, 1);
  EXPECT_TRUE(read_discovery_doc(file_).entries.empty());
  EXPECT_TRUE(fs::exists(file_)) << "the file is never deleted";
  EXPECT_FALSE(fs::exists(lock_path_for(file_)));
}

TEST_F(DiscoveryTest, WrittenFormAndOptionalMembers) {
  DiscoveryEntry e = entry(getpid(), 7);
  e.serverUrl = "";
  e.session = "cloud";
  e.cloudUrl = "https://cloud.example";
  e.loggedInUser = DiscoveryUser{"ada", "Ada", std::nullopt};
  // With an empty mask the 0600 found below must come from the writer's own mode and not from the
  // environment.
  mode_t old = umask(0);
  // Two levels up from file_ is root_, so this is the same d.json that is read below.
  ASSERT_TRUE(write_discovery_doc(file_.parent_path().parent_path() / "d.json", DiscoveryDoc{1, {e}}));
  umask(old);
  fs::path f = root_ / "d.json";
  struct stat sb {};
  ASSERT_EQ(stat(f.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::ifstream in(f);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_NE(text.find("\"loggedInUser\": {\n        \"username\": \"ada\",\n        \"displayName\": \"Ada\"\n      },"),
            std::string::npos)
      << text;
  // The absent third member is left out altogether, not written as null.
  EXPECT_EQ(text.find("email"), std::string::npos);
  EXPECT_EQ(read_discovery_doc(f).entries.at(0).cloudUrl, "https://cloud.example");
  ASSERT_TRUE(write_discovery_doc(f, DiscoveryDoc{1, {}}));
  std::ifstream in2(f);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in2)), {}), "{\n  \"version\": 1,\n  \"entries\": []\n}");
}

TEST_F(DiscoveryTest, InvalidDocumentsReadAsEmptyAndAreRewritten) {
  const std::string good_entry = to_json(entry(getpid(), 1)).dump();
  // Covers broken JSON, a missing member, an incomplete entry, a key named twice and text after
  // the document.
  const std::vector<std::string> bad = {
      "{not json",
      R"({"entries":[]})",
      R"({"version":1})",
      R"({"version":1,"entries":[{"pid":1}]})",
      R"({"version":1,"version":1,"entries":[]})",
      R"({"version":1,"entries":[]} trailing)",
      R"({"version":1,"entries":[)" + good_entry + R"(],"x":1} )" + "{}",
  };
  for (const auto& text : bad) {
    write(file_, text);
    EXPECT_EQ(read_discovery_doc(file_).entries.size(), 0u) << text;
    // Version 0 sets a rejected document apart from a valid empty one, which reads as version 1.
    EXPECT_EQ(read_discovery_doc(file_).version, 0u) << text;
  }
  write(file_, R"({"version":1,"extra":true,"entries":[)" + good_entry + "]}");
  EXPECT_EQ(read_discovery_doc(file_).entries.size(), 1u) << "other members are ignored";
  write(file_, "{not json");
  // An unreadable file does not block publication: it counts as empty, and the result holds only
  // our entry.
  ASSERT_TRUE(publish_discovery_entry(file_, entry(getpid(), 9)));
  EXPECT_EQ(read_discovery_doc(file_).entries.size(), 1u);
}

TEST_F(DiscoveryTest, StaleLocksAreTakenOverAndLiveOnesTimeOut) {
  fs::path lock = lock_path_for(file_);
  write(lock, "12345");
  // Dates the lock 11 seconds back. The second lock below has the same content but a fresh time,
  // so age alone decides between takeover and waiting.
  timespec old_times[2] = {{time(nullptr) - 11, 0}, {time(nullptr) - 11, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), old_times, 0), 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(publish_discovery_entry(file_, entry(getpid(), 1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "taken at once";
  EXPECT_FALSE(fs::exists(lock));

  write(lock, "12345");  // held by a live writer that never lets go
  auto held = publish_discovery_entry(file_, entry(getpid(), 2));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "lock " + lock.string() + ": timed out");
  // The timed-out publication changed nothing: the entry with port 1 is still there.
  EXPECT_EQ(read_discovery_doc(file_).entries.at(0).port, 1);
}

}  // namespace
