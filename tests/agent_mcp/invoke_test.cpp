// The headless driver as a real child process over a data folder whose name
// is not UTF-8: agent access still answers, the path written lossily.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "invoke_driver.h"
#include "scoped_env.h"
#include "tovel/core/json.h"

using namespace tovel;
using tovel::testing_support::DriverProcess;
namespace fs = std::filesystem;

TEST(AgentInvoke, ADataFolderNamedInAnotherEncodingStillAnswers) {
  char tmpl[] = "/tmp/tovel-agent-invoke-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  // A data folder named from the environment is taken only as UTF-8, so the
  // other name comes from the XDG data home.
  const fs::path share_dir = root / "Dat\xe9n", data = share_dir / "Tovel", work = root / "work";
  fs::create_directories(data);
  fs::create_directories(work);
  tovel::testing::ScopedEnv home("HOME", (root / "home").c_str());
  tovel::testing::ScopedEnv config("XDG_CONFIG_HOME", (root / "home" / ".config").c_str());
  tovel::testing::ScopedEnv share("XDG_DATA_HOME", share_dir.c_str());
  {
    DriverProcess driver(TOVEL_INVOKE_BIN, work, data);
    auto line = [](const std::string& cmd, const Json& args) { return Json({{"cmd", cmd}, {"args", args}}).dump(); };
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
             {"agent_mcp_status", Json::object()}, {"agent_mcp_set_enabled", {{"enabled", false}}}}) {
      auto answer = driver.request(line(cmd, args));
      ASSERT_TRUE(answer) << cmd << ": " << testing_support::slurp_file(work / "err");
      ASSERT_TRUE(answer->contains("ok")) << cmd << ": " << answer->dump();
      const std::string file = (*answer)["ok"]["discoveryFile"].get<std::string>();
      EXPECT_TRUE(file.ends_with("/Dat\xef\xbf\xbdn/Tovel/agent-mcp-discovery.json")) << cmd << ": " << file;
      EXPECT_EQ((*answer)["ok"]["enabled"], false) << cmd;
    }
    EXPECT_EQ(driver.finish(), 0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
