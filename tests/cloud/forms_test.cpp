// The fixed forms of the cloud client: configuration resolution, error
// messages, the renewal margin, the key store copy, token replies, the
// e-mail rule and the two-step status.
#include <gtest/gtest.h>

#include "cloud/account.h"
#include "cloud/client.h"
#include "cloud/config.h"
#include "cloud/errors.h"
#include "cloud/rpc.h"
#include "cloud/session.h"
#include "cloud/sign_in.h"
#include "fake_cloud.h"
#include "tovel/core/log.h"

namespace tovel {
namespace {

using testing_support::FakeCloud;

// Rows that must be refused expect exactly this pair back, so a half-applied override, such as the
// setting's address with the built-in key, fails the comparison too.
const CloudConfig kBuiltin{"https://builtin.example", "sb_publishable_builtin"};

TEST(CloudConfigForms, BothSettingsNeededAndOnlySafeOrigins) {
  struct Case {
    std::optional<std::string> url, key;
    CloudConfig want;
  };
  const Case cases[] = {
      {"  https://proj.example.co/// ", " key-1 ", {"https://proj.example.co", "key-1"}},
      {"https://proj.example.co", std::nullopt, kBuiltin},
      {"https://proj.example.co", " \t ", kBuiltin},
      {std::nullopt, "key-1", kBuiltin},
      {"http://127.0.0.1:5555", "k", {"http://127.0.0.1:5555", "k"}},
      {"http://localhost:5555/", "k", {"http://localhost:5555", "k"}},
      {"http://[::1]:5555", "k", {"http://[::1]:5555", "k"}},
      // Plain http anywhere but loopback would carry the tokens in the clear.
      {"http://cloud.example.invalid", "k", kBuiltin},
      {"http://127.0.0.1.example.invalid", "k", kBuiltin},
      {"http://127.0.0.1@evil.example", "k", kBuiltin},
      {"ftp://proj.example.co", "k", kBuiltin},
      {"not a url", "k", kBuiltin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_cloud_config(c.url, c.key, kBuiltin), c.want) << c.url.value_or("(none)");
  }
}

TEST(CloudClients, CloudAndTransferClientsDifferInLimitsAgentAndProxy) {
  // The app proxy is shared by the whole process, so it is set before both clients are built. Only
  // the cloud client is expected to pick it up.
  set_app_proxy("socks5h://127.0.0.1:5999");
  auto cloud = cloud_http_client();
  auto transfer = transfer_http_client();
  // Cleared before the first ASSERT, which would leave the test on failure and let the proxy leak
  // into later tests. The cloud client must still report the proxy afterwards, so its options are
  // fixed when it is made.
  set_app_proxy(std::nullopt);
  ASSERT_TRUE(cloud && transfer);
  EXPECT_EQ(cloud->options().timeout_secs, 30u);
  EXPECT_EQ(cloud->options().user_agent, "Tovel-Desktop");
  EXPECT_EQ(cloud->options().proxy, "socks5h://127.0.0.1:5999");
  EXPECT_EQ(transfer->options().connect_timeout_secs, 20u);
  // 1800 seconds is half an hour, against 30 seconds for an ordinary cloud call.
  EXPECT_EQ(transfer->options().timeout_secs, 1800u);
  EXPECT_FALSE(transfer->options().user_agent);
  EXPECT_FALSE(transfer->options().proxy);
}

// One row of an error table: status and body are the reply fed in, the other three fields are what
// the mapping must produce.
struct ErrorCase {
  long status;
  std::string body;
  std::string message;
  ApiErrorCode code;
  bool retryable;
};

// Status and body serve only as failure labels here. The expected flag is wrapped in an optional
// so that an error which leaves retryable unset fails, even where false is wanted.
void expect_error(const ApiError& e, const ErrorCase& c) {
  EXPECT_EQ(e.message, c.message) << c.status << " " << c.body;
  EXPECT_EQ(e.code, c.code) << c.message;
  EXPECT_EQ(e.retryable, std::optional<bool>(c.retryable)) << c.message;
}

// The code is taken from "error_code" before "error", and the text from "msg", "message" or
// "error_description". Values that are not strings are ignored, so the last row falls back to the
// status alone. Without a usable code, 429 and 502 get names of their own, while 418 becomes
// http_418.
TEST(CloudErrorForms, AuthReplies) {
  const ErrorCase cases[] = {
      {400, R"({"error_code":"otp_invalid","msg":"Token is invalid"})", "cloud:otp_invalid: Token is invalid",
       ApiErrorCode::InvalidArgument, false},
      {400, R"({"error":"e2","error_code":"e1","message":"m"})", "cloud:e1: m", ApiErrorCode::InvalidArgument, false},
      {401, R"({"error":"invalid_grant","error_description":"bad"})", "cloud:invalid_grant: bad",
       ApiErrorCode::InvalidArgument, false},
      {429, "", "cloud:over_request_rate_limit: HTTP 429", ApiErrorCode::Busy, true},
      {502, "<html>bad gateway</html>", "cloud:unexpected_failure: HTTP 502", ApiErrorCode::Internal, true},
      {418, "", "cloud:http_418: HTTP 418", ApiErrorCode::InvalidArgument, false},
      {400, R"({"error_code":7,"msg":["x"]})", "cloud:http_400: HTTP 400", ApiErrorCode::InvalidArgument, false},
  };
  for (const auto& c : cases) expect_error(cloud_auth_error(c.status, c.body), c);
}

// Here the code part of the message is the HTTP status itself. A 401 means PermissionDenied,
// unlike in the auth replies, where the same status gives InvalidArgument.
TEST(CloudErrorForms, StorageReplies) {
  const ErrorCase cases[] = {
      {403, R"({"message":"new row violates policy"})", "storage:403: new row violates policy",
       ApiErrorCode::PermissionDenied, false},
      {401, "", "storage:401: HTTP 401", ApiErrorCode::PermissionDenied, false},
      {503, "", "storage:503: HTTP 503", ApiErrorCode::Internal, true},
      {404, R"({"message":"Object not found"})", "storage:404: Object not found", ApiErrorCode::InvalidArgument,
       false},
  };
  for (const auto& c : cases) expect_error(storage_error(c.status, c.body), c);
}

TEST(CloudErrorForms, RemoteProcedureReplies) {
  // Adds the retry-after value of the reply, which takes part in the message but is not in the
  // body.
  struct RpcCase {
    ErrorCase e;
    std::optional<std::string> retry_after;
  };
  // Known database codes pick the error kind: 42501 gives PermissionDenied and 28000 InvalidState.
  // For P0001 the status decides, so 400 is a final InvalidArgument but 500 a retryable Internal.
  // An empty code counts as none, yet its message is kept. A retry-after of " 30 " is trimmed and
  // shown as seconds; the date form adds nothing to the message.
  const RpcCase cases[] = {
      {{403, R"({"code":"42501","message":"permission denied for function"})",
        "pg:42501: permission denied for function", ApiErrorCode::PermissionDenied, false},
       std::nullopt},
      {{400, R"({"code":"23505","message":"duplicate key"})", "pg:23505: duplicate key",
        ApiErrorCode::InvalidArgument, false},
       std::nullopt},
      {{409, R"({"code":"23503","message":"fk"})", "pg:23503: fk", ApiErrorCode::InvalidArgument, false},
       std::nullopt},
      {{400, R"({"code":"28000","message":"no org"})", "pg:28000: no org", ApiErrorCode::InvalidState, false},
       std::nullopt},
      {{503, "", "pg:http_503: HTTP 503 (retry after 30s)", ApiErrorCode::Internal, true}, " 30 "},
      {{429, "", "pg:http_429: HTTP 429", ApiErrorCode::InvalidArgument, true}, "Wed, 21 Oct 2026 07:28:00 GMT"},
      {{400, R"({"code":"P0001","message":"raised"})", "pg:P0001: raised", ApiErrorCode::InvalidArgument, false},
       std::nullopt},
      {{500, R"({"code":"P0001","message":"raised"})", "pg:P0001: raised", ApiErrorCode::Internal, true},
       std::nullopt},
      {{400, R"({"code":"","message":"empty code"})", "pg:http_400: empty code", ApiErrorCode::InvalidArgument,
        false},
       std::nullopt},
  };
  // The nested row is used twice, first as the reply to translate and then as the expected result.
  for (const auto& c : cases) expect_error(rpc_failure(c.e.status, c.e.body, c.retry_after), c.e);
}

// These errors arise without any reply from the server, so the rows carry status 0 and an empty
// body, which merely label failures.
TEST(CloudErrorForms, FixedMessages) {
  expect_error(network_error("refresh", "Connection refused"),
               {0, "", "cloud:network: couldn't reach Tovel Cloud (refresh): Connection refused",
                ApiErrorCode::Internal, true});
  expect_error(not_signed_in_error(),
               {0, "", "cloud:not_signed_in: sign in to Tovel Cloud", ApiErrorCode::InvalidState, true});
  // The refused name is echoed exactly as given, capital included, and a retry is pointless
  // because the list would refuse it again.
  expect_error(rpc_not_allowed("Get_me"), {0, "", "cloud: `Get_me` is not an allowed Tovel Cloud call",
                                           ApiErrorCode::PermissionDenied, false});
}

TEST(RpcAllowList, ExactNamesOnly) {
  // The count and both ends are pinned, so adding or dropping a name, even by accident, means
  // changing this test as well.
  EXPECT_EQ(rpc_allow_list().size(), 165u);
  EXPECT_EQ(rpc_allow_list().front(), "slug_available");
  EXPECT_EQ(rpc_allow_list().back(), "company_request_decide");
  EXPECT_TRUE(is_allowed_rpc("get_me"));
  EXPECT_TRUE(is_allowed_rpc("pf_download"));
  for (const char* added : {"pay_details_call", "notif_mutes_get", "notif_mutes_set"}) EXPECT_TRUE(is_allowed_rpc(added)) << added;
  // Matching neither folds case nor trims nor accepts a prefix. The trailing newline is listed
  // separately from the space because some pattern matchers let an end anchor match before it.
  for (const char* refused : {"Get_me", "get_me ", " get_me", "get_m", "get_me\n", "", "drop_database"}) {
    EXPECT_FALSE(is_allowed_rpc(refused)) << refused;
  }
}

TEST(RenewalMargin, Fnv1aOverUtf16Units) {
  // With no input the hash is still its FNV-1a starting value. The margin below agrees with
  // spreading the hash over the 541 values from 60 to 600: 2166136261 mod 541 is 393, and 393 + 60
  // = 453.
  EXPECT_EQ(fnv1a_utf16(""), 2166136261u);
  EXPECT_EQ(renewal_margin_secs(""), 453u);
  // A character above U+FFFF counts as its two surrogate units.
  std::uint32_t h = 2166136261u;
  // Works out the expected hash by hand: XOR first, then multiply, wrapping at 32 bits. Each
  // 16-bit unit goes in whole; hashing the four UTF-8 bytes instead would give a different margin
  // for the same token.
  for (std::uint32_t unit : {0xD83Du, 0xDE00u}) h = (h ^ unit) * 16777619u;
  EXPECT_EQ(fnv1a_utf16("\xF0\x9F\x98\x80"), h);
  for (const std::string token : {"", "eyJhbGciOi.x.y", "another-token"}) {
    std::uint64_t m = renewal_margin_secs(token);
    EXPECT_GE(m, 60u);
    EXPECT_LE(m, 600u);
    // Expiry is placed exactly one margin after "now" to test the boundary. With the empty token,
    // 1000453 is already due at 1000000, while 1000454 is not. The margin depends on the token, so
    // it must be asked for per token.
    CloudSession s{token, "r", "u", std::nullopt, 1'000'000 + m};
    EXPECT_TRUE(session_needs_refresh(s, 1'000'000)) << token;
    s.expiry += 1;
    EXPECT_FALSE(session_needs_refresh(s, 1'000'000)) << token;
  }
}

TEST(SessionBundle, CompactInKeyOrderAndTolerantOfMissingEmail) {
  CloudSession s{"acc-token-1", "ref-token-1", "user-1", "a@b.test", 1700000000};
  // The text is compared byte for byte. Its key order differs from the field order of the struct,
  // where expiry comes last, so the writer cannot simply follow the struct.
  EXPECT_EQ(bundle_json(s),
            R"({"access":"acc-token-1","refresh":"ref-token-1","expiry":1700000000,"user_id":"user-1","email":"a@b.test"})");
  s.email.reset();
  EXPECT_EQ(bundle_json(s),
            R"({"access":"acc-token-1","refresh":"ref-token-1","expiry":1700000000,"user_id":"user-1","email":null})");
  // The email is unset at this point, so the round trip also proves that a null email reads back
  // as no email.
  EXPECT_EQ(session_from_bundle(bundle_json(s)), s);
  auto no_email = session_from_bundle(R"({"access":"a","refresh":"r","expiry":5,"user_id":"u"})");
  ASSERT_TRUE(no_email);
  EXPECT_FALSE(no_email->email);
  // Expiry is required and may not be negative, since the session holds it unsigned. A repeated
  // key is refused rather than letting the last value win.
  for (const char* bad : {"{}", "not json", R"({"access":"a","refresh":"r","user_id":"u"})",
                          R"({"access":"a","refresh":"r","expiry":-1,"user_id":"u"})",
                          R"({"access":"a","access":"b","refresh":"r","expiry":5,"user_id":"u"})"}) {
    EXPECT_FALSE(session_from_bundle(bad)) << bad;
  }
}

TEST(AuthReplies, ExpiryUserAndStrictReading) {
  // Stands for the current time, against which relative lifetimes are turned into absolute
  // expiries.
  const std::uint64_t T = 1'800'000'000;
  // Runs both stages, parsing and then building the session, and is meant for texts that parse.
  // Replies refused while parsing are checked on parse_auth_response directly.
  auto make = [&](const std::string& text, const std::optional<CloudSession>& prev = std::nullopt) {
    auto r = parse_auth_response(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
    return session_from_auth_response(*r, T, prev);
  };
  const std::string user = R"("user":{"id":"u1","email":"e@x.test"})";
  EXPECT_EQ(make(R"({"access_token":"a","refresh_token":"r","expires_in":120,)" + user + "}")->expiry, T + 120);
  // Without any lifetime in the reply, one hour is assumed.
  EXPECT_EQ(make(R"({"access_token":"a","refresh_token":"r",)" + user + "}")->expiry, T + 3600);
  // An absolute "expires_at" wins over "expires_in", even when it lies far in the past as 99 does
  // here.
  EXPECT_EQ(make(R"({"access_token":"a","refresh_token":"r","expires_in":120,"expires_at":99,)" + user + "}")->expiry,
            99u);
  // A renewal without "user" keeps the previous user.
  CloudSession prev{"old", "old-r", "u0", "prev@x.test", 1};
  auto kept = make(R"({"access_token":"a","refresh_token":"r"})", prev);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->user_id, "u0");
  EXPECT_EQ(kept->email, "prev@x.test");
  // The same reply with no previous session has nobody to belong to. It parses, and only the
  // second stage turns it down.
  auto none = make(R"({"access_token":"a","refresh_token":"r"})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "cloud: sign-in response had no user");
  EXPECT_EQ(parse_auth_response(R"({"refresh_token":"r"})").error(), "missing field `access_token`");
  EXPECT_FALSE(parse_auth_response(R"({"access_token":"a","access_token":"b","refresh_token":"r"})"));
  // A missing user is allowed at the parsing stage, but a user object without an id is not.
  EXPECT_FALSE(parse_auth_response(R"({"access_token":"a","refresh_token":"r","user":{"email":"x"}})"));
}

TEST(EmailRule, NormalisedThenChecked) {
  // Trimming covers the no-break space as well as ASCII blanks, and the next line shows that
  // lower-casing reaches beyond ASCII.
  EXPECT_EQ(normalize_email("\u00A0 Ana.Lima@Studio.TEST \t"), "ana.lima@studio.test");
  // The literals are split after the escapes because a hex escape takes in every hex digit that
  // follows, and the "C" or "c" of the next word would become part of it.
  EXPECT_EQ(normalize_email("\xC3\x89LODIE@\xC3\x89" "COLE.TEST"), "\xC3\xA9lodie@\xC3\xA9" "cole.test");
  // The domain part with its "@" is 12 bytes, so this is 242 letters and the full address comes to
  // 254 bytes, the longest one accepted.
  const std::string local(254 - std::string("@studio.test").size(), 'a');
  struct Case {
    std::string email;
    bool ok;
  };
  // The domain needs a dot that is neither its first nor its last character, and the local part
  // may not be empty. Whitespace is refused anywhere, including the ideographic space U+3000.
  const Case cases[] = {
      {"ana@studio.test", true},
      {"ana@x@studio.test", true},  // the domain may hold a second "@"
      {local + "@studio.test", true},
      {local + "a@studio.test", false},  // 255 bytes
      {"@studio.test", false},
      {"ana@localhost", false},
      {"ana@.studio.test", false},
      {"ana@studio.test.", false},
      {"ana\t@studio.test", false},
      {"an a@studio.test", false},
      {"ana@studio\u3000.test", false},
      {"ana.studio.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_email(c.email), c.ok) << c.email;
  EXPECT_EQ(digits_only(" 12-3 4\xD9\xA5" "5x6"), "123456");  // Arabic-Indic five is no ASCII digit
}

// A token with the given claims, as the fake hands them out.
std::string token_with(const Json& claims) { return FakeCloud::make_jwt(nlohmann::json::parse(claims.dump())); }

TEST(TwoStepStatus, FromUserRecordAndUncheckedClaims) {
  // An empty user record and a token without readable claims give a full object of defaults, not
  // an error.
  Json none = mfa_status_from(Json::object(), "no.claims", 100);
  EXPECT_EQ(none.dump(),
            R"({"enrolled":false,"enrolledAt":null,"graceEndsAt":null,"recoveryCodesLeft":0,"required":false,)"
            R"("validUntil":null,"verifiedAt":null,"verifiedRecently":false})");

  // Only f2 is both TOTP and verified. The others carry earlier dates on purpose: if the phone
  // factor or the unverified one counted, enrolledAt would come out wrong.
  Json user = {{"factors", Json::array({{{"id", "f1"}, {"factor_type", "totp"}, {"status", "unverified"},
                                         {"created_at", "2026-01-01T00:00:00Z"}},
                                        {{"id", "p1"}, {"factor_type", "phone"}, {"status", "verified"},
                                         {"created_at", "2020-01-01T00:00:00Z"}},
                                        {{"id", "f2"}, {"factor_type", "totp"}, {"status", "verified"},
                                         {"created_at", "2026-03-04T05:06:07.891Z"}}})}};
  // The newest whole-number TOTP entry must win, which is 2000. The entry at 5000 used another
  // method, and 2500.5 is skipped for its fraction.
  const std::string aal2 = token_with({{"aal", "aal2"},
                                       {"amr", Json::array({{{"method", "totp"}, {"timestamp", 1000}},
                                                            {{"method", "otp"}, {"timestamp", 5000}},
                                                            {{"method", "totp"}, {"timestamp", 2000}},
                                                            {{"method", "totp"}, {"timestamp", 2500.5}}})}});
  // A check stays recent for 43200 seconds, twelve hours. This is the last second inside that
  // window.
  Json recent = mfa_status_from(user, aal2, 2000 + 43199);
  EXPECT_EQ(recent["enrolled"], true);
  EXPECT_EQ(recent["enrolledAt"], 1772600767000);  // the fraction of a second dropped
  EXPECT_EQ(recent["verifiedAt"], 2000000);
  EXPECT_EQ(recent["verifiedRecently"], true);
  // Claims count in seconds but the status in milliseconds, so 45200 becomes 45200000.
  EXPECT_EQ(recent["validUntil"], (2000 + 43200) * 1000);
  // One second later the window is closed: its end is exclusive. The time of the check is still
  // reported, but there is no validity left to show.
  Json lapsed = mfa_status_from(user, aal2, 2000 + 43200);
  EXPECT_EQ(lapsed["verifiedAt"], 2000000);
  EXPECT_EQ(lapsed["verifiedRecently"], false);
  EXPECT_TRUE(lapsed["validUntil"].is_null());

  // A TOTP entry alone is not enough; the token must also be at level aal2.
  const std::string aal1 =
      token_with({{"aal", "aal1"}, {"amr", Json::array({{{"method", "totp"}, {"timestamp", 1000}}})}});
  EXPECT_TRUE(mfa_status_from(user, aal1, 1001)["verifiedAt"].is_null());
  const std::string negative =
      token_with({{"aal", "aal2"}, {"amr", Json::array({{{"method", "totp"}, {"timestamp", -5}}})}});
  // A time before 1970 is converted like any other instead of being taken as absent.
  EXPECT_EQ(mfa_status_from(user, negative, 0)["verifiedAt"], -5000);
  // A claims part that cannot be decoded reads as no verification and must not throw.
  EXPECT_TRUE(mfa_status_from(user, "a.%%%.c", 0)["verifiedAt"].is_null());

  EXPECT_EQ(verified_totp_factor_id(user), "f2");
  EXPECT_EQ(unverified_totp_factor_ids(user), std::vector<std::string>{"f1"});
}

TEST(TwoStepStatus, FactorsSortByCreationTextStably) {
  // A missing or non-text creation time sorts as empty text, ahead of real dates. So b and d come
  // first, in their input order because the sort is stable, followed by c from 2023 and a from
  // 2024.
  std::vector<Json> f = {{{"id", "a"}, {"created_at", "2024-05-01T00:00:00Z"}},
                         {{"id", "b"}},
                         {{"id", "c"}, {"created_at", "2023-05-01T00:00:00Z"}},
                         {{"id", "d"}, {"created_at", 5}}};
  sort_factors_by_created_at(f);
  std::string order;
  for (auto& x : f) order += x["id"].get<std::string>();
  EXPECT_EQ(order, "bdca");
}

}  // namespace
}  // namespace tovel
