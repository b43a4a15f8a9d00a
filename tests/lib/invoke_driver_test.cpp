// The headless driver as a user runs it: a child process fed JSON lines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "../support/invoke_child.h"
#include "tovel/core/json.h"

namespace fs = std::filesystem;
using tovel::Json;

namespace {

using DriverRun = tovel::testing_support::InvokeRun;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class InvokeDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-invoke-XXXXXX";
    // mkdtemp replaces the X's in the buffer it is given, so the template has to be a writable
    // array and not a pointer to a literal.
    dir_ = mkdtemp(tmpl);
    data_ = dir_ / "data";
    fs::create_directories(data_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  DriverRun run(const std::string& input, std::vector<std::string> args = {}) {
    return tovel::testing_support::run_invoke(TOVEL_INVOKE_BIN, dir_, data_, input, std::move(args));
  }
  fs::path dir_, data_;
};

}  // namespace

TEST_F(InvokeDriver, AnswersEachRequestInOrderAndExitsZero) {
  // Five lines go in and five answers must come out. The line that is not JSON takes up an answer
  // too, so index n in r.out belongs to input line n.
  DriverRun r = run(
      R"({"cmd":"engine_api_version"})"
      "\n"
      R"({"cmd":"Get_settings"})"
      "\n"
      "not json\n"
      R"({"cmd":"get_snapshot","args":{"x":1}})"
      "\n"
      R"({"cmd":"get_settings","raw":"AAEC","headers":{"X-Tovel-Org":"o"}})"
      "\n");
  // r.status is a raw wait status, so the exit code has meaning once WIFEXITED holds.
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  ASSERT_EQ(r.out.size(), 5u);
  EXPECT_EQ(r.out[0].dump(), R"({"ok":"0.28.0"})");
  // Command names are matched with their case: the capital G is enough to miss get_settings.
  EXPECT_EQ(r.out[1].dump(), R"({"err":"Command Get_settings not found"})");
  EXPECT_TRUE(r.out[2]["err"].is_string());
  EXPECT_EQ(r.out[3]["ok"]["apiVersion"], "0.28.0");
  EXPECT_EQ(r.out[3]["ok"]["modules"]["source"], "local");
  // A command without arguments runs whatever body it is sent.
  EXPECT_EQ(r.out[4].dump(), R"({"ok":{"launchAtLogin":false}})");
}

TEST_F(InvokeDriver, CorruptSettingsAreQuarantinedAndMissingModulesWritten) {
  // The temporary stream is destroyed at the semicolon, which flushes and closes the file before
  // the child starts.
  std::ofstream(data_ / "settings.json") << "";
  DriverRun r = run(R"({"cmd":"get_settings"})"
              "\n");
  EXPECT_EQ(r.out.at(0).dump(), R"({"ok":{"launchAtLogin":false}})");
  // The reason inside the parentheses is not pinned, so the message is checked in two parts around
  // it.
  EXPECT_NE(r.err.find("[tovel-stores] " + (data_ / "settings.json").string() + " is corrupt ("), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("); quarantining\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(data_ / "settings.json.corrupt"));
  // Asking for the settings also leaves a default modules.json, indented by two spaces and without
  // a final newline.
  EXPECT_EQ(slurp(data_ / "modules.json"), "{\n  \"modules\": [],\n  \"source\": \"local\",\n  \"updatedAt\": 0\n}");
}
