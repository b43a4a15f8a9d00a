#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tovel/core/base64.h"
#include "tovel/core/ids.h"
#include "tovel/core/json.h"
#include "tovel/core/text.h"
#include "tovel/core/time.h"
#include "tovel/core/unicode.h"

using namespace tovel;

TEST(Time, FormatDropsTheFractionAndHandlesNegativeInstants) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1500, "1970-01-01T00:00:01Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1797884055499, "2026-12-21T20:14:15Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {253402300799999, "9999-12-31T23:59:59Z"},
  };
  for (auto [ms, want] : cases) {
    auto t = utc_from_ms(ms);
    ASSERT_TRUE(t) << ms;
    EXPECT_EQ(format_iso8601(*t), want) << ms;
  }
  auto neg = utc_from_ms(-1);
  EXPECT_EQ(neg->nanos, 999'000'000u);
  EXPECT_EQ(ms_from_utc(*neg), -1);
  EXPECT_FALSE(utc_from_ms(253402300800000));
  EXPECT_EQ(utc_from_ms(253402300800000).error().component, "timestamp");
}

TEST(Time, ParsesRfc3339IntoUtc) {
  auto t = parse_iso8601("2024-05-01T10:00:00+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(format_iso8601(*t), "2024-05-01T08:00:00Z");
  auto frac = parse_iso8601("2024-05-01t10:00:00.250z");
  ASSERT_TRUE(frac);
  EXPECT_EQ(ms_from_utc(*frac) % 1000, 250);
  for (const char* bad : {"", "2024-05-01", "2024-05-01T10:00:00", "2024-02-30T00:00:00Z", "2024-05-01 10:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T10:00:00+2:00", "2024-05-01T10:00:00Zx"}) {
    EXPECT_FALSE(parse_iso8601(bad)) << bad;
  }
}

TEST(Ids, UuidsAreVersion4AndDistinct) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = new_uuid();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, NormalizeBaseUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"  http://h:8787///  ", "http://h:8787"},
      {"/", ""},
      {"   ", ""},
      {"\xE2\x80\x83https://A.example//\t", "https://A.example"},  // em space and tab
      {"http://h/a/", "http://h/a"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalize_base_url(in), want) << in;
}

TEST(Text, TrimAndCutKeepCharactersWhole) {
  EXPECT_TRUE(is_blank(" \t\n\xC2\xA0"));
  EXPECT_EQ(trim_unicode_ws(" a b "), "a b");
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));  // overlong
  EXPECT_TRUE(is_valid_utf8("\xE2\x82\xAC"));
  EXPECT_EQ(cut_at_char_boundary("ab\xE2\x82\xAC", 3), "ab");
  EXPECT_EQ(cut_at_char_boundary("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
}

TEST(Json, StrictParserRefusesDuplicateKeysAndEmptyText) {
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})"));
  auto dup = parse_json_strict(R"({"x":{"id":1,"id":2}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `id`");
  EXPECT_FALSE(parse_json_strict(""));
  EXPECT_FALSE(parse_json_strict("  "));
  EXPECT_FALSE(parse_json_strict("{} x"));
  EXPECT_EQ(to_pretty(Json::parse(R"({"b":1,"a":[]})", nullptr, true, false)).value(), "{\n  \"b\": 1,\n  \"a\": []\n}");
}

TEST(Json, BothReadersStopAtTheNestingLimit) {
  auto nest = [](std::size_t levels, std::string_view open, std::string_view close) {
    std::string t;
    for (std::size_t i = 0; i < levels; ++i) t += open;
    t += "0";
    for (std::size_t i = 0; i < levels; ++i) t += close;
    return t;
  };
  for (auto* parse : {&parse_json_strict, &parse_json}) {
    EXPECT_TRUE((*parse)(nest(kJsonMaxDepth, "[", "]")));
    auto deep = (*parse)(nest(kJsonMaxDepth + 1, "[", "]"));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
    // Objects count as levels too; brackets inside strings do not.
    auto objects = (*parse)(" \n" + nest(kJsonMaxDepth + 1, R"({"[":)", "}"));
    ASSERT_FALSE(objects);
    EXPECT_EQ(objects.error(), "recursion limit exceeded at line 2 column " + std::to_string(1 + 5 * kJsonMaxDepth));
    EXPECT_TRUE((*parse)(R"(["[[[[", {"a": "{{{{"}])"));
    // A hundred thousand levels are refused without exhausting the stack.
    EXPECT_FALSE((*parse)(nest(100'000, "[", "]")));
    // An earlier fault is reported first.
    EXPECT_NE((*parse)("[x" + nest(200, "[", "]")).error().find("syntax error"), std::string::npos);
  }
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})").value()["a"], 2);
}

TEST(Json, ReadersNameWhatWasExpected) {
  EXPECT_EQ(read_string(Json(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_bool(Json("true")).error(), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_u64(Json(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_u64(Json(1.5)).error(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(read_u8(Json(256)).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_u64(Json(nullptr)).error(), "invalid type: null, expected u64");
  EXPECT_EQ(*read_u8(Json(255)), 255);
}

TEST(Base64, RoundTripsAndRefusesBadInput) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto enc = base64_encode(s);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec) << s;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_FALSE(base64_decode("Zm9v!"));
  EXPECT_FALSE(base64_decode("Z"));
}

TEST(Base64, StrictFormIsTheOneSpellingOfEachByteString) {
  for (std::string s : {"", "f", "fo", "foo", "foob"}) {
    auto dec = base64_decode_strict(base64_encode(s));
    ASSERT_TRUE(dec) << s;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
  }
  // Missing padding, trailing bits set, white space inside, stray "=".
  for (const char* bad : {"Zg", "Zm8", "Zh==", "Zm9=", "Zm9v\nYg==", "Zm 9v", "=Zm9", "Zg===", "===="}) {
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
  }
}

TEST(Base64, UrlSafeAlphabetWithoutPadding) {
  // "?>?" is "Pz4/" in the standard alphabet and "Pz4_" in the URL-safe one.
  auto dec = base64url_decode("Pz4_");
  ASSERT_TRUE(dec);
  EXPECT_EQ(std::string(dec->begin(), dec->end()), "?>?");
  auto unpadded = base64url_decode("Zm9vYg");  // "foob" without its "=="
  ASSERT_TRUE(unpadded);
  EXPECT_EQ(std::string(unpadded->begin(), unpadded->end()), "foob");
  EXPECT_TRUE(base64url_decode("Zm9vYg=="));
  EXPECT_FALSE(base64url_decode("Pz4/"));  // the standard alphabet's own symbols are not URL-safe
  EXPECT_FALSE(base64url_decode("Zm9vY"));
}

TEST(Unicode, FullCaseMappingAndComposition) {
  EXPECT_EQ(to_lower_full(" Ana@Studio.TEST "), " ana@studio.test ");
  EXPECT_EQ(to_upper_full("straße"), "STRASSE");
  EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");          // İ → i + combining dot
  EXPECT_EQ(to_nfc("e\xCC\x81"), "\xC3\xA9");                 // e + acute → é
  EXPECT_EQ(to_lower_full("a\xFF" "B"), "a\xEF\xBF\xBD" "b");  // invalid byte → U+FFFD
  EXPECT_TRUE(is_unicode_white_space(0x3000));
  EXPECT_FALSE(is_unicode_white_space(0x200B));
}
