// The exact-form JSON of the shared vault files: framing, nesting, repeated
// keys, number forms and the pretty writer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tovel/core/exact_json.h"
#include "tovel/core/vault_scope.h"

using namespace tovel;
using xjson::Value;

namespace {

// A parse failure is recorded without ending the test, and the empty result then makes the
// caller's comparison fail too. ASSERT_TRUE cannot be used here because it needs a function that
// returns void.
std::string rewrite(std::string_view text) {
  auto v = xjson::parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error();
  if (!v) return {};
  xjson::PrettyWriter w;
  w.value(*v);
  return w.take();
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// Lines and columns count from 1. Some errors point at the character that does not fit, such as
// the x at column 4 of "{} x"; the number error points at the last digit, column 6 of "[1e400]".
// Empty text reports column 0, and bad UTF-8 gives no position at all.
TEST(ExactJson, RefusesWhatIsNotExactlyOneValue) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\"a\xff\"", "stream did not contain valid UTF-8"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"{\"a\":\n  tru}", "expected ident at line 2 column 6"},
      {"{\x0c}", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto v = xjson::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
  EXPECT_TRUE(xjson::parse(" \t\r\n{} \r\n\t "));
}

TEST(ExactJson, NestingStopsAt127Levels) {
  EXPECT_TRUE(xjson::parse(nested(127)));
  // The column is that of the first bracket too many, the 128th.
  auto deep = xjson::parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(ExactJson, KeepsRepeatsAndNumberForms) {
  auto v = xjson::parse(R"({"k":1,"k":-2,"f":1.50,"e":1e2,"big":18446744073709551616,"z":-0})");
  ASSERT_TRUE(v);
  // The parsed value keeps both "k" entries in order; only the writer reduces them to one.
  ASSERT_EQ(v->members.size(), 6u);
  EXPECT_EQ(v->members[0].second.kind, Value::Kind::UInt);
  EXPECT_EQ(v->members[1].second.kind, Value::Kind::Int);
  EXPECT_EQ(v->members[2].second.kind, Value::Kind::Float);
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, so it falls
  // back to a float.
  EXPECT_EQ(v->members[4].second.kind, Value::Kind::Float);
  // Written back: keys sorted, the later "k", floats shortest with ".0".
  EXPECT_EQ(rewrite(R"({"k":1,"k":-2,"f":1.50,"e":1e2,"z":-0,"s":"q\"\\\u0001\/é"})"),
            "{\n  \"e\": 100.0,\n  \"f\": 1.5,\n  \"k\": -2,\n  \"s\": \"q\\\"\\\\\\u0001/é\",\n  \"z\": 0\n}");
  EXPECT_EQ(rewrite("[[],{},[{}]]"), "[\n  [],\n  {},\n  [\n    {}\n  ]\n]");
}

TEST(ExactJson, SinglePrecisionIsShortest) {
  // The digits are the fewest that read back as the same float; widened to double, 0.1f would
  // print as 0.10000000149011612.
  EXPECT_EQ(xjson::float_text(0.1f), "0.1");
  EXPECT_EQ(xjson::float_text(1.0f), "1.0");
  EXPECT_EQ(xjson::float_text(-2.5f), "-2.5");
  EXPECT_EQ(std::stof(xjson::float_text(3.4028235e38f)), 3.4028235e38f);
  xjson::PrettyWriter w;
  w.begin_array();
  // JSON has no form for NaN or infinity, so both become null.
  w.f32(NAN);
  w.f32(INFINITY);
  w.end_array();
  EXPECT_EQ(w.take(), "[\n  null,\n  null\n]");
}

// A value rendered on its own at the outermost level sits at any depth of a
// larger document with the same text as if it had been written in place.
TEST(ExactJson, NestedTextTakesTheDepthItLandsAt) {
  // The line feed in "x\ny" stays an escape, so only the line breaks of the layout may gain
  // indentation when the text is spliced in.
  const std::string inner = rewrite(R"({"a":[1,{"b":"x\ny"}],"e":{},"z":[]})");
  for (std::size_t base : {0u, 2u}) {
    xjson::PrettyWriter in_place(base), spliced(base);
    for (auto* w : {&in_place, &spliced}) {
      w->begin_array();
      w->begin_object();
      w->key("k");
    }
    in_place.value(xjson::parse(inner).value());
    spliced.nested(inner);
    // A further key shows that the spliced text counted as a value, so the comma before "n" is
    // right.
    for (auto* w : {&in_place, &spliced}) w->key("n");
    in_place.u64(7);
    spliced.nested("7");
    for (auto* w : {&in_place, &spliced}) {
      w->end_object();
      w->end_array();
    }
    EXPECT_EQ(spliced.take(), in_place.take()) << base;
  }
}

TEST(ExactJson, RecordsRefuseRepeatsAndNameWhereAFailureIs) {
  std::uint8_t rating = 0;
  std::int64_t hlc = 0;
  auto read = [&](std::string_view text) {
    auto v = xjson::parse(text);
    EXPECT_TRUE(v);
    return xjson::read_record(*v, "Lww",
                              {xjson::Field{"v", true, xjson::into(rating, xjson::read_u8)},
                               xjson::Field{"hlc", true, xjson::into(hlc, xjson::read_i64)}});
  };
  // Unknown fields are skipped, even repeated ones; a repeat is refused only for a declared field.
  EXPECT_TRUE(read(R"({"v":5,"hlc":7,"other":[1],"other":2})"));
  EXPECT_EQ(rating, 5);
  EXPECT_EQ(read(R"({"v":5,"hlc":7,"hlc":8})").error(), "duplicate field `hlc`");
  EXPECT_EQ(read(R"({"hlc":7})").error(), "missing field `v`");
  // 256 is an integer but one past the range, hence "invalid value"; a wrong kind of value gives
  // "invalid type".
  EXPECT_EQ(read(R"({"v":256,"hlc":7})").error(), "field `v`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(read(R"({"v":1,"hlc":1.5})").error(), "field `hlc`: invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(read(R"([1])").error(), "invalid type: sequence, expected struct Lww");
}

TEST(VaultScope, NamesAndTheReservedScope) {
  EXPECT_EQ(validate_scope("  lib_2 \t").value(), "lib_2");
  EXPECT_EQ(validate_scope("").value(), "main");
  EXPECT_EQ(validate_scope("main").value(), "main");
  EXPECT_EQ(validate_scope(std::string(64, 'a')).value(), std::string(64, 'a'));
  EXPECT_EQ(validate_scope(" My-Lib ").error(), "invalid vault scope My-Lib — want 1-64 chars of [a-z0-9_-]");
  EXPECT_FALSE(validate_scope(std::string(65, 'a')));
  EXPECT_FALSE(validate_scope("a.b"));

  EXPECT_EQ(check_vault_scope(" vault ").value(), "vault");
  // The empty name resolves to "main" and is refused as well. The message quotes the text as
  // given, spaces included, whereas validate_scope reports the trimmed one.
  auto reserved = check_vault_scope(" main ");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error(),
            (ApiError{ApiErrorCode::InvalidArgument, "' main ' cannot address the reserved 'main' scope", false}));
  EXPECT_EQ(check_vault_scope("").error().message, "'' cannot address the reserved 'main' scope");
  auto bad = check_vault_scope("Vault");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ApiErrorCode::InvalidArgument);
  EXPECT_EQ(bad.error().retryable, std::optional<bool>(false));
}
