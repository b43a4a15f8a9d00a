// The protocol SDK's own client over Streamable HTTP against the endpoint:
// it connects with the bearer header, lists the tools and calls them.
#include <cstdio>

#include "agent_fixture.h"

using namespace tovel;
using namespace tovel::testing_support;

namespace {

// Runs a node script as a child process that connects to the endpoint, and checks the JSON report
// it prints. A test starts the host, passes port and token on the command line through run, and
// parses what comes back. Both tests skip themselves when node or the SDK is not installed.
const std::filesystem::path kPeer = TOVEL_MCP_PEER_DIR;

// Both the package folder and a working node command are needed; the version call only serves for
// its exit status.
bool have_sdk() {
  return fs::exists(kPeer / "node_modules/@modelcontextprotocol/sdk") &&
         std::system("node --version >/dev/null 2>&1") == 0;
}

// Collects the command's standard output until it ends. If popen fails the result is empty, which
// the callers then notice as a report that does not parse.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class SdkClientTest : public AgentFixture {};

TEST_F(SdkClientTest, TheSdkClientConnectsListsAndCalls) {
  if (!have_sdk()) GTEST_SKIP() << "node or the MCP SDK is missing (scripts/setup installs them)";
  std::uint16_t port = start_studio();
  Json calls = Json::array({
      {{"name", "diag_status"}},
      {{"name", "diag_readLogs"}, {"arguments", {{"limit", 3}}}},
      {{"name", "app_listChips"}},
      {{"name", "app_getSettings"}},
      {{"name", "app_openSurface"}, {"arguments", {{"surface", "settings:agentaccess"}}}},
      {{"name", "app_updateSettings"}, {"arguments", {{"settings", {{"launchAtLogin", "soon"}}}}}},
      {{"name", "no_such_tool"}},
  });
  // The calls go through the shell in single quotes, so no value in them may contain a single
  // quote.
  std::string out = run("node " + (kPeer / "agent-client.mjs").string() + " http://127.0.0.1:" + std::to_string(port) +
                        "/mcp " + token() + " '" + calls.dump() + "'");
  // With exceptions turned off, bad text gives a discarded value, and the next line can print the
  // raw output.
  Json report = Json::parse(out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << out;
  ASSERT_FALSE(report.contains("failure")) << report.dump();
  EXPECT_EQ(report["serverInfo"]["name"], "tovel-app");
  EXPECT_EQ(report["instructions"].get<std::string>().size(), 230u);
  // An array comparison, so the order of the tools counts as well as their names.
  EXPECT_EQ(report["tools"], Json({"diag_readLogs", "diag_status", "app_listChips", "app_getSettings",
                                   "app_updateSettings", "app_openSurface", "app_invokeAction", "app_readChipState"}));
  const Json& r = report["calls"];
  ASSERT_EQ(r.size(), 7u);
  // The first five calls succeed. The sixth gives launchAtLogin a string and fails inside the
  // tool, with isError set; the seventh names an unknown tool and comes back as the protocol error
  // -32602 instead.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r[i]["isError"], false) << r[i].dump();
  EXPECT_EQ(Json::parse(r[0]["text"].get<std::string>())["loggedInUser"]["displayName"], "Ada Lovelace");
  EXPECT_EQ(r[4]["text"], "{\n  \"ok\": true\n}");
  EXPECT_EQ(r[5]["isError"], true);
  EXPECT_TRUE(r[5]["text"].get<std::string>().starts_with("error: invalid settings object: "));
  EXPECT_EQ(r[6]["code"], -32602);
  bool opened = false;
  // The tool's answer only says ok, so the recorded events are searched to show that the surface
  // was really requested.
  for (const auto& [name, p] : events()) {
    opened |= name == "engine-event" && p.value("type", "") == "openSurface" && p["surface"] == "settings:agentaccess";
  }
  EXPECT_TRUE(opened);
}

TEST_F(SdkClientTest, TheSdkClientWithAWrongTokenIsRefused) {
  if (!have_sdk()) GTEST_SKIP() << "node or the MCP SDK is missing (scripts/setup installs them)";
  std::uint16_t port = start_studio();
  // The token has the 64 characters of a real one, so the refusal does not come from its length.
  std::string out =
      run("node " + (kPeer / "agent-client.mjs").string() + " http://127.0.0.1:" + std::to_string(port) + "/mcp " +
          std::string(64, '0'));
  Json report = Json::parse(out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << out;
  ASSERT_TRUE(report.contains("failure"));
  EXPECT_NE(report["failure"].get<std::string>().find("invalid or missing token"), std::string::npos) << report.dump();
}

}  // namespace
