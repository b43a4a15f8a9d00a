// The cloud commands as the interface calls them, against the loopback fake.
#include <gtest/gtest.h>

#include <atomic>

#include "cloud/config.h"
#include "cloud/session.h"
#include "cloud_fixture.h"
#include "tovel/core/log.h"

namespace tovel {
namespace {

using testing_support::Answer;
using testing_support::CloudTest;
using testing_support::FakeCloud;

using CloudCommands = CloudTest;

// The fallback for `retryable` is the opposite of what is expected, so an answer without the field
// fails: with false expected, a missing field reads as true.
void expect_refusal(const Answer& a, const std::string& code, const std::string& message, bool retryable) {
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.value("code", ""), code) << a.value.dump();
  EXPECT_EQ(a.value.value("message", ""), message) << a.value.dump();
  EXPECT_EQ(a.value.value("retryable", !retryable), retryable) << a.value.dump();
}

TEST_F(CloudCommands, SendCodeSendsTheNormalisedAddressWithoutABearer) {
  Answer a = call("cloud_send_code", {{"email", "  Ana@Studio.TEST \u3000"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_TRUE(a.value.is_null());
  auto sent = fake.requests_to("POST", "/auth/v1/otp");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"create_user":true,"email":"ana@studio.test"})");
  EXPECT_EQ(sent[0].header("apikey"), FakeCloud::kKey);
  EXPECT_EQ(sent[0].header("user-agent"), "Tovel-Desktop");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_FALSE(current_cloud_session(app()));
}

TEST_F(CloudCommands, SendCodeRefusesBadAddressesBeforeAnyRequest) {
  // In turn: a tab inside the address, nothing before the @, a domain without a dot, a domain that
  // starts with a dot, and one that ends with a dot.
  for (const char* bad : {"ana\t@studio.test", "@studio.test", "ana@studio", "ana@.studio.test", "ana@studio.test."}) {
    expect_refusal(call("cloud_send_code", {{"email", bad}}), "invalidArgument",
                   "cloud:email_address_invalid: enter a valid email address", false);
  }
  EXPECT_TRUE(fake.requests().empty());
  // An absent argument is caught before the command's own checks, so the answer is a plain string
  // and not an object with a code.
  Answer missing = call("cloud_send_code", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.value.is_string());  // the reader's own text
}

// Each scripted reply answers the next matching request. When the body names an error, its code
// and text are kept; when it does not, they are made from the status, so 500 gives
// "unexpected_failure: HTTP 500" and 400 gives "http_400: HTTP 400". Of these three, only the 400
// is not worth a retry.
TEST_F(CloudCommands, SendCodeFailuresKeepTheirCodeAndText) {
  fake.script_once("POST", "/auth/v1/otp",
                   FakeCloud::json_reply(429, {{"error_code", "over_email_send_rate_limit"},
                                               {"msg", "email rate limit exceeded"}}));
  expect_refusal(call("cloud_send_code", {{"email", "ana@studio.test"}}), "busy",
                 "cloud:over_email_send_rate_limit: email rate limit exceeded", true);
  fake.script_once("POST", "/auth/v1/otp", FakeCloud::json_reply(500, nullptr));
  expect_refusal(call("cloud_send_code", {{"email", "ana@studio.test"}}), "internal",
                 "cloud:unexpected_failure: HTTP 500", true);
  fake.script_once("POST", "/auth/v1/otp", FakeCloud::json_reply(400, nullptr));
  expect_refusal(call("cloud_send_code", {{"email", "ana@studio.test"}}), "invalidArgument",
                 "cloud:http_400: HTTP 400", false);
  // With the server stopped the request fails in transport. Only the start of the message is
  // compared, since the rest is the transport's own wording.
  fake.stop();
  Answer down = call("cloud_send_code", {{"email", "ana@studio.test"}});
  EXPECT_EQ(down.value["code"], "internal");
  EXPECT_EQ(down.value["retryable"], true);
  EXPECT_EQ(message(down).rfind("cloud:network: couldn't reach Tovel Cloud (send code): ", 0), 0u) << message(down);
}

// One sign-in must show the same session in four places: the answer, the event, the key store and
// memory. The address is normalised as for sending a code, and the space is taken out of "123 456"
// before it is sent.
TEST_F(CloudCommands, VerifyCodeStoresAnnouncesAndAnswersTheSession) {
  Answer a = call("cloud_verify_code", {{"email", " ANA@studio.test"}, {"code", "123 456"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(), R"({"signedIn":true,"email":"ana@studio.test","userId":")" + fake.user_id + "\"}");
  auto sent = fake.requests_to("POST", "/auth/v1/verify");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":"ana@studio.test","token":"123456","type":"email"})");
  EXPECT_FALSE(sent[0].header("authorization"));
  ASSERT_EQ(session_events().size(), 1u);
  EXPECT_EQ(session_events()[0], a.value);
  // Parsed back from the stored text and compared with the session in memory, so anything lost in
  // writing the bundle would show here.
  auto stored = session_from_bundle(stored_item().value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored, current_cloud_session(app()));
  EXPECT_EQ(stored->user_id, fake.user_id);
}

TEST_F(CloudCommands, VerifyCodeRefusesLocallyAndKeepsThePreviousSession) {
  sign_in();
  auto before = current_cloud_session(app());
  fake.clear_requests();
  // Codes of 5 and 11 digits, an incomplete domain and a code of letters give one and the same
  // message, so the answer does not say which part was wrong.
  for (auto [email, code] : {std::pair{"ana@studio.test", "12345"}, std::pair{"ana@studio.test", "12345678901"},
                             std::pair{"ana@studio", "123456"}, std::pair{"ana@studio.test", "abcdef"}}) {
    expect_refusal(call("cloud_verify_code", {{"email", email}, {"code", code}}), "invalidArgument",
                   "cloud:otp_invalid: check the code and try again", false);
  }
  EXPECT_TRUE(fake.requests().empty());
  // The cloud's refusal, and a reply that is no session, change nothing either.
  expect_refusal(call("cloud_verify_code", {{"email", "ana@studio.test"}, {"code", "999999"}}), "invalidArgument",
                 "cloud:otp_expired: Token has expired or is invalid", false);
  // A 200 is not enough to count as a sign-in. This reply has tokens but no user, and the next has
  // no access token; both must be refused before anything is stored.
  fake.script_once("POST", "/auth/v1/verify", FakeCloud::json_reply(200, {{"access_token", "a-1234567"},
                                                                          {"refresh_token", "r-1234567"}}));
  expect_refusal(call("cloud_verify_code", {{"email", "ana@studio.test"}, {"code", "123456"}}), "internal",
                 "cloud: sign-in response had no user", false);
  fake.script_once("POST", "/auth/v1/verify", FakeCloud::json_reply(200, {{"token", "x"}}));
  Answer bad = call("cloud_verify_code", {{"email", "ana@studio.test"}, {"code", "123456"}});
  EXPECT_EQ(message(bad), "cloud: verify json: missing field `access_token`");
  // Memory and key store are both checked, since a failed sign-in could otherwise replace one and
  // leave the other.
  EXPECT_EQ(current_cloud_session(app()), before);
  EXPECT_EQ(session_from_bundle(*stored_item()), before);
}

TEST_F(CloudCommands, SessionAnswersFromMemoryAndWakesAgentAccessOnlyWhenSignedIn) {
  std::atomic<int> woken{0};
  // Only the second hook is set; it counts how often cloud_session wakes agent access. The final
  // count of 1 also shows that signing in did not call it.
  set_cloud_agent_hooks(app(), {nullptr, [&](App&) { ++woken; }});
  Answer out = call("cloud_session");
  EXPECT_EQ(out.value.dump(), R"({"signedIn":false})");
  EXPECT_EQ(woken.load(), 0);
  // Without an address the answer leaves the `email` key out and does not send null. This has to
  // be set before signing in, because cloud_session answers from memory and makes no request.
  fake.user_has_email = false;
  sign_in();
  fake.clear_requests();
  Answer in = call("cloud_session");
  EXPECT_EQ(in.value.dump(), R"({"signedIn":true,"userId":")" + fake.user_id + "\"}");
  EXPECT_EQ(woken.load(), 1);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CloudCommands, SignOutEndsTheSessionEvenWhenTheCloudIsGone) {
  sign_in();
  // Copied first, because signing out removes the session from which it is read. The logout
  // request must still carry this token.
  const std::string access = current_cloud_session(app())->access;
  Answer a = call("cloud_sign_out");
  EXPECT_EQ(a.value.dump(), R"({"signedIn":false})");
  auto logout = fake.requests_to("POST", "/auth/v1/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].query, "scope=local");
  EXPECT_EQ(logout[0].bearer(), access);
  EXPECT_FALSE(stored_item());

  sign_in();
  // The logout request can no longer succeed, but the stored item and the session in memory must
  // go all the same.
  fake.stop();
  EXPECT_EQ(call("cloud_sign_out").value.dump(), R"({"signedIn":false})");
  EXPECT_FALSE(stored_item());
  EXPECT_FALSE(current_cloud_session(app()));
  EXPECT_EQ(session_events().back().dump(), R"({"signedIn":false})");

  // Signed out already: no request, still announced.
  const std::size_t events = session_events().size();
  EXPECT_EQ(call("cloud_sign_out").value.dump(), R"({"signedIn":false})");
  EXPECT_EQ(session_events().size(), events + 1);
}

// The cases pin the order of the checks. A bad name with bad arguments is refused for its name;
// bad arguments while signed out are refused as arguments; only a call with nothing else wrong is
// told to sign in. The name must match exactly: neither a capital letter nor a trailing space is
// forgiven.
TEST_F(CloudCommands, RpcChecksNameThenArgumentsBeforeAnyRequest) {
  expect_refusal(call("cloud_rpc", {{"name", "Get_me"}, {"args", Json::array()}}), "permissionDenied",
                 "cloud: `Get_me` is not an allowed Tovel Cloud call", false);
  expect_refusal(call("cloud_rpc", {{"name", "get_me "}}), "permissionDenied",
                 "cloud: `get_me ` is not an allowed Tovel Cloud call", false);
  for (Json args : {Json::array(), Json("x"), Json(3), Json(true)}) {
    expect_refusal(call("cloud_rpc", {{"name", "get_me"}, {"args", args}}), "invalidArgument",
                   "cloud: rpc args must be an object", false);
  }
  // Leaving `args` out is allowed, so the only thing left to refuse here is the missing session.
  expect_refusal(call("cloud_rpc", {{"name", "get_me"}}), "invalidState",
                 "cloud:not_signed_in: sign in to Tovel Cloud", true);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CloudCommands, RpcSendsTheArgumentsForTheUser) {
  sign_in();
  const std::string access = current_cloud_session(app())->access;
  // p_org comes before `a` on purpose: a body with sorted keys would fail the comparison below.
  Answer a = call("cloud_rpc", {{"name", "get_me"}, {"args", {{"p_org", "o-1"}, {"a", 1}}}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["rpc"], "get_me");
  auto sent = fake.requests_to("POST", "/rest/v1/rpc/get_me");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"p_org":"o-1","a":1})");  // passed on as received
  EXPECT_EQ(sent[0].bearer(), access);
  EXPECT_EQ(sent[0].header("apikey"), FakeCloud::kKey);
  EXPECT_EQ(sent[0].header("user-agent"), "Tovel-Desktop");
  // Null arguments are sent as an empty object.
  call("cloud_rpc", {{"name", "my_companies"}, {"args", nullptr}});
  EXPECT_EQ(fake.requests_to("POST", "/rest/v1/rpc/my_companies").at(0).body, "{}");
  // A 204 has no body to parse, so the answer is null and not a JSON error.
  fake.script_once("POST", "/rest/v1/rpc/pd_get", FakeCloud::json_reply(204, nullptr));
  EXPECT_TRUE(call("cloud_rpc", {{"name", "pd_get"}}).value.is_null());
  fake.script_once("POST", "/rest/v1/rpc/pd_get", testing_support::TestHttpServer::reply(200, "not json"));
  Answer bad = call("cloud_rpc", {{"name", "pd_get"}});
  EXPECT_EQ(message(bad).rfind("cloud: pd_get json: ", 0), 0u) << message(bad);
  // An answer nested past the reader's limit is refused as any other bad JSON;
  // as an error body it is only left unread.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  fake.script_once("POST", "/rest/v1/rpc/pd_get", testing_support::TestHttpServer::reply(200, deep));
  // The text is nothing but opening brackets at first, so column 128 is the 128th level of
  // nesting: the reader stops there and does not recurse through all 100,000.
  EXPECT_EQ(message(call("cloud_rpc", {{"name", "pd_get"}})),
            "cloud: pd_get json: recursion limit exceeded at line 1 column 128");
  fake.script_once("POST", "/rest/v1/rpc/pd_get", testing_support::TestHttpServer::reply(500, deep));
  Answer failed = call("cloud_rpc", {{"name", "pd_get"}});
  EXPECT_FALSE(failed.ok);
  // A plain call afterwards shows that the application still works after both deep answers.
  EXPECT_TRUE(call("cloud_rpc", {{"name", "get_me"}}).ok);
}

// The cloud turns down a token that the application still thinks is good. The expected traffic is
// the call with the old token, one renewal, then the call with the new one: two calls and one
// token request.
TEST_F(CloudCommands, Rpc401RenewsOnceAndResendsOnce) {
  sign_in();
  const std::string old = current_cloud_session(app())->access;
  fake.revoke_access(old);
  Answer a = call("cloud_rpc", {{"name", "get_me"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  auto sent = fake.requests_to("POST", "/rest/v1/rpc/get_me");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bearer(), old);
  EXPECT_EQ(sent[1].bearer(), current_cloud_session(app())->access);
  EXPECT_NE(sent[1].bearer(), old);
  EXPECT_EQ(fake.count("POST", "/auth/v1/token"), 1u);

  // A second 401 is the answer, not a third attempt.
  fake.clear_requests();
  // Queued twice, for the first attempt and for the resend. The request log was cleared before, so
  // the counts below cover this call alone: two attempts with one renewal between them.
  auto unauthorised = FakeCloud::json_reply(401, {{"code", "PGRST301"}, {"message", "JWT expired"}});
  fake.script_once("POST", "/rest/v1/rpc/get_me", unauthorised);
  fake.script_once("POST", "/rest/v1/rpc/get_me", unauthorised);
  expect_refusal(call("cloud_rpc", {{"name", "get_me"}}), "invalidArgument", "pg:PGRST301: JWT expired", false);
  EXPECT_EQ(fake.count("POST", "/rest/v1/rpc/get_me"), 2u);
  EXPECT_EQ(fake.count("POST", "/auth/v1/token"), 1u);
}

// Three different sources feed the answer: the code and text come from the body or, failing that,
// the status; `retryable` follows the status; and a delay in seconds is added to the text.
TEST_F(CloudCommands, RpcFailuresCarryTheDatabaseCodeAndRetryHint) {
  sign_in();
  auto busy = FakeCloud::json_reply(503, nullptr);
  busy.set("Retry-After", "30");
  fake.script_once("POST", "/rest/v1/rpc/get_me", busy);
  expect_refusal(call("cloud_rpc", {{"name", "get_me"}}), "internal", "pg:http_503: HTTP 503 (retry after 30s)",
                 true);
  // Retry-After may also be a date. That form adds nothing to the message, but the 429 still makes
  // the answer retryable, even though P0001 gives invalidArgument.
  auto dated = FakeCloud::json_reply(429, {{"code", "P0001"}, {"message", "slow down"}});
  dated.set("Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT");
  fake.script_once("POST", "/rest/v1/rpc/get_me", dated);
  expect_refusal(call("cloud_rpc", {{"name", "get_me"}}), "invalidArgument", "pg:P0001: slow down", true);
  // The database code 42501 is answered as permissionDenied, with the database's own message kept.
  fake.script_once("POST", "/rest/v1/rpc/get_me",
                   FakeCloud::json_reply(403, {{"code", "42501"}, {"message", "not a member"}}));
  expect_refusal(call("cloud_rpc", {{"name", "get_me"}}), "permissionDenied", "pg:42501: not a member", false);
}

TEST_F(CloudCommands, RpcWithARefusedRenewalSignsOut) {
  // Set before signing in, so that the session received is already due for renewal and the next
  // call has to renew it first.
  fake.expires_in = 30;  // due at once
  sign_in();
  fake.revoke_all_refresh();
  expect_refusal(call("cloud_rpc", {{"name", "get_me"}}), "invalidState",
                 "cloud:not_signed_in: sign in to Tovel Cloud", true);
  // A refused renewal ends the session completely: the stored item is gone, the signed-out state
  // is announced, and the call itself was never sent.
  EXPECT_FALSE(stored_item());
  EXPECT_EQ(session_events().back().dump(), R"({"signedIn":false})");
  EXPECT_EQ(fake.count("POST", "/rest/v1/rpc/get_me"), 0u);
}

// A plain http address on another host is not accepted from the settings; the built-in
// configuration is used in its place and a warning names the refused address.
TEST_F(CloudCommands, ARefusedSettingsUrlIsNeverUsed) {
  // Logging has to be set up before the address is read, so that the warning is in the ring when
  // the snapshot is taken.
  init_logging();
  auto other = make_app("http://cloud.example.invalid", "some-key");
  EXPECT_EQ(cloud_config(*other->app), builtin_cloud_config());
  EXPECT_EQ(builtin_cloud_config().url.rfind("https://", 0), 0u);
  bool warned = false;
  for (auto& e : log_ring_snapshot()) {
    warned |= e.level == "WARN" && e.message.find("http://cloud.example.invalid") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

// Starts each test signed in and with an empty request log, so the counts in these tests leave out
// the sign-in's own traffic.
class CloudTwoStep : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    fake.clear_requests();
  }
  Json status() {
    Answer a = call("cloud_mfa_status");
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
};

// Compares the whole answer as text, so a field that is added, dropped or renamed fails here.
// Dates that do not apply are null and not left out. One read of the user record is enough to
// build it.
TEST_F(CloudTwoStep, StatusOfAUserWithoutFactors) {
  EXPECT_EQ(status().dump(),
            R"({"enrolled":false,"enrolledAt":null,"graceEndsAt":null,"recoveryCodesLeft":0,"required":false,)"
            R"("validUntil":null,"verifiedAt":null,"verifiedRecently":false})");
  auto sent = fake.requests_to("GET", "/auth/v1/user");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bearer(), current_cloud_session(app())->access);
  EXPECT_EQ(sent[0].header("user-agent"), "Tovel-Desktop");
}

// Both commands check the code before they look for a factor or a session token to use, so nothing
// is sent. "abcdef" has the right length but no digits.
TEST_F(CloudTwoStep, CodesOtherThanSixDigitsAreRefusedWithoutARequest) {
  for (const char* cmd : {"cloud_mfa_verify", "cloud_mfa_unenroll"}) {
    for (const char* code : {"12345", "1234567", "abcdef"}) {
      expect_refusal(call(cmd, {{"code", code}}), "invalidArgument",
                     "cloud:mfa_invalid_code: enter the 6-digit code from your app", false);
    }
  }
  EXPECT_TRUE(fake.requests().empty());
}

// Follows one factor through its life: leftovers removed, a new one made, a wrong code, the right
// code, a second enrolment refused, and then removal. The steps build on one another, so their
// order matters.
TEST_F(CloudTwoStep, EnrolVerifyAndUnenrol) {
  // Two unfinished authenticator factors and one phone factor. Enrolling deletes the first two
  // before it creates its own, and leaves the phone factor alone although it is unverified too.
  fake.add_factor({"stale-1", "2026-12-01T00:00:00Z", false});
  fake.add_factor({"stale-2", "2026-12-02T00:00:00Z", false});
  fake.add_factor({"phone-1", "2026-12-03T00:00:00Z", false, "phone"});
  Answer enrol = call("cloud_mfa_enroll");
  ASSERT_TRUE(enrol.ok) << enrol.value.dump();
  EXPECT_EQ(fake.count("DELETE", "/auth/v1/factors/stale-1"), 1u);
  EXPECT_EQ(fake.count("DELETE", "/auth/v1/factors/stale-2"), 1u);
  EXPECT_EQ(fake.count("DELETE", "/auth/v1/factors/phone-1"), 0u);
  auto created = fake.requests_to("POST", "/auth/v1/factors");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body, R"({"factor_type":"totp","friendly_name":"Tovel authenticator","issuer":"Tovel"})");
  EXPECT_EQ(enrol.value.dump(), R"({"account":"ana@studio.test","issuer":"Tovel","otpauthUri":)"
                                R"("otpauth://totp/Tovel:ana@studio.test?secret=JBSWY3DPEHPK3PXP&issuer=Tovel",)"
                                R"("secret":"JBSWY3DPEHPK3PXP"})");

  // A wrong code leaves everything as it was.
  auto before = current_cloud_session(app());
  // "000 000" is six digits once the space is removed, so it passes the local check and the
  // refusal comes from the cloud.
  expect_refusal(call("cloud_mfa_verify", {{"code", "000 000"}}), "invalidArgument",
                 "cloud:mfa_verification_failed: Invalid TOTP code entered", false);
  EXPECT_EQ(current_cloud_session(app()), before);

  const std::size_t events = session_events().size();
  Answer verified = call("cloud_mfa_verify", {{"code", "654 321"}});
  ASSERT_TRUE(verified.ok) << verified.value.dump();
  EXPECT_EQ(verified.value["enrolled"], true);
  EXPECT_TRUE(verified.value["enrolledAt"].is_number());
  EXPECT_EQ(verified.value["verifiedRecently"], true);
  EXPECT_TRUE(verified.value["verifiedAt"].is_number());
  EXPECT_EQ(session_events().size(), events + 1);
  // Verifying gives a new session, which must replace the old one in memory and in the key store
  // alike and is announced once.
  EXPECT_NE(current_cloud_session(app()), before);
  EXPECT_EQ(session_from_bundle(*stored_item()), current_cloud_session(app()));

  // Refused because a verified factor now exists; unverified ones, as at the start, do not block
  // enrolment.
  expect_refusal(call("cloud_mfa_enroll"), "invalidArgument", "cloud:mfa_already_on: two-step sign-in is already on",
                 false);

  Answer off = call("cloud_mfa_unenroll", {{"code", "654321"}});
  ASSERT_TRUE(off.ok) << off.value.dump();
  EXPECT_EQ(off.value["enrolled"], false);
  EXPECT_TRUE(off.value["verifiedAt"].is_number());  // the token's claims still say so
  // Only the authenticator factor is removed. The phone factor does not count as two-step sign-in
  // here, so a second removal is told that it is already off.
  EXPECT_TRUE(fake.factors().size() == 1 && fake.factors()[0].id == "phone-1");
  expect_refusal(call("cloud_mfa_unenroll", {{"code", "654321"}}), "invalidArgument",
                 "cloud:mfa_not_set_up: two-step sign-in is already off", false);
}

// The choice goes by creation date: "newer" wins over "older". The factor without a date is added
// last, so it would be chosen if the order in the list decided or if a missing date ranked as
// newest.
TEST_F(CloudTwoStep, VerifyPicksTheNewestUnverifiedFactor) {
  fake.add_factor({"older", "2026-11-01T00:00:00Z", false});
  fake.add_factor({"newer", "2026-12-01T00:00:00Z", false});
  fake.add_factor({"undated", "", false});
  ASSERT_TRUE(call("cloud_mfa_verify", {{"code", "654321"}}).ok);
  EXPECT_EQ(fake.count("POST", "/auth/v1/factors/newer/challenge"), 1u);
  EXPECT_EQ(fake.count("POST", "/auth/v1/factors/older/challenge"), 0u);
  auto verify = fake.requests_to("POST", "/auth/v1/factors/newer/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0].json()["code"], "654321");
}

// What counts as usable depends on the command: an unverified factor is nothing to turn off, but
// it is what a verify call needs.
TEST_F(CloudTwoStep, RefusalsWithoutAUsableFactor) {
  expect_refusal(call("cloud_mfa_verify", {{"code", "654321"}}), "invalidArgument",
                 "cloud:mfa_not_set_up: set up two-step sign-in first", false);
  fake.add_factor({"pending", "2026-12-01T00:00:00Z", false});
  expect_refusal(call("cloud_mfa_unenroll", {{"code", "654321"}}), "invalidArgument",
                 "cloud:mfa_not_set_up: two-step sign-in is already off", false);
  // A challenge that succeeds but has no id cannot be verified, so the command stops there with an
  // internal error.
  fake.script_once("POST", "/auth/v1/factors/pending/challenge", FakeCloud::json_reply(200, {{"type", "totp"}}));
  expect_refusal(call("cloud_mfa_verify", {{"code", "654321"}}), "internal", "cloud: no challenge id", false);
  // Without a session the status call is refused and does not answer that two-step sign-in is off.
  call("cloud_sign_out");
  expect_refusal(call("cloud_mfa_status"), "invalidState", "cloud:not_signed_in: sign in to Tovel Cloud", true);
}

// The renewal that cloud_rpc makes after a 401 applies to reads of the user record too: one
// refused read, one token request, one read that succeeds.
TEST_F(CloudTwoStep, A401FromTheUserRecordRenewsOnce) {
  fake.revoke_access(current_cloud_session(app())->access);
  ASSERT_TRUE(call("cloud_mfa_status").ok);
  EXPECT_EQ(fake.count("GET", "/auth/v1/user"), 2u);
  EXPECT_EQ(fake.count("POST", "/auth/v1/token"), 1u);
}

}  // namespace
}  // namespace tovel
