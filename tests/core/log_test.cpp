/*
 * Checks what the logger keeps in its in-memory ring: which events pass the filter, how fields are
 * written, what is masked, where long messages are cut and how many entries stay. Most tests send
 * one event through store() and inspect the entry it returns. The ring and the registered secrets
 * outlive a single call, so earlier events and registrations can affect later checks.
 */
#include <gtest/gtest.h>

#include "tovel/core/log.h"

using namespace tovel;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { init_logging(); }
  // Logs one event and returns what the ring kept of it (nullopt: dropped).
  static std::optional<LogEntry> store(LogLevel level, std::string_view target, std::string_view message,
                                       std::initializer_list<LogField> fields = {}) {
    // A new number for each call keeps an older marker from being taken for this one.
    static int seq = 0;
    std::string marker = "#" + std::to_string(++seq);
    // If the event is dropped, this marker remains the newest entry. Comparing ring sizes wouldn't
    // work, since a full ring keeps its size when an entry is added.
    log_event(LogLevel::Warn, "test-marker", marker);
    log_event(level, target, message, fields);
    auto ring = log_ring_snapshot();
    if (ring.empty() || (ring.back().module == "test-marker" && ring.back().message == marker)) return std::nullopt;
    return ring.back();
  }
};

}  // namespace

TEST_F(LogTest, FilterByLevelAndTarget) {
  struct Case {
    LogLevel level;
    const char* target;
    bool kept;
  } cases[] = {
      {LogLevel::Trace, "cloud", false},        {LogLevel::Debug, "tovel::cloud", false},
      {LogLevel::Debug, "cloud", true},         {LogLevel::Info, "log", false},
      {LogLevel::Warn, "log", true},            {LogLevel::Info, "Log", true},
      {LogLevel::Info, "logx", true},           {LogLevel::Error, "hyper::client", true},
  };
  // Target rules need the exact name: "log" loses its Info events, while "Log" and "logx" keep
  // theirs.
  for (const auto& c : cases) {
    auto e = store(c.level, c.target, "m");
    EXPECT_EQ(e.has_value(), c.kept) << c.target;
  }
  EXPECT_EQ(store(LogLevel::Debug, "cloud", "m")->level, "DEBUG");
}

TEST_F(LogTest, FieldsFollowTheMessage) {
  auto e = store(LogLevel::Info, "host", "started", {{"port", 5000}, {"name", "a \"b\""}, {"ok", true}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, R"(started port=5000 name="a \"b\"" ok=true)");
  // The space before a field is written even when the message is empty.
  EXPECT_EQ(store(LogLevel::Info, "host", "", {{"k", 1}})->message, " k=1");
}

TEST_F(LogTest, RegisteredSecretsAreMaskedFromTheirRegistration) {
  // Seven characters are too short to be masked; the eight-character value below is masked.
  register_secret("short7!");
  EXPECT_EQ(store(LogLevel::Warn, "x", "v short7! v")->message, "v short7! v");
  // Has to run before the registration, to show that the same text was stored unmasked until then.
  EXPECT_EQ(store(LogLevel::Warn, "x", "before s3cr3t-8 after")->message, "before s3cr3t-8 after");
  register_secret("s3cr3t-8");
  register_secret("s3cr3t-8");
  EXPECT_EQ(store(LogLevel::Warn, "x", "before s3cr3t-8 after s3cr3t-8")->message,
            "before [REDACTED] after [REDACTED]");
  // The secret pass runs first; its mask is not a bearer token.
  EXPECT_EQ(store(LogLevel::Warn, "x", "Authorization: Bearer s3cr3t-8")->message,
            "Authorization: Bearer [REDACTED]");
}

TEST_F(LogTest, CredentialPatterns) {
  const std::pair<const char*, const char*> cases[] = {
      {"got bearer abc.DEF-123_x~+/= tail", "got Bearer [REDACTED] tail"},
      {"auth Token user-1:pa$$word next", "auth Token [REDACTED] next"},
      {"auth Token user-without-colon", "auth Token user-without-colon"},
      {"basic Zm9vOmJhcg== end", "Basic [REDACTED] end"},
      {R"({"password" : "a\"b", "user":"u"})", R"({"password" : "[REDACTED]", "user":"u"})"},
      {R"({"TOKENSECRET":"x","token_secret":"y"})", R"({"TOKENSECRET":"[REDACTED]","token_secret":"[REDACTED]"})"},
      {R"({"password": 12, "pass":"keep"})", R"({"password": 12, "pass":"keep"})"},
      {"unbearable Bearerish", "unbearable Bearerish"},
  };
  // Schemes match in any letter case but come out as "Bearer" and "Basic". "Token" needs a colon
  // in its value, an escaped quote doesn't end a JSON string, and a number is left alone.
  for (auto [in, want] : cases) EXPECT_EQ(store(LogLevel::Warn, "x", in)->message, want) << in;
}

TEST_F(LogTest, LongMessagesAreCutAfterRedactionOnACharacterBoundary) {
  std::string exact(4096, 'a');
  EXPECT_EQ(store(LogLevel::Warn, "x", exact)->message, exact);
  std::string over(4097, 'a');
  EXPECT_EQ(store(LogLevel::Warn, "x", over)->message, std::string(4096, 'a') + "...(truncated)");
  // The text is 4098 bytes long. A cut at 4096 would leave one byte of the three-byte sign, so the
  // cut moves back to 4095.
  std::string straddle = std::string(4095, 'a') + "\xE2\x82\xAC";  // the euro sign spans bytes 4095..4097
  EXPECT_EQ(store(LogLevel::Warn, "x", straddle)->message, std::string(4095, 'a') + "...(truncated)");
}

TEST_F(LogTest, RingKeepsTheNewest2000) {
  for (int i = 0; i < 2001; ++i) log_warn("ring", "e" + std::to_string(i));
  auto ring = log_ring_snapshot();
  // Events e0 to e2000 are one more than the ring holds, so e0 is pushed out along with anything
  // older.
  ASSERT_EQ(ring.size(), 2000u);
  EXPECT_EQ(ring.front().message, "e1");
  EXPECT_EQ(ring.back().message, "e2000");
  EXPECT_GT(ring.back().ts, 0u);
}
