/*
 * Checks a set of independent helpers: time stamps, ids and base URLs, text and Unicode, JSON
 * reading and writing, and Base64. Bad input comes back as an error value, and several tests pin
 * its exact words. Two JSON tests use another implementation as the yardstick instead of fixed
 * answers: check_json_strict is held against parse_json_strict, and to_compact against the
 * library's dump().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>
#include <vector>

#include "tovel/core/base64.h"
#include "tovel/core/ids.h"
#include "tovel/core/json.h"
#include "tovel/core/text.h"
#include "tovel/core/time.h"
#include "tovel/core/unicode.h"

using namespace tovel;

TEST(Time, FormatDropsTheFractionAndHandlesNegativeInstants) {
  // Seconds are rounded towards the past, not towards zero: 1500 ms gives second 1, and -1 ms
  // gives 23:59:59 of the day before the epoch.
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
  // -1 ms is 999 ms into the second before the epoch, so the nanosecond part stays positive.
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
  // The parser keeps the fraction that format_iso8601 leaves out.
  EXPECT_EQ(ms_from_utc(*frac) % 1000, 250);
  // A zone is required and its offset needs two-digit hours; the day must exist, the hour stops at
  // 23, and nothing may follow the zone.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T10:00:00", "2024-02-30T00:00:00Z", "2024-05-01 10:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T10:00:00+2:00", "2024-05-01T10:00:00Zx"}) {
    EXPECT_FALSE(parse_iso8601(bad)) << bad;
  }
}

TEST(Ids, UuidsAreVersion4AndDistinct) {
  // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, which marks
  // the variant.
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
  // White space goes before the trailing slashes, or the blanks after "///" would shield them.
  // Letter case and the path are kept.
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
  // The euro sign takes bytes 2 to 4, so a cut at 3 would split it and moves back to 2.
  EXPECT_EQ(cut_at_char_boundary("ab\xE2\x82\xAC", 3), "ab");
  EXPECT_EQ(cut_at_char_boundary("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
}

TEST(Json, StrictParserRefusesDuplicateKeysAndEmptyText) {
  // The same key may appear in different objects; a repeat counts only within one object, nested
  // ones included.
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})"));
  auto dup = parse_json_strict(R"({"x":{"id":1,"id":2}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `id`");
  EXPECT_FALSE(parse_json_strict(""));
  EXPECT_FALSE(parse_json_strict("  "));
  EXPECT_FALSE(parse_json_strict("{} x"));
  // The members keep the order of the text, b before a, rather than being sorted.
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
    // The first bracket over the limit is reported, so column 128 means 127 levels are allowed.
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
  // The plain parser lets the later of two equal keys win.
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})").value()["a"], 2);
}

// check_json_strict takes a quicker road than the strict reader for most
// texts; it must accept exactly what that reader accepts, with its words
// for what it refuses.
TEST(Json, CheckAgreesWithTheStrictReader) {
  // With repeat set, the last key is k7 again, so the duplicate shows up only after 40 distinct
  // keys.
  auto keys = [](int n, bool repeat) {
    std::string t = "{";
    for (int i = 0; i < n; ++i) t += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    t += repeat ? "\"k7\":0}" : "\"last\":0}";
    return t;
  };
  auto nest = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // No verdicts are listed, as parse_json_strict supplies them. Explicit lengths keep the NUL
  // bytes, at which a plain literal would end, and the two texts over 2 MiB exercise long strings.
  const std::vector<std::string> texts = {
      "1", "-0", "1E+2", "1e-400", "1e400", "01", "1.", ".5", "NaN", "nul", "\"\\/\"", " \t\r\n[ ]\n",
      "123456789012345678901234567890", "-9223372036854775809", "18446744073709551616",
      "\"\\ud83d\\ude00\"", "\"\\udc00\"", "\"\\ud800\"", "\"\\ud800\\u0041\"", "\"\\uD800\\uD800\"", "\"\\u0000\"",
      "\"a\x01\"", "\"a\tb\"", "\"\x7f\"", "\"\xed\xa0\x80\"", "\"\xc0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"",
      "\xef\xbb\xbf[1]", std::string("[1]\0", 4), std::string("\"a\0b\"", 5), "", " ", "1 2", "[1] x", "[1,]", "{\"a\":1,}",
      R"({"a":{"b":1,"b":2}})", R"([{"x":1},{"x":1}])", R"({"a":1,"A":1})", R"({"\u0061":1,"a":2})",
      keys(40, false), keys(40, true), nest(kJsonMaxDepth), nest(kJsonMaxDepth + 1), nest(5000),
      "[\"" + std::string(1 << 21, 'x') + "\"]", "{\"big\":\"" + std::string(1 << 21, 'y') + "\",\"big\":0}"};
  for (const auto& t : texts) {
    auto reference = parse_json_strict(t);
    auto check = check_json_strict(t);
    SCOPED_TRACE(t.substr(0, 60));
    ASSERT_EQ(check.has_value(), reference.has_value());
    if (!check) {
      EXPECT_EQ(check.error(), reference.error());
    }
  }
}

// to_compact writes what the library's dump() writes, byte for byte.
TEST(Json, CompactFormIsTheLibrarysOwn) {
  // NaN and infinity are included since dump() writes them as null.
  std::vector<Json> values = {nullptr, true, false, 0, -1, 42u, INT64_MIN, UINT64_MAX, 1.5, 1.0, -0.0, 1e300, 1e-7,
                              3.141592653589793, std::nan(""), INFINITY, "", "a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f",
                              "h\xc3\xa9llo \xf0\x9f\x98\x80 \xe2\x82\xac", std::string("nul\0in", 6), Json::array(),
                              Json::object(), Json::binary({1, 2, 3}), Json::binary({1, 2}, 7),
                              Json::parse(R"({"b":[1,{"c":[]},"x",2.5],"a":{},"z\n\"":null,"":[[[]]]})")};
  // Strings of every length around the 8-byte step, with the byte that
  // needs escaping at every place.
  for (std::size_t n = 0; n < 20; ++n)
    for (std::size_t at = 0; at <= n; ++at)
      for (char c : {'"', '\\', '\n', '\x1f', '\x80'}) {
        // Lengths up to 19 cover two full 8-byte steps and a remainder. When at equals n the
        // string stays plain.
        std::string s(n, 'x');
        if (at < n) s[at] = c;
        // 0x80 alone is not valid UTF-8, so the two-byte form of U+0080 takes its place and the
        // string grows by one byte.
        if (c == '\x80' && at < n) s.replace(at, 1, "\xc2\x80");
        values.emplace_back(s);
      }
  for (const auto& v : values) EXPECT_EQ(to_compact(v).value(), v.dump());
  // Text that is not UTF-8 is refused with the library's words.
  for (const auto& v : {Json("ok\xff"), Json::array({1, Json::object({{"k\xc3", 1}})})}) {
    auto out = to_compact(v);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().find("UTF-8"), std::string::npos) << out.error();
  }
}

TEST(Json, ReadersNameWhatWasExpected) {
  EXPECT_EQ(read_string(Json(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_bool(Json("true")).error(), "invalid type: string \"true\", expected a boolean");
  // An integer out of range is an "invalid value"; a float or a null is an "invalid type", and no
  // conversion is tried.
  EXPECT_EQ(read_u64(Json(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_u64(Json(1.5)).error(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(read_u8(Json(256)).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_u64(Json(nullptr)).error(), "invalid type: null, expected u64");
  EXPECT_EQ(*read_u8(Json(255)), 255);
}

TEST(Base64, RoundTripsAndRefusesBadInput) {
  // Lengths 0 to 6 meet each padding case at least twice: none, "=" and "==".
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
    // In "Zh==" the h leaves low bits 0001 that no byte uses; "Zg==", where they are zero, is the
    // one accepted spelling of "f".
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
  // Padding may be left out but is still accepted.
  EXPECT_TRUE(base64url_decode("Zm9vYg=="));
  EXPECT_FALSE(base64url_decode("Pz4/"));  // the standard alphabet's own symbols are not URL-safe
  EXPECT_FALSE(base64url_decode("Zm9vY"));
}

TEST(Unicode, FullCaseMappingAndComposition) {
  EXPECT_EQ(to_lower_full(" Ana@Studio.TEST "), " ana@studio.test ");
  EXPECT_EQ(to_upper_full("straße"), "STRASSE");
  EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");          // İ → i + combining dot
  EXPECT_EQ(to_nfc("e\xCC\x81"), "\xC3\xA9");                 // e + acute → é
  // The literal is split because B is a hex digit and would otherwise join the \xFF escape.
  EXPECT_EQ(to_lower_full("a\xFF" "B"), "a\xEF\xBF\xBD" "b");  // invalid byte → U+FFFD
  EXPECT_TRUE(is_unicode_white_space(0x3000));
  // U+200B, the zero width space, does not have the White_Space property in spite of its name.
  EXPECT_FALSE(is_unicode_white_space(0x200B));
}
