// The session slot, its key store copy and its renewal, against the
// loopback fake.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud/account.h"
#include "cloud/errors.h"
#include "cloud/session.h"
#include "cloud_fixture.h"
#include "tovel/core/log.h"
#include "tovel/core/time.h"

namespace tovel {
namespace {

using testing_support::CloudTest;
using testing_support::FakeCloud;

// A key store that refuses: absent (Open) or failing writes (Write).
class RefusingKeyStore : public KeyStore {
 public:
  explicit RefusingKeyStore(KeyStoreError::Stage stage) : stage_(stage) {}
  std::expected<void, KeyStoreError> write(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(KeyStoreError{stage_, "the collection is locked"});
  }
  // Reading fails at the Open stage whatever stage was chosen, so an application with this store
  // finds no session at its first use.
  std::expected<std::optional<std::string>, KeyStoreError> read(std::string_view, std::string_view) override {
    return std::unexpected(KeyStoreError{KeyStoreError::Stage::Open, "no secret service"});
  }
  std::expected<void, KeyStoreError> remove(std::string_view, std::string_view) override {
    // An absent store reports Open here too; one that only fails to write reports its own Delete
    // stage.
    return std::unexpected(KeyStoreError{stage_ == KeyStoreError::Stage::Open ? stage_ : KeyStoreError::Stage::Delete,
                                         "the collection is locked"});
  }
  std::expected<std::vector<std::pair<std::string, std::string>>, KeyStoreError> list_with_prefix(
      std::string_view) override {
    return std::unexpected(KeyStoreError{KeyStoreError::Stage::Open, "no secret service"});
  }

 private:
  KeyStoreError::Stage stage_;
};

class CloudSessionTest : public CloudTest {
 protected:
  // Signs in with tokens that are due for renewal at once.
  void sign_in_due() {
    fake.expires_in = 30;
    sign_in();
    fake.expires_in = 3600;
    ASSERT_TRUE(session_needs_refresh(*current_cloud_session(app()), now_secs()));
  }
};

TEST_F(CloudSessionTest, FirstUseLoadsTheStoredCopySilentlyOrStartsSignedOut) {
  CloudSession s{"stored-access-token", "stored-refresh-token", "u-7", std::nullopt, now_secs() + 3600};
  // Written before the first question for the session, because that is when the stored copy is
  // loaded.
  ASSERT_TRUE(keys->write(cloud_keychain_service(), kCloudKeychainAccount, bundle_json(s)));
  EXPECT_EQ(current_cloud_session(app()), s);
  // Loaded once: a later change of the item is not read again.
  ASSERT_TRUE(keys->write(cloud_keychain_service(), kCloudKeychainAccount, "{}"));
  EXPECT_EQ(current_cloud_session(app()), s);
  // Loading also registers the tokens for redaction, so they are masked in logs without a sign-in
  // in this process.
  EXPECT_EQ(redact("token stored-access-token"), "token [REDACTED]");

  for (const char* corrupt : {"{}", "not json at all"}) {
    ASSERT_TRUE(keys->write(cloud_keychain_service(), kCloudKeychainAccount, corrupt));
    // A new application each time, since app() has done its one load and would not look at the
    // item again.
    auto other = make_app(fake.url(), FakeCloud::kKey);
    EXPECT_FALSE(current_cloud_session(*other->app)) << corrupt;
    EXPECT_EQ(stored_item(), corrupt);  // left as it is
  }
  // Loading works from the key store alone; the cloud is not asked, even for a corrupt item.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CloudSessionTest, AStoreThatRefusesKeepsMemoryAsItWas) {
  // A store that cannot be opened gives a fixed message without its own words; a failed write
  // passes the store's text on.
  for (auto [stage, message] : {std::pair{KeyStoreError::Stage::Open, "keychain unavailable"},
                                std::pair{KeyStoreError::Stage::Write, "keychain write: the collection is locked"}}) {
    auto core = std::make_shared<AppCore>();
    testing_support::TestApp other(core);
    other.app->manage<KeyStore>(std::make_shared<RefusingKeyStore>(stage));
    CloudSession s{"a-token-123", "r-token-123", "u", std::nullopt, 5};
    auto r = persist_cloud_session(*other.app, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ApiError{ApiErrorCode::Internal, message, false}));
    // The store is written first and memory changes only if that succeeds, so a refused session
    // does not become the current one.
    EXPECT_FALSE(current_cloud_session(*other.app));
    // Removal never fails, whatever the store says.
    EXPECT_TRUE(persist_cloud_session(*other.app, std::nullopt));
  }
}

TEST_F(CloudSessionTest, ConcurrentCallersFindingItDueShareOneRenewal) {
  sign_in_due();
  const std::string old = current_cloud_session(app())->access;
  // The answer is held back for 300 ms so that the other callers arrive while the first renewal is
  // still under way.
  fake.delay("POST", "/auth/v1/token", std::chrono::milliseconds(300));
  std::vector<std::string> tokens(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      auto t = ensure_fresh_session(app());
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed.
      tokens[i] = t ? *t : "error: " + t.error().message;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fake.count("POST", "/auth/v1/token"), 1u);
  const std::string renewed = current_cloud_session(app())->access;
  EXPECT_NE(renewed, old);
  for (auto& tok : tokens) EXPECT_EQ(tok, renewed);
  // The renewal is stored, not announced.
  EXPECT_EQ(session_from_bundle(*stored_item())->access, renewed);
  // The one event is the sign-in.
  EXPECT_EQ(session_events().size(), 1u);
  // The renewal was a request that creates a session: no bearer token.
  EXPECT_FALSE(fake.requests_to("POST", "/auth/v1/token")[0].header("authorization"));
  EXPECT_EQ(fake.requests_to("POST", "/auth/v1/token")[0].query, "grant_type=refresh_token");
}

TEST_F(CloudSessionTest, ARetryableRenewalFailureFallsBackOnlyWhileTheOldTokenLasts) {
  sign_in();
  CloudSession s = *current_cloud_session(app());
  CloudState& st = cloud_state(app());
  struct Case {
    std::uint64_t left;
    std::function<void()> fail;
    bool old_token;
  };
  auto unreachable = [&] { fake.stop(); };
  auto busy = [&] { fake.script_once("POST", "/auth/v1/token", FakeCloud::json_reply(503, nullptr)); };
  // The limit lies between 5 and 6: with six seconds left the old token is still handed out, with
  // five the error is. The busy cases come first because stopping the fake lasts for the rest of
  // the test.
  const Case cases[] = {{6, busy, true}, {5, busy, false}, {6, unreachable, true}, {5, unreachable, false}};
  for (const auto& c : cases) {
    // Sets the clock to `left` seconds before the expiry, so the token is due for renewal and a
    // request is made in each case.
    st.now = [&] { return s.expiry - c.left; };
    c.fail();
    auto tok = ensure_fresh_session(app());
    if (c.old_token) {
      ASSERT_TRUE(tok) << tok.error().message;
      EXPECT_EQ(*tok, s.access);
    } else {
      ASSERT_FALSE(tok);
      // The error stays retryable, so a caller can tell a passing failure from being signed out.
      EXPECT_TRUE(tok.error().retryable.value_or(false));
    }
    EXPECT_EQ(current_cloud_session(app()), s);  // kept, whatever happened
  }
}

TEST_F(CloudSessionTest, ARefusedRenewalSignsOutAndNeverFallsBack) {
  sign_in();
  CloudSession s = *current_cloud_session(app());
  cloud_state(app()).now = [&] { return s.expiry - 30; };  // due whatever the margin, and still valid
  fake.revoke_all_refresh();
  auto tok = ensure_fresh_session(app());
  ASSERT_FALSE(tok);
  // The old token would last another 30 seconds, but a refusal means the session itself has ended,
  // so it is not handed out.
  EXPECT_EQ(tok.error(), not_signed_in_error());
  EXPECT_FALSE(current_cloud_session(app()));
  EXPECT_FALSE(stored_item());
  // The sign-in and the sign-out that the refusal caused.
  ASSERT_EQ(session_events().size(), 2u);
  EXPECT_EQ(session_events()[1].dump(), R"({"signedIn":false})");
}

TEST_F(CloudSessionTest, AForcedRenewalAlwaysAsksAndTheAgentHookHearsEveryAnnouncement) {
  std::atomic<int> changes{0};
  set_cloud_agent_hooks(app(), {[&](App&) { ++changes; }, nullptr});
  sign_in();
  auto first = require_session(app());
  auto second = require_session(app());
  ASSERT_TRUE(first && second);
  // The token was fresh both times, so different values show that require_session renews without
  // looking at the expiry.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(fake.count("POST", "/auth/v1/token"), 2u);
  EXPECT_EQ(changes.load(), 1);  // the sign-in only; renewals are not announced
  cloud_sign_out_blocking(app());
  EXPECT_EQ(changes.load(), 2);
  EXPECT_EQ(require_session(app()).error(), not_signed_in_error());
}

TEST_F(CloudSessionTest, TokensNeverReachTheLogOrTheAnswers) {
  init_logging();
  sign_in();
  CloudSession s = *current_cloud_session(app());
  // Puts both tokens into a log line on purpose; the ring must hold the line with neither of them
  // readable.
  log_warn("cloud", "about to use " + s.access + " and " + s.refresh);
  auto ring = log_ring_snapshot();
  ASSERT_FALSE(ring.empty());
  for (const auto& e : ring) {
    EXPECT_EQ(e.message.find(s.access), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(s.refresh), std::string::npos) << e.message;
  }
  // The events handed to the interface are searched as well, under the sink's lock.
  std::lock_guard l(t->sink->mu);
  for (auto& [name, payload] : t->sink->events) EXPECT_EQ(payload.dump().find(s.access), std::string::npos);
}

}  // namespace
}  // namespace tovel
