// The headless driver as a real child process over a data folder whose
// knowledge index nests past the reader's limit: the index is moved aside at
// start, and the program starts and serves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "invoke_driver.h"
#include "scoped_env.h"
#include "tovel/core/json.h"
#include "ui_chip.h"

using namespace tovel;
using tovel::testing_support::DriverProcess;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string line(const std::string& cmd, const Json& args) { return Json({{"cmd", cmd}, {"args", args}}).dump(); }

}  // namespace

TEST(KnowledgeInvoke, ADeepIndexIsMovedAsideAtStart) {
  // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tovel-knowledge-invoke-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path data = root / "data", work = root / "work";
  fs::create_directories(data / "knowledge");
  fs::create_directories(work);
  fs::create_directories(root / "home");
  // The child process inherits these variables, so its home, config, data and cache folders all
  // lie under the test root and the user's own are left alone.
  tovel::testing::ScopedEnv home("HOME", (root / "home").c_str());
  tovel::testing::ScopedEnv config("XDG_CONFIG_HOME", (root / "home" / ".config").c_str());
  tovel::testing::ScopedEnv share("XDG_DATA_HOME", (root / "home" / ".local" / "share").c_str());
  tovel::testing::ScopedEnv cache("XDG_CACHE_HOME", (root / "home" / ".cache").c_str());
  testing_support::write_ui_chip(data, "notes", {"knowledge:read"});
  const std::string deep = read_file(TOVEL_FINDINGS_DIR "/knowledge_index/knowledge-index-deep.json");
  // read_file returns an empty string for a file it can't open, so the size check also catches a
  // missing input file.
  ASSERT_EQ(deep.size(), 200'000u);
  // The temporary stream is closed at the end of this statement, so the index is fully on disk
  // before the driver starts.
  std::ofstream(data / "knowledge" / "index.json", std::ios::binary) << deep;
  {
    // The inner block ends the first process before its files are checked and a second one starts
    // on the same data folder.
    DriverProcess driver(TOVEL_INVOKE_BIN, work, data);
    auto docs = driver.request(line("caps_knowledge_docs", {{"pluginId", "notes"}}));
    ASSERT_TRUE(docs) << read_file(work / "err");
    EXPECT_EQ(*docs, Json({{"ok", Json::array()}})) << docs->dump();
    EXPECT_EQ(driver.finish(), 0);
  }
  EXPECT_FALSE(fs::exists(data / "knowledge" / "index.json"));
  // The index is kept byte for byte under the new name, so nothing in it is lost.
  EXPECT_EQ(read_file(data / "knowledge" / "index.json.corrupt"), deep);
  const std::string err = read_file(work / "err");
  EXPECT_NE(err.find("index.json is corrupt (recursion limit exceeded at line 1 column 128); quarantining"),
            std::string::npos)
      << err;
  // The next start finds no index and starts as well.
  DriverProcess again(TOVEL_INVOKE_BIN, work, data);
  auto docs = again.request(line("caps_knowledge_docs", {{"pluginId", "notes"}}));
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->contains("ok"));
  again.finish();
  std::error_code ec;
  // The overload with an error code doesn't throw, so a failed clean-up can't fail the test.
  fs::remove_all(root, ec);
}
