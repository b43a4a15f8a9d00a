/*
 * Checks the rules for identifiers, the reduction of text to printable ASCII, and the error given
 * when no team server session exists. The first two are pure functions fed with edge cases; the
 * last reads the session out of an AppState, which starts without one.
 */
#include <gtest/gtest.h>

#include "session.h"
#include "tovel/core/identifiers.h"

using namespace tovel;

TEST(Identifiers, ValidateIdentifier) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {std::string(201, 'a'), false},
      {std::string(200, 'a'), true},
      {".", false},
      {"..", false},
      {"...", true},
      {".hidden", true},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\xC2\x85" "b", false},  // U+0085
      {"a\x7F", false},
      {"two words", true},
      {"\xE3\x82\xA2\xE3\x83\xBC\xE3\x83\x88", true},
  };
  for (const auto& [v, ok] : cases) {
    auto r = validate_identifier(v, "plugin id");
    EXPECT_EQ(r.has_value(), ok) << v;
    if (!r) {
      EXPECT_EQ(r.error().message, "invalid plugin id '" + v + "'");
      EXPECT_EQ(r.error().retryable, false);
    }
  }
  // The limit counts bytes, not characters: 100 of these letters make 200 bytes and pass, 101 make
  // 202 and fail.
  std::string two_byte_100, two_byte_101;
  for (int i = 0; i < 100; ++i) two_byte_100 += "\xC3\xA9";
  two_byte_101 = two_byte_100 + "\xC3\xA9";
  EXPECT_TRUE(validate_identifier(two_byte_100, "x"));
  EXPECT_FALSE(validate_identifier(two_byte_101, "x"));
}

TEST(Identifiers, PrintableAscii) {
  // Replacement goes by character: the two bytes of the accented letter become one underscore and
  // the newline another.
  EXPECT_EQ(printable_ascii("caf\xC3\xA9\nok~", 100), "caf__ok~");
  EXPECT_EQ(printable_ascii("abc", 0), "");
  EXPECT_EQ(printable_ascii("abcdef", 3), "abc");
}

TEST(Identifiers, RequireServerSession) {
  AppState state;
  auto none = require_server_session(state);
  ASSERT_FALSE(none);
  EXPECT_EQ(serialize_api_error(none.error()).dump(),
            R"({"code":"invalidState","message":"not signed in to a team server","retryable":true})");
  *state.server_session = ServerSession{"http://s:8787", "t"};
  EXPECT_EQ(require_server_session(state)->token, "t");
}
