// The session gate with a moved clock, the studio server's answers, and the
// cloud branch behind a fake cloud link.
#include <fstream>

#include "agent_fixture.h"
#include "agent_mcp/rpc_methods.h"
#include "agent_mcp/session_gate.h"

using namespace tovel;
using namespace tovel::testing_support;

namespace {

class FakeCloud : public CloudLink {
 public:
  std::optional<CloudUser> signed_in_user() override {
    std::lock_guard lock(mu);
    return user;
  }
  std::expected<CloudAnswer, std::string> fetch_user(const std::string& resource) override {
    std::lock_guard lock(mu);
    // The count goes up before the answer is looked at, so failed questions are counted too.
    ++fetches;
    last_resource = resource;
    // An error here means that no answer came at all, which the gate reports as offline. An HTTP
    // refusal is a CloudAnswer with its status.
    if (!answer) return std::unexpected(std::string("no answer"));
    return *answer;
  }
  std::string base_url() override { return "https://cloud.example"; }

  std::mutex mu;
  std::optional<CloudUser> user;
  std::optional<CloudAnswer> answer;
  int fetches = 0;
  std::string last_resource;
};

class GateTest : public AgentFixture {
 protected:
  void SetUp() override {
    // The base must be set up first because app() is used right after it. The fake is then
    // registered before the test body runs, and cloud_ keeps a second reference for changing it.
    AgentFixture::SetUp();
    cloud_ = std::make_shared<FakeCloud>();
    app().manage<CloudLink>(cloud_);
  }
  void cloud_sign_in(std::string id, std::string body, long status = 200) {
    // User and answer change under one lock, so a caller that has seen the new user cannot then be
    // given the old answer.
    std::lock_guard lock(cloud_->mu);
    cloud_->user = CloudUser{std::move(id), std::nullopt};
    cloud_->answer = CloudAnswer{status, std::move(body)};
  }
  std::shared_ptr<FakeCloud> cloud_;
};

// Turns the four outcomes into one line each, such as "confirmed u1/Una", so that tables can
// compare them. Offline is taken with std::get as the last case; a further alternative would throw
// there.
std::string outcome_text(const GateOutcome& o) {
  if (auto* c = std::get_if<gate::Confirmed>(&o)) return "confirmed " + c->caller.username + "/" + c->caller.displayName;
  if (std::holds_alternative<gate::NotSignedIn>(o)) return "not signed in";
  if (auto* r = std::get_if<gate::Refused>(&o)) return "refused " + r->message;
  return "offline " + std::get<gate::Offline>(o).message;
}

TEST_F(GateTest, StudioAnswersAndTheCache) {
  EXPECT_EQ(outcome_text(mcp_session_gate(app())), "not signed in");
  // Without a session the gate answers by itself and asks no server.
  EXPECT_EQ(me_calls(), 0);
  sign_in(team_->url("/"));  // the trailing "/" is dropped before "/v1/me"

  struct Case {
    unsigned status;
    std::string body;
    std::string want;
  };
  // A missing or empty displayName falls back to the id. A 200 without a usable id counts as
  // offline and not as a refusal, since the server has not turned the session down.
  const std::vector<Case> cases = {
      {200, R"({"id":"u1"})", "confirmed u1/u1"},
      {200, R"({"id":"u1","displayName":""})", "confirmed u1/u1"},
      {200, R"({"displayName":"x"})", "offline me body carried no id"},
      {200, "not json", "offline me body: "},
      {500, "", "offline HTTP 500"},
      {403, std::string(500, 'x'), "refused HTTP 403 " + std::string(120, 'x')},
  };
  for (const auto& c : cases) {
    // Without this the confirmation from the first row would still be fresh and would answer the
    // later rows.
    clear_gate_cache(*st_);
    set_me(c.status, c.body);
    std::string got = outcome_text(mcp_session_gate(app()));
    // Only the beginning is compared, because the row for a broken body ends in the parser's own
    // text.
    EXPECT_TRUE(got.starts_with(c.want)) << got << " for " << c.body;
  }

  clear_gate_cache(*st_);
  set_me(200, R"({"id":"u1","displayName":"Una"})");
  EXPECT_EQ(outcome_text(mcp_session_gate(app())), "confirmed u1/Una");
  // The baseline for a timeline that starts at the confirmation: at 44 s the cache answers, at 46
  // s the server is asked and its 503 is bridged by the cached caller, and at 91 s that grace is
  // over and the same 503 shows as offline.
  int calls = me_calls();
  clock_ += 44'000;
  EXPECT_EQ(outcome_text(mcp_session_gate(app())), "confirmed u1/Una");
  EXPECT_EQ(me_calls(), calls) << "fresh for 45 s";
  clock_ += 2'000;
  set_me(503, "");
  EXPECT_EQ(outcome_text(mcp_session_gate(app())), "confirmed u1/Una") << "offline grace";
  EXPECT_EQ(me_calls(), calls + 1);
  clock_ += 45'000;
  EXPECT_EQ(outcome_text(mcp_session_gate(app())), "offline HTTP 503");

  // Another server URL does not use the other one's confirmation.
  set_me(200, R"({"id":"u1"})");
  (void)mcp_session_gate(app());
  TestHttpServer other([](const TestRequest&) { return TestHttpServer::reply(401, " go away "); });
  sign_in(other.url(""));
  // The confirmation just made for the first URL is still young, yet it is not used, because the
  // cache belongs to one session.
  EXPECT_EQ(outcome_text(mcp_session_gate(app())), "refused HTTP 401 go away");
  std::lock_guard lock(st_->gate_mu);
  // A refusal leaves no caller behind that a later offline answer could fall back on.
  EXPECT_FALSE(st_->gate_cache.caller.has_value());
}

TEST_F(GateTest, CloudCallerAndCompany) {
  // The full_name holds only blanks, so it counts as missing and name is used; the email becomes
  // the username.
  cloud_sign_in("c-1", R"({"id":"c-1","email":"ada@example.org","user_metadata":{"full_name":"  ","name":"Ada L"}})");
  EXPECT_EQ(session_mode(app()).kind, SessionMode::Kind::Cloud);
  // A company for another user is not attached; one for this user is.
  {
    std::lock_guard lock(st_->company_mu);
    st_->cloud_company = CloudCompany{"c-2", "org-x", std::nullopt, std::nullopt};
  }
  auto o = mcp_session_gate(app());
  ASSERT_TRUE(std::holds_alternative<gate::Confirmed>(o)) << outcome_text(o);
  const McpCaller& c = std::get<gate::Confirmed>(o).caller;
  EXPECT_EQ(c.username, "ada@example.org");
  EXPECT_EQ(c.displayName, "Ada L");
  EXPECT_TRUE(c.cloud);
  EXPECT_FALSE(c.company);
  EXPECT_EQ(cloud_->last_resource, "user");

  // The orgId is trimmed and a null role becomes an empty optional.
  auto set = call("agent_mcp_set_cloud_company", {{"orgId", "  org-1 "}, {"name", "Studio"}, {"role", nullptr}});
  ASSERT_TRUE(set.ok);
  auto again = std::get<gate::Confirmed>(mcp_session_gate(app())).caller;
  ASSERT_TRUE(again.company);
  EXPECT_EQ(again.company->orgId, "org-1");
  EXPECT_EQ(again.company->name, "Studio");
  EXPECT_FALSE(again.company->role);
  // The new company shows although the cloud was not asked again: it is attached to the caller on
  // each pass and is not part of the cached answer.
  EXPECT_EQ(cloud_->fetches, 1) << "cached";
  // An orgId that is empty after trimming removes the company.
  call("agent_mcp_set_cloud_company", {{"orgId", "   "}});
  EXPECT_FALSE(std::get<gate::Confirmed>(mcp_session_gate(app())).caller.company);

  struct Case {
    std::string body;
    std::string want;
  };
  // The username is the email or else the id, and displayName falls back to the username. An
  // answer for another id is refused as 403 although its own HTTP status was 200.
  const std::vector<Case> cases = {
      {R"({"id":"c-1"})", "confirmed c-1/c-1"},
      {R"({"id":"c-1","email":"e@x","user_metadata":{}})", "confirmed e@x/e@x"},
      {R"({"email":"e@x"})", "offline user body carried no id"},
      {R"({"id":"c-9"})", "refused HTTP 403 cloud session belongs to a different account"},
  };
  for (const auto& k : cases) {
    clear_gate_cache(*st_);
    cloud_sign_in("c-1", k.body);
    EXPECT_EQ(outcome_text(mcp_session_gate(app())), k.want);
  }
  // No answer while the user is still signed in: offline.
  {
    std::lock_guard lock(cloud_->mu);
    cloud_->answer.reset();
  }
  // The cache was cleared before the last row and that row was a refusal, so there is no earlier
  // caller to bridge the gap.
  EXPECT_EQ(outcome_text(mcp_session_gate(app())), "offline no answer");

  // The studio session wins when both exist.
  sign_in(team_->url(""));
  // The cloud user is still signed in at this point, so both sessions really exist.
  EXPECT_EQ(session_mode(app()).kind, SessionMode::Kind::Studio);
}

TEST_F(GateTest, CloudModeHostPublishesTheCloudUrlAndStopsOnRefusal) {
  cloud_sign_in("c-1", R"({"id":"c-1","email":"ada@example.org"})");
  enable();
  // Setting fields on the fake tells nobody, so the session change has to be reported by hand.
  mcp_on_session_change(app());
  std::uint16_t port = wait_listening();
  DiscoveryDoc doc = read_discovery_doc(discovery_file());
  ASSERT_EQ(doc.entries.size(), 1u);
  // In cloud mode serverUrl is present but empty, and cloudUrl carries the address instead.
  EXPECT_EQ(doc.entries[0].serverUrl, "");
  EXPECT_EQ(doc.entries[0].session, "cloud");
  EXPECT_EQ(doc.entries[0].cloudUrl, "https://cloud.example");
  EXPECT_EQ(doc.entries[0].loggedInUser->email, "ada@example.org");
  EXPECT_EQ(status()["session"], "cloud");

  auto init = rpc(port, {{"id", 1}, {"method", "initialize"}});
  Json r = init->json()["result"];
  EXPECT_EQ(r["instructions"], kInstructionsCloud);
  EXPECT_EQ(r["tovel"]["session"], "cloud");
  EXPECT_EQ(r["tovel"]["cloudUrl"], "https://cloud.example");
  EXPECT_TRUE(r["tovel"]["loggedInUser"]["company"].is_null());
  // The tool returns its report as text inside the result, so that text is parsed as JSON a second
  // time.
  Json diag = Json::parse(tool(port, "diag_status")["result"]["content"][0]["text"].get<std::string>());
  EXPECT_TRUE(diag["imageTag"].is_null());
  EXPECT_TRUE(diag["studioServer"].get<std::string>().starts_with("not connected"));

  // 50 s is past the 45 s for which a confirmation is fresh, so the next request has to ask the
  // cloud.
  clock_ += 50'000;
  cloud_sign_in("c-1", "expired", 401);
  auto refused = rpc(port, {{"id", 2}, {"method", "ping"}});
  EXPECT_EQ(refused->json()["error"]["message"], "session refused: HTTP 401 expired");
  EXPECT_TRUE(eventually([&] { return status()["listening"] == false; }));
  // The host is taken out of the state before its stop is logged, so the
  // status can read "not listening" a moment before the line is written.
  EXPECT_TRUE(eventually([] {
    for (const auto& e : log_ring_snapshot()) {
      if (e.message == "app-mcp stopped: Tovel Cloud refused the session (HTTP 401)") return true;
    }
    return false;
  }));
}

TEST_F(GateTest, CloudSignOutKeepsAStudioHostButClearsTheCompany) {
  cloud_sign_in("c-1", R"({"id":"c-1"})");
  call("agent_mcp_set_cloud_company", {{"orgId", "org-1"}});
  std::uint16_t port = start_studio();
  {
    std::lock_guard lock(cloud_->mu);
    // Only the cloud user goes away; the studio session that the host runs on is untouched.
    cloud_->user.reset();
  }
  mcp_on_session_change(app());
  // The same port shows that the host was kept and not restarted.
  EXPECT_EQ(status()["port"], port);
  std::lock_guard lock(st_->company_mu);
  EXPECT_FALSE(st_->cloud_company.has_value());
}

TEST_F(GateTest, StoppingWhenNothingRunsOnlyClearsTheCache) {
  sign_in(team_->url(""));
  ASSERT_TRUE(std::holds_alternative<gate::Confirmed>(mcp_session_gate(app())));
  {
    std::lock_guard lock(st_->gate_mu);
    ASSERT_TRUE(st_->gate_cache.caller) << "the confirmed caller is cached";
  }
  // This text is no valid discovery document, so a stop that rewrote the file would be noticed.
  std::ofstream(discovery_file()) << "left alone";
  app_mcp_stop(app(), "nothing to stop");
  {
    std::lock_guard lock(st_->gate_mu);
    // Key, caller and time are reset together; a key left behind could pair an old session with a
    // later caller.
    EXPECT_FALSE(st_->gate_cache.key.signed_in());
    EXPECT_FALSE(st_->gate_cache.caller);
    EXPECT_EQ(st_->gate_cache.confirmedAt, 0u);
  }
  for (const auto& e : log_ring_snapshot()) EXPECT_EQ(e.message.find("nothing to stop"), std::string::npos);
  std::ifstream in(discovery_file());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "left alone");
}

TEST(AgentPrefs, OnlyABooleanEnabledTurnsItOn) {
  EXPECT_TRUE(read_agent_mcp_prefs(R"({"enabled": true})"));
  EXPECT_FALSE(read_agent_mcp_prefs(R"({"enabled": "true"})"));
  // A key given twice turns the switch off, even though both values are true.
  EXPECT_FALSE(read_agent_mcp_prefs(R"({"enabled": true, "enabled": true})"));
  EXPECT_FALSE(read_agent_mcp_prefs(""));
}

}  // namespace
