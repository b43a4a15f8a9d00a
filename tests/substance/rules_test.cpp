// The small rules: targets and requests as they decode, parameter values
// for the renderer, request ids and families, file and entry names, the
// renderer's listing and the Fernwick text files.
#include <gtest/gtest.h>

#include "standin.h"
#include "substance/cook_registry.h"
#include "substance/fernwick.h"
#include "substance/sbs_cache.h"
#include "substance/sbs_describe.h"
#include "substance/sbs_handoff.h"
#include "substance/sbs_types.h"
#include "tovel/core/base64.h"

using namespace tovel;
using namespace tovel::substance;
using namespace tovel::substance::testing;

namespace {

// Folds all outcomes into one string so a case is a single comparison: the error text as it is,
// `asset a1`, or `server c/f` with `@4` added only when a version was given.
std::string target_kind(const char* json) {
  auto t = read_sbs_target(Json::parse(json));
  if (!t) return t.error();
  if (auto* a = std::get_if<AssetTarget>(&*t)) return "asset " + a->asset_id;
  const auto& s = std::get<ServerTarget>(*t);
  return "server " + s.coll + "/" + s.file_id + (s.version ? "@" + std::to_string(*s.version) : "");
}

// The asset form is tried first and wins even when the server fields are present as well. A null
// version counts as absent and unknown keys are ignored, but a negative or fractional version
// makes the server form fail, leaving no form that fits.
TEST(Targets, FormsTriedInOrder) {
  const std::string none = "data did not match any variant of untagged enum SbsTarget";
  EXPECT_EQ(target_kind(R"({"assetId":"a1","coll":"c","fileId":"f"})"), "asset a1");
  EXPECT_EQ(target_kind(R"({"coll":"c","fileId":"f","version":null})"), "server c/f");
  EXPECT_EQ(target_kind(R"({"coll":"c","fileId":"f","version":4,"x":1})"), "server c/f@4");
  EXPECT_EQ(target_kind(R"({"coll":"c","fileId":"f","version":-1})"), none);
  EXPECT_EQ(target_kind(R"({"coll":"c","fileId":"f","version":1.5})"), none);
  // An assetId of the wrong type does not end the decoding by itself; the server form is still
  // tried and fails because fileId is absent.
  EXPECT_EQ(target_kind(R"({"assetId":5,"coll":"c"})"), none);
  EXPECT_EQ(target_kind(R"("a1")"), none);
}

TEST(Requests, WrongTypesFailToDecode) {
  // A null graph and a negative seed are both valid, so the seed has to be read as a signed
  // number.
  EXPECT_TRUE(read_cook_request(Json::parse(R"({"target":{"assetId":"a"},"graph":null,"seed":-5})")));
  // The large seed is 2^64 - 1, which does not fit a signed 64-bit integer and must fail instead
  // of wrapping to -1. The first entry fails because the target is required.
  for (const char* bad : {R"({"graph":"g"})", R"({"target":{"assetId":"a"},"sizeLog2":"9"})",
                          R"({"target":{"assetId":"a"},"timeoutMs":-1})", R"({"target":{"assetId":"a"},"timeoutMs":1.5})",
                          R"({"target":{"assetId":"a"},"seed":18446744073709551615})",
                          R"({"target":{"assetId":"a"},"outputs":["a",1]})"})
    EXPECT_FALSE(read_cook_request(Json::parse(bad))) << bad;
}

// Builds an input with only the fields the value check needs. The cases pass zero components for
// strings, booleans and images, and leave the bounds empty when no range applies.
sbsar::SbsInput input(std::string id, std::string type, unsigned components = 1, bool integer = false,
                      std::optional<double> min = std::nullopt, std::optional<double> max = std::nullopt) {
  sbsar::SbsInput in;
  in.id = std::move(id);
  in.type = std::move(type);
  in.components = components;
  in.integer = integer;
  in.min = min;
  in.max = max;
  return in;
}

TEST(ValueText, ChecksAndTexts) {
  auto mode = input("mode", "enum", 1, true);
  // The options leave gaps on purpose: 3 lies between -1 and 7 and is still refused, so membership
  // is checked and not a range.
  mode.enum_items = {{-1, "Minus"}, {7, "Seven"}};
  struct Case {
    sbsar::SbsInput in;
    const char* value;
    std::string answer;  // the text, or the message after "!"
  };
  // Range checks allow a tiny overshoot: with a maximum of 1, 1.0000005 passes and is sent
  // unchanged, not clamped, while 1.00001 is refused. Integers must fit 32 bits, so 2147483648
  // fails by one. Booleans also accept the numbers 0 and 1 but not the text "true". A vector needs
  // an array of exactly its component count, and the control character check reaches beyond ASCII
  // to U+0085.
  const std::vector<Case> cases = {
      {input("$randomseed", "int", 1, true), "3", "!$randomseed: set it through sizeLog2 / seed"},
      {input("tex", "image", 0), "\"a.png\"", "!tex: image inputs are read-only"},
      {input("name", "string", 0), "5", "!name: expected a string"},
      {input("name", "string", 0), "\"a\\tb\"", "!name: string too long or has control characters"},
      {input("name", "string", 0), "\"a\\u0085b\"", "!name: string too long or has control characters"},
      {input("name", "string", 0), "\"Grès 2\"", "Grès 2"},
      {input("flip", "bool", 0), "true", "1"},
      {input("flip", "bool", 0), "0.0", "0"},
      {input("flip", "bool", 0), "1", "1"},
      {input("flip", "bool", 0), "\"true\"", "!flip: expected a boolean"},
      {input("flip", "bool", 0), "2", "!flip: expected a boolean"},
      {input("tiling", "float2", 2), "[2, 2]", "2,2"},
      {input("tiling", "int2", 2, true), "[2, -2]", "2,-2"},
      {input("tiling", "float2", 2), "2", "!tiling: expected 2 numbers"},
      {input("tiling", "float2", 2), "[1, 2, 3]", "!tiling: expected 2 numbers, got 3"},
      {input("tiling", "float2", 2), "[1, \"2\"]", "!tiling: expected a finite number"},
      {input("count", "int", 1, true), "3.5", "!count: expected an integer"},
      {input("count", "int", 1, true), "2147483648", "!count: expected an integer"},
      {input("count", "int", 1, true), "-2147483647", "-2147483647"},
      {input("roughness", "float", 1, false, 0, 1), "1.0000005", "1.0000005"},
      {input("roughness", "float", 1, false, 0, 1), "1.00001", "!roughness: 1.00001 is outside 0..1"},
      {input("roughness", "float", 1, false, 0, 1), "1.5", "!roughness: 1.5 is outside 0..1"},
      {input("roughness", "float", 1), "0.25", "0.25"},
      {input("roughness", "float", 1), "1.0", "1"},
      // Plain decimals only, in the value and in the message.
      {input("roughness", "float", 1), "1e-7", "0.0000001"},
      {input("scale", "float", 1), "1.5e21", "1500000000000000000000"},
      {input("roughness", "float", 1, false, 0, 1), "-2.5e-6", "!roughness: -0.0000025 is outside 0..1"},
      {mode, "7", "7"},
      {mode, "3", "!mode: 3 is not one of its options"},
  };
  for (const auto& c : cases) {
    auto r = sbs_value_text(c.in, Json::parse(c.value));
    // The "!" prefix keeps an error message from being mistaken for a value text that reads the
    // same.
    std::string got = r ? *r : "!" + r.error().message;
    EXPECT_EQ(got, c.answer) << c.in.id << " " << c.value;
    if (!r) {
      EXPECT_EQ(r.error().code, ApiErrorCode::InvalidArgument);
    }
  }
  // 1024 bytes pass, 1025 do not.
  EXPECT_TRUE(sbs_value_text(input("s", "string", 0), Json(std::string(1024, 'a'))));
  EXPECT_FALSE(sbs_value_text(input("s", "string", 0), Json(std::string(1025, 'a'))));
}

// The lengths 128 and 129 pin both sides of the limit, and the accented letter shows that only
// ASCII letters count. The family key is the id without its last colon and what follows: `a:b:1`
// gives `a:b`. An id with no colon is its own family.
TEST(RequestIds, RuleAndFamilies) {
  for (std::string ok : std::vector<std::string>{"a", "vault-sbs:asset-1:3.11", std::string(128, 'x')}) EXPECT_TRUE(validate_request_id(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", std::string(129, 'x'), "a b", "a/b", "é"}) {
    auto r = validate_request_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "requestId must be 1-128 chars of [A-Za-z0-9_.:-]");
  }
  EXPECT_EQ(cook_family_key("a:b:1"), "a:b");
  EXPECT_EQ(cook_family_key("x"), "x");
  EXPECT_EQ(cook_family_key(":1"), "");
}

TEST(Names, PlayerFilesAndCacheEntries) {
  // Outer spaces are trimmed, and inner spaces and slashes become dashes. An existing extension is
  // recognised in any case and kept as typed, otherwise `.sbsar` is added. Names left without a
  // letter or digit, such as `-.-`, fall back to `material.sbsar`, while `-x-` keeps its dashes.
  const std::vector<std::pair<std::string, std::string>> player = {
      {"  Rock Wall.SBSAR ", "Rock-Wall.SBSAR"}, {"rock", "rock.sbsar"}, {"a/b", "a-b.sbsar"},
      {"", "material.sbsar"}, {"...", "material.sbsar"}, {"-.-", "material.sbsar"}, {"ééé", "material.sbsar"},
      {"-x-", "-x-.sbsar"}, {".sbsar", ".sbsar"},
  };
  for (const auto& [in, out] : player) EXPECT_EQ(player_file_name(in), out) << in;

  // Replacement works per character, not per byte: the accented letter takes two bytes in UTF-8
  // but yields one dash.
  EXPECT_EQ(sbs_safe_name("Oak 01/é", 200), "Oak-01--");
  EXPECT_EQ(sbs_safe_name("abcdef", 3), "abc");
  EXPECT_EQ(fnv1a_hex(""), "811c9dc5");
  const std::string plain = sbs_entry_name("vault", "bundles", "Oak_01", 4);
  EXPECT_TRUE(plain.starts_with("vault-")) << plain;
  EXPECT_TRUE(plain.ends_with("-bundles-Oak_01-v4")) << plain;
  // Cleaning turns `Oak 01` into `Oak-01`, so a hash of the uncleaned collection and file id goes
  // in before the version. `Oak_01` above needed no cleaning and carries no such hash.
  EXPECT_TRUE(sbs_entry_name("vault", "bundles", "Oak 01", 4)
                  .ends_with("-bundles-Oak-01-" + fnv1a_hex("bundles/Oak 01") + "-v4"));
  // Entries never shared: not by two spellings of one safe name, not by
  // pairs whose names join alike, not by two chips.
  EXPECT_NE(sbs_entry_name("vault", "bundles", "Oak 01", 4), sbs_entry_name("vault", "bundles", "Oak-01", 4));
  // Joined with dashes, both pairs would read `a-b-c`, so the joined text alone cannot tell these
  // entries apart.
  EXPECT_NE(sbs_entry_name("vault", "a-b", "c", 1), sbs_entry_name("vault", "a", "b-c", 1));
  EXPECT_NE(sbs_entry_name("vault", "c", "f", 1), sbs_entry_name("other", "c", "f", 1));
}

// The lookup goes through three states. With the variable naming a missing file and nothing beside
// the renderer, there is no result. Once the neighbour exists it is found despite the bad
// variable. A variable naming something that exists then wins over that neighbour.
TEST(Designer, TheVariableThenBesideTheRenderer) {
  const fs::path dir = make_dir("designer");
  put(dir / "sbsrender", "");
  ScopedEnv renderer("TOVEL_SBSRENDER", (dir / "sbsrender").c_str());
  // Points at no real folder, so programs installed on the test machine cannot be picked up
  // through the path.
  ScopedEnv path("PATH", "/nonexistent");
  {
    ScopedEnv var("TOVEL_SBS_DESIGNER", (dir / "missing").c_str());
    EXPECT_EQ(find_designer(), std::nullopt);
    put(dir / "Adobe Substance 3D Designer", "");
    EXPECT_EQ(find_designer(), dir / "Adobe Substance 3D Designer");
  }
  ScopedEnv var("TOVEL_SBS_DESIGNER", dir.c_str());  // any existing entry
  EXPECT_EQ(find_designer(), dir);
  fs::remove_all(dir);
}

TEST(InfoListing, LinesToGraphs) {
  // Lines before the first GRAPH-URL belong to no graph and are dropped, as `PRESET early` shows.
  // Outer blanks and carriage returns are trimmed. Of the four inputs two remain: FLOAT5 is not a
  // known type and `alone` has none, and neither stops the parsing.
  auto graphs = parse_info_listing(
      "PRESET early\n"
      "  GRAPH-URL  pkg://mats/wood \r\n"
      "INPUT $outputsize INTEGER2\n"
      "INPUT tint FLOAT5\n"
      "INPUT alone\n"
      "INPUT label STRING\n"
      "OUTPUT diffuse_out baseColor\n"
      "OUTPUT Normal\n"
      "PRESET  Worn oak \n"
      "GRAPH-URL pkg://mats/second\n");
  ASSERT_EQ(graphs.size(), 2u);
  const auto& g = graphs[0];
  EXPECT_EQ(g.url, "pkg://mats/wood");
  // The listing has no line for a label, so the parser derives it from the url.
  EXPECT_EQ(g.label, sbsar::label_from_url("pkg://mats/wood"));
  ASSERT_EQ(g.inputs.size(), 2u);
  EXPECT_EQ(g.inputs[0].type, "int2");
  // The listing gives no defaults either, so they follow the type: a zero per component, or an
  // empty string.
  EXPECT_EQ(g.inputs[0].default_value.dump(), "[0,0]");
  EXPECT_EQ(g.inputs[1].type, "string");
  EXPECT_EQ(g.inputs[1].default_value.dump(), "\"\"");
  ASSERT_EQ(g.outputs.size(), 2u);
  EXPECT_EQ(g.outputs[0].usage, "basecolor");
  // `OUTPUT Normal` names no usage, so the output's own name serves as one, in lower case.
  EXPECT_EQ(g.outputs[1].usage, "normal");
  ASSERT_EQ(g.presets.size(), 1u);
  EXPECT_EQ(g.presets[0].label, "Worn oak");
}

TEST(StrictBase64, PaddingAndTrailingBits) {
  EXPECT_EQ(base64_decode_strict("aGk=")->size(), 2u);
  EXPECT_TRUE(base64_decode_strict("")->empty());
  // Missing or surplus padding, a line break and the URL-safe dash are all refused. `aGl=` differs
  // from the valid `aGk=` only in bits that decoding would drop: `l` is 37, whose two lowest bits
  // are 01, where `k` is 36 and ends in 00.
  for (const char* bad : {"aGk", "aGk=\n", "aG-=", "aGl=", "a===", "aGk==="}) EXPECT_FALSE(base64_decode_strict(bad)) << bad;
}

TEST(Fernwick, TextFilesAndPaths) {
  // Keys are lowercased and the last one wins, so `commit` ends as `def`. The split is at the
  // first colon, which keeps `a:b` whole, and an empty value is kept. Lines with no colon, an
  // empty key, a blank inside the key or a key of 41 characters are skipped.
  auto kv = key_value_map("Commit: abc\r\ncommit: def\nbranch:\nno colon here\n: x\ntwo words: x\nurl: a:b\n" +
                          std::string(41, 'k') + ": long\n");
  EXPECT_EQ(Json(kv).dump(), R"({"branch":"","commit":"def","url":"a:b"})");
  {
    ScopedEnv home("SBS_TEST_HOME", "/home/me");
    ScopedEnv nope("SBS_TEST_NOPE", nullptr);
    EXPECT_EQ(expand_percent_vars("%SBS_TEST_HOME%/dev"), "/home/me/dev");
    // An unset variable keeps its text, percent signs included, instead of becoming empty, which
    // would turn this into the different path `/dev`.
    EXPECT_EQ(expand_percent_vars("%SBS_TEST_NOPE%/dev"), "%SBS_TEST_NOPE%/dev");
    EXPECT_EQ(expand_percent_vars("50% off"), "50% off");
    EXPECT_EQ(expand_percent_vars("%%x"), "%%x");
  }
  // Entries are separated by semicolons and compared without regard to case or a trailing slash. A
  // colon does not separate, so the next list is one long entry that does not match. A blank
  // search text matches nothing.
  EXPECT_TRUE(path_list_contains("/X/Fernwick/;/other", "/x/fernwick"));
  EXPECT_FALSE(path_list_contains("/x/fernwick:/other", "/x/fernwick"));
  EXPECT_TRUE(path_list_contains("/x/fernwick", "/x/fernwick"));
  EXPECT_FALSE(path_list_contains("/x", "   "));
  // A drive-letter path does not count as absolute here. A path with `..` and one of 261
  // characters are refused with the same message.
  for (std::string bad : std::vector<std::string>{"relative/dir", "C:\\Fernwick", "/a/../b", "/" + std::string(260, 'a'), "   "}) {
    auto r = check_fernwick_root(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "the Fernwick folder must be an absolute path");
  }
  // Outer blanks are removed but the trailing slash stays, so code that compares or extends the
  // result must expect one.
  EXPECT_EQ(*check_fernwick_root("  /Volumes/tools/fernwick/  "), "/Volumes/tools/fernwick/");
  // A blank variable counts as not set, so the folder is derived from the root: trailing slashes
  // are dropped and the last name is replaced by `fernWick_Dev`. The file system root has no last
  // name to replace and gives no result.
  ScopedEnv dev("FERNWICK_DEV_ROOT", "   ");
  EXPECT_EQ(fernwick_dev_root("/tools/fernwick//"), fs::path("/tools/fernWick_Dev"));
  EXPECT_EQ(fernwick_dev_root("/"), std::nullopt);
}

}  // namespace
