// Bridge targets and the admission rules, before any connection.
#include <gtest/gtest.h>

#include "tovel/tools/bridge.h"
#include "tovel/tools/catalog.h"

using namespace tovel;
using namespace tovel::tools;

// Checks, without a socket, how a bridge target is read from JSON, how a host is judged loopback,
// how a target is weighed against a plugin's grants and which tool names pass. The admission cases
// fill BridgeTarget directly, so they do not depend on the reader.
TEST(BridgeTarget, ReadsObjectsAndTriples) {
  auto o = read_bridge_target(Json::parse(R"({"transport":"tcp","host":"127.0.0.1","port":7220,"x":1})"));
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->port, 7220);
  auto a = read_bridge_target(Json::parse(R"(["ws","::1",0])"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->host, "::1");
  // 65536 is one past the largest port, while port 0 is read without complaint above. The array
  // form needs exactly three elements, so two and four both fail.
  for (const char* bad : {R"({"transport":"tcp","host":"h"})", R"({"transport":"tcp","host":"h","port":65536})",
                          R"({"transport":"tcp","host":"h","port":-1})", R"({"transport":"tcp","host":"h","port":7220.5})",
                          R"({"transport":"tcp","host":"h","port":"7220"})", R"(["tcp","h"])", R"(["tcp","h",1,2])",
                          R"("tcp")", R"({"transport":1,"host":"h","port":1})"}) {
    EXPECT_FALSE(read_bridge_target(Json::parse(bad))) << bad;
  }
}

TEST(BridgeTarget, LoopbackIsDecidedFromTheTextAlone) {
  for (const char* yes : {"LOCALHOST", "localhost", " 127.0.0.1 ", "127.45.0.9", "::1", "[::1]", "0:0:0:0:0:0:0:1"})
    EXPECT_TRUE(is_loopback_host(yes)) << yes;
  // An IPv4-mapped address, a trailing dot, a shortened form and a zero-padded part are all
  // refused, even where a resolver might lead them back to this machine.
  for (const char* no : {"::ffff:127.0.0.1", "0.0.0.0", "192.168.1.10", "localhost.", "127.0.0.1.example",
                         "127.1", "127.0.0.01", "my-workstation", "[::1", ""})
    EXPECT_FALSE(is_loopback_host(no)) << no;
}

TEST(BridgeTarget, AdmissionNeedsTheExactGrantAndRemoteOnlyWithItsOwn) {
  std::set<std::string> local = {"bridge:127.0.0.1:7220"};
  std::set<std::string> remote = {"bridge:remote"};
  struct Case {
    BridgeTarget target;
    const std::set<std::string>* grants;
    std::string message;  // empty: admitted
  };
  const Case cases[] = {
      {{"tcp", "127.0.0.1", 7220}, &local, ""},
      {{"tcp", "localhost", 7220}, &local, "plugin did not declare the 'bridge:localhost:7220' capability"},
      {{"TCP", "127.0.0.1", 7220}, &local, "unsupported bridge transport 'TCP' (tcp | http | ws)"},
      {{"tcp", "studio-box.invalid", 7220}, &local,
       "non-loopback target 'studio-box.invalid:7220' requires the admin-gated 'bridge:remote' grant"},
      {{"http", "studio-box.invalid", 80}, &remote, "plugin did not declare the 'bridge:studio-box.invalid:80' capability"},
  };
  for (const auto& c : cases) {
    auto r = admit_bridge_target(c.target, *c.grants);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().retryable, false);
    }
  }
}

TEST(ToolNames, FollowTheNameRule) {
  // The longest name here has 26 + 10 + 4 = 40 characters and passes; the one with 41 below fails,
  // as does a single character.
  for (const char* ok : {"a-", "0ab", "sagethumbs2k", "abcdefghijklmnopqrstuvwxyz0123456789abcd"})
    EXPECT_TRUE(is_valid_tool_name(ok)) << ok;
  for (const char* bad : {"a", "abcdefghijklmnopqrstuvwxyz0123456789abcde", "a_b", "a.b", "a b", "Ab", "-ab"})
    EXPECT_FALSE(is_valid_tool_name(bad)) << bad;
}
