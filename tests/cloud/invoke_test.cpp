// The headless driver against the loopback fake and a real secret service:
// the session in the key store across restarts, and concurrent calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app_config.h"
#include "cloud/session.h"
#include "fake_cloud.h"
#include "invoke_driver.h"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using testing_support::CloudRequest;
using testing_support::DriverRun;
using testing_support::FakeCloud;
using testing_support::TestResponse;

// Returns standard output only; a caller that cares about stderr redirects it in the command. The
// status is the raw wait status from pclose, so compare it with zero and don't read it as an exit
// code.
std::string shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// Each test gets its own fake server and directory, but the session entry in the secret service
// has a fixed name and is shared. Tests running side by side against one secret service would
// overwrite each other's session.
class KeyringCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tovel-cloud-XXXXXX";
    dir_ = mkdtemp(tmpl);
    data_ = dir_ / "data";
    fs::create_directories(data_);
    // The stream is a temporary, closed at the end of the statement, so the settings are on disk
    // before any driver starts.
    std::ofstream(data_ / "settings.json") << fake_.settings_json().dump();
    // Removes a session left by an earlier test or an aborted run. The semicolon makes the clear
    // run whether or not the lookup found anything.
    shell(lookup_command() + " >/dev/null 2>&1; secret-tool clear service " + cloud_keychain_service() +
          " account session");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every call starts the driver anew, so two calls in one test amount to a restart: only the data
  // directory, the key store and the fake carry state across.
  DriverRun run(const std::vector<std::string>& lines, std::vector<std::string> args = {}) {
    std::string input;
    for (auto& l : lines) input += l + "\n";
    return testing_support::run_tovel_invoke(TOVEL_INVOKE_BIN, dir_, data_, input, std::move(args));
  }
  static std::string lookup_command() {
    return "secret-tool lookup service " + cloud_keychain_service() + " account session";
  }
  // The address and code are given untidily on purpose, and the answer must show the normalised
  // address. The helper returns void because the ASSERT macros need that.
  void sign_in() {
    DriverRun r = run({R"({"cmd":"cloud_verify_code","args":{"email":"Ana@Studio.test","code":"123 456"}})"});
    ASSERT_TRUE(r.exited_zero()) << r.err;
    ASSERT_EQ(r.out.size(), 2u) << r.err;  // the event, then the answer
    ASSERT_EQ(r.out[1].dump(), R"({"ok":{"signedIn":true,"email":"ana@studio.test","userId":")" + fake_.user_id + "\"}}");
  }
  // Keeps the lines that answer a request, in printed order, and drops events, whose number a test
  // should not depend on.
  static std::vector<nlohmann::ordered_json> answers(const DriverRun& r) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& line : r.out) {
      if (line.contains("ok") || line.contains("err")) out.push_back(line);
    }
    return out;
  }

  FakeCloud fake_;
  fs::path dir_, data_;
};

TEST_F(KeyringCloud, TheSessionLivesInTheKeyStoreAcrossRestarts) {
  sign_in();
  EXPECT_EQ(cloud_keychain_service(), app_identifier() + "/cloud");
  std::string item = shell(lookup_command());
  auto bundle = nlohmann::ordered_json::parse(item);
  // The ordered JSON type keeps the keys as stored, so this also checks their order; the plain
  // type would sort them.
  std::vector<std::string> keys;
  for (auto& [k, v] : bundle.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"access", "refresh", "expiry", "user_id", "email"}));
  EXPECT_EQ(item, bundle.dump());  // compact
  EXPECT_EQ(bundle["user_id"], fake_.user_id);
  const std::string access = bundle["access"];
  const std::string refresh = bundle["refresh"];

  // No file of the data directory holds a token.
  for (auto& e : fs::recursive_directory_iterator(data_)) {
    if (!e.is_regular_file()) continue;
    std::string text = testing_support::slurp_file(e.path());
    EXPECT_EQ(text.find(access), std::string::npos) << e.path();
    EXPECT_EQ(text.find(refresh), std::string::npos) << e.path();
  }

  // Forgets the sign-in traffic, so the empty request log below proves that the restarted driver
  // answered from the key store alone.
  fake_.clear_requests();
  DriverRun fresh = run({R"({"cmd":"cloud_session"})"});
  ASSERT_TRUE(fresh.exited_zero()) << fresh.err;
  ASSERT_EQ(answers(fresh).size(), 1u);
  EXPECT_EQ(answers(fresh)[0]["ok"]["signedIn"], true);
  EXPECT_EQ(answers(fresh)[0]["ok"]["email"], "ana@studio.test");
  EXPECT_TRUE(fake_.requests().empty());

  // With the server gone, signing out must still succeed and still remove the stored session.
  fake_.stop();
  DriverRun out = run({R"({"cmd":"cloud_sign_out"})", R"({"cmd":"cloud_session"})"});
  ASSERT_TRUE(out.exited_zero()) << out.err;
  ASSERT_EQ(answers(out).size(), 2u);
  EXPECT_EQ(answers(out)[0].dump(), R"({"ok":{"signedIn":false}})");
  EXPECT_EQ(answers(out)[1].dump(), R"({"ok":{"signedIn":false}})");
  int status = 0;
  shell(lookup_command() + " 2>/dev/null", &status);
  // The lookup fails when no entry matches, which is how the removal is seen.
  EXPECT_NE(status, 0);
}

TEST_F(KeyringCloud, RemovingTheDeviceSignsOutOfTheCloudItself) {
  sign_in();
  // Read before the removal, since afterwards the entry is gone and the logout's token could not
  // be compared.
  const std::string access = nlohmann::ordered_json::parse(shell(lookup_command()))["access"];
  fake_.clear_requests();
  // Nobody signed out first: the removal does it on its own.
  DriverRun r = run({R"({"cmd":"local_data_remove_device","args":{"trashApp":false}})"});
  ASSERT_TRUE(r.exited_zero()) << r.err;
  ASSERT_EQ(answers(r).size(), 1u) << r.err;
  EXPECT_TRUE(answers(r)[0]["ok"].contains("removed")) << answers(r)[0];
  // Exactly one logout must reach the server, carrying the token of the stored session.
  auto logouts = fake_.requests_to("POST", "/auth/v1/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].bearer(), access);
  int status = 0;
  shell(lookup_command() + " 2>/dev/null", &status);
  EXPECT_NE(status, 0) << "the stored session is gone";
}

TEST_F(KeyringCloud, ParallelCallsOfADueSessionShareOneRenewal) {
  fake_.expires_in = 30;  // within every renewal margin
  sign_in();
  // Only the renewed token gets the long life. At 30 seconds it would be due again at once, and
  // the calls could renew more than once.
  fake_.expires_in = 3600;
  const std::string old_access = nlohmann::json::parse(shell(lookup_command()))["access"];
  fake_.clear_requests();
  // Holds the renewal open long enough for the other calls to arrive while it is still running.
  fake_.delay("POST", "/auth/v1/token", std::chrono::milliseconds(300));
  std::vector<std::string> lines;
  for (const char* name : {"get_me", "my_companies", "pd_list", "notif_list", "get_my_chips", "my_skills"}) {
    lines.push_back(std::string(R"({"cmd":"cloud_rpc","args":{"name":")") + name + R"("}})");
  }
  DriverRun r = run(lines, {"--parallel"});
  ASSERT_TRUE(r.exited_zero()) << r.err;
  auto got = answers(r);
  ASSERT_EQ(got.size(), 6u);
  std::set<long> seqs;
  for (auto& a : got) {
    ASSERT_TRUE(a.contains("ok")) << a.dump();
    seqs.insert(a["seq"].get<long>());
  }
  // A set, because parallel answers may come in any order; with six answers, it also shows that no
  // request was answered twice.
  EXPECT_EQ(seqs, (std::set<long>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(fake_.count("POST", "/auth/v1/token"), 1u);
  const std::string renewed = nlohmann::json::parse(shell(lookup_command()))["access"];
  EXPECT_NE(renewed, old_access);
  std::size_t rpcs = 0;
  for (const CloudRequest& req : fake_.requests()) {
    // The log also holds the renewal request. rfind with position 0 is a prefix test, leaving just
    // the remote calls, none of which may have gone out with the old token.
    if (req.path.rfind("/rest/v1/rpc/", 0) != 0) continue;
    ++rpcs;
    EXPECT_EQ(req.bearer(), renewed) << req.path;
  }
  EXPECT_EQ(rpcs, 6u);
}

TEST_F(KeyringCloud, ParallelDispatchesEachRequestWithoutWaitingForEarlierAnswers) {
  sign_in();
  // The first call is answered only once the driver has printed the second
  // one's answer, which cannot happen when requests wait for earlier answers.
  fake_.add_route([this](const CloudRequest& req) -> std::optional<TestResponse> {
    // Returning nothing hands the request on to the fake's usual answer, both here for other paths
    // and below once the wait is over.
    if (req.path != "/rest/v1/rpc/pd_list") return std::nullopt;
    // The limit keeps a driver that works strictly in order from hanging the test; it fails on the
    // order check instead.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls the driver's output file while the driver is still running, so an answer has to be
    // written out as soon as it is ready, not at exit.
    while (testing_support::slurp_file(dir_ / "out").find("\"pd_get\"") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  });
  DriverRun r = run({R"({"cmd":"cloud_rpc","args":{"name":"pd_list"}})", "",
                     R"({"cmd":"cloud_rpc","args":{"name":"pd_get"}})", "not json", R"({"cmd":"no_such_command"})"},
                    {"--parallel"});
  // Failed requests are reported as answers and leave the exit status at zero.
  ASSERT_TRUE(r.exited_zero()) << r.err;
  auto got = answers(r);
  ASSERT_EQ(got.size(), 4u);
  // These are positions in the printed output, whereas seq is the position in the input; comparing
  // the two shows the overtaking.
  long first_pd_list = -1, first_pd_get = -1;
  for (std::size_t i = 0; i < got.size(); ++i) {
    long seq = got[i]["seq"];
    if (seq == 0) first_pd_list = static_cast<long>(i);
    if (seq == 1) first_pd_get = static_cast<long>(i);
    if (seq == 2) {
      EXPECT_TRUE(got[i]["err"].is_string());
    }
    if (seq == 3) {
      EXPECT_EQ(got[i]["err"], "Command no_such_command not found");
    }
  }
  EXPECT_EQ(got[static_cast<std::size_t>(first_pd_list)]["ok"]["rpc"], "pd_list");
  EXPECT_EQ(got[static_cast<std::size_t>(first_pd_get)]["ok"]["rpc"], "pd_get");
  EXPECT_LT(first_pd_get, first_pd_list);  // the later request answered first
}

}  // namespace
}  // namespace tovel
