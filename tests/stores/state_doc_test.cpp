// State documents: other machines and versions read and write the same
// files, so what goes in must come out byte for byte, and what cannot be
// read is refused whole.
#include <cmath>

#include "test_dir.h"
#include "tovel/stores/state_doc.h"

using namespace tovel;

namespace {

// Every record of the format, in the writer's own form.
const char* kFull = R"({
  "v": 1,
  "deviceId": "0f6c1c5e-7a47-4a4e-9d55-0a2d7c1b9e01",
  "user": "ada",
  "hlc": 1700000000500,
  "assets": {
    "blake3:aa": {
      "fields": {
        "rating": {
          "v": 4,
          "hlc": 1700000000100
        },
        "favorite": {
          "v": true,
          "hlc": 1700000000101
        },
        "description": {
          "v": "line\nwith \"quotes\" and é",
          "hlc": 1700000000102
        },
        "slots": {
          "v": {
            "body": {
              "set": "rock",
              "transparent": false,
              "emissive": true,
              "emissiveStrength": 2.5,
              "roughness": 0.1,
              "normalScale": 1.0,
              "opacity": 0.75,
              "flipNormalY": true,
              "maps": {
                "baseColor": "rock_bc.png"
              },
              "maskSource": "alpha",
              "alphaClip": false,
              "alphaCutoff": 0.333,
              "metalness": 0.0,
              "aoIntensity": 1.25,
              "uvTiling": 4.0,
              "tint": "#ffcc00"
            }
          },
          "hlc": 1700000000103
        }
      },
      "tags": {
        "rock": {
          "on": true,
          "hlc": 1700000000104
        },
        "wet": {
          "on": false,
          "hlc": 1700000000105
        }
      },
      "thumb": {
        "v": "thumbs/aa/aa.png",
        "hlc": 1700000000106,
        "source": "ui"
      },
      "stats": {
        "v": {
          "verts": 1200,
          "tris": 800,
          "bbox": [
            1.0,
            0.5,
            -2.25
          ]
        },
        "hlc": 1700000000107
      },
      "deleted": {
        "v": false,
        "hlc": 0
      }
    }
  },
  "aliases": {
    "old-id": {
      "v": "blake3:aa",
      "hlc": 1700000000108
    }
  },
  "materials": {
    "mat-1": {
      "v": {
        "id": "mat-1",
        "key": "rock/rock_wall",
        "name": "Rock wall",
        "maps": {
          "baseColor": "blake3:aa"
        },
        "packing": {
          "orm.png": {
            "r": "ao",
            "g": "roughness",
            "b": "metallic"
          }
        },
        "source": "auto",
        "normalConvention": "gl"
      },
      "hlc": 1700000000999
    }
  },
  "drawovers": {
    "blake3:aa": {
      "n": 1.5,
      "strokes": [
        1,
        -2,
        {}
      ]
    }
  },
  "activity": [
    {
      "op": "meta.set",
      "e": "blake3:aa",
      "d": "rating=4",
      "hlc": 1700000000100,
      "ts": 1700000000100
    },
    {
      "op": "material.set",
      "e": "mat-1",
      "hlc": 1700000000999,
      "ts": 1700000000200
    }
  ]
})";

// If the text does not parse, the expectation prints the parse error and an empty string is
// returned, so the caller's comparison fails as well and no missing document is dereferenced.
std::string roundtrip(std::string_view text) {
  auto doc = state_doc_deserialize(text);
  EXPECT_TRUE(doc) << doc.error();
  return doc ? state_doc_serialize(*doc) : std::string();
}

// A minimal document with `asset` as the one asset's record.
std::string with_asset(const std::string& asset) {
  // The text is pasted in as it stands, so it may be any JSON value, including one the reader must
  // refuse. The asset's id is `a`, which is why the expected error paths below begin with
  // `assets.a`.
  return R"({"v":1,"deviceId":"d","user":"u","hlc":1,"assets":{"a":)" + asset + "}}";
}

// The opening lines of the serialized form, for the same device, user and clock values that
// with_asset() puts in. It ends after the comma, so expected texts go on directly with `assets`.
std::string head(int v = 1) {
  return "{\n  \"v\": " + std::to_string(v) + ",\n  \"deviceId\": \"d\",\n  \"user\": \"u\",\n  \"hlc\": 1,\n";
}

}  // namespace

class StateDocFile : public TempDataDir {};

TEST(StateDoc, FullDocumentRoundTripsByteForByte) {
  // Both sides are compared as text, so a change in indentation, member order or number format
  // fails here just as a lost value does.
  EXPECT_EQ(roundtrip(kFull), kFull);
  EXPECT_EQ(roundtrip(std::string(kFull) + " \r\n\t\n"), kFull) << "white space after the document is accepted";
  auto doc = state_doc_deserialize(kFull);
  ASSERT_TRUE(doc);
  // The highest stamp sits in the cell of `mat-1` and in its activity record, above the document's
  // own clock of 1700000000500. Reading the top-level `hlc` alone would give too low a result.
  EXPECT_EQ(max_stamp(*doc), 1700000000999);
  // 0.1 has no exact binary form. The round trip above holds only if a float is written with the
  // shortest digits that read back to it; the same value widened to a double would come out as
  // 0.10000000149011612.
  EXPECT_EQ(doc->assets.at("blake3:aa").fields.slots->v.at("body").roughness, 0.1f);
}

TEST(StateDoc, UnknownVersionAndTopLevelMembersAreKept) {
  // The input is out of order on purpose: `x` stands before `v`, and `b` before `a`. Known members
  // come out in the format's order, then the unknown ones sorted by key. Number values survive but
  // not their spelling: 1.50 becomes 1.5 and 1e2 becomes 100.0. The version 7 is written back, not
  // replaced by 1.
  std::string text = R"({"x":[1,2],"v":7,"deviceId":"d","user":"u","hlc":1,"aa":{"b":1.50,"a":1e2}})";
  EXPECT_EQ(roundtrip(text), head(7) +
                                 "  \"assets\": {},\n  \"aliases\": {},\n  \"materials\": {},\n  \"drawovers\": {},\n"
                                 "  \"activity\": [],\n  \"aa\": {\n    \"a\": 100.0,\n    \"b\": 1.5\n  },\n"
                                 "  \"x\": [\n    1,\n    2\n  ]\n}");
}

TEST(StateDoc, MissingAndNullMembersReadAsTheFormatSays) {
  // What an asset without any data looks like once written: empty `fields` and `tags`, and a
  // `deleted` cell that is false with stamp 0. `thumb` and `stats` have no empty form and are left
  // out.
  const std::string empty_asset =
      "  \"assets\": {\n    \"a\": {\n      \"fields\": {},\n      \"tags\": {},\n      \"deleted\": {\n"
      "        \"v\": false,\n        \"hlc\": 0\n      }\n    }\n  },\n"
      "  \"aliases\": {},\n  \"materials\": {},\n  \"drawovers\": {},\n  \"activity\": []\n}";
  EXPECT_EQ(roundtrip(with_asset("{}")), head() + empty_asset);
  // Omittable members given as null are absent; unknown members in records
  // are dropped.
  EXPECT_EQ(roundtrip(with_asset(R"({"thumb":null,"stats":null,"fields":{"rating":null,"x":1},"tags":{},"junk":{}})")),
            head() + empty_asset);

  // A slot with only its texture set gains the two flags; an unknown member
  // and null optional members go.
  std::string slot = R"({"fields":{"slots":{"v":{"s":{"set":"","roughness":null,"extra":1}},"hlc":3}}})";
  // The empty `set` is a value and must stay, unlike a null. The searched text closes the slot's
  // brace right after `emissive`, so it also shows that neither `roughness` nor `extra` was
  // written.
  std::string out = roundtrip(with_asset(slot));
  EXPECT_NE(out.find("\"s\": {\n              \"set\": \"\",\n              \"transparent\": false,\n"
                     "              \"emissive\": false\n            }"),
            std::string::npos)
      << out;
}

TEST(StateDoc, MapKeysComeOutInByteOrder) {
  // The key `a` occurs twice, first empty and then with a tag. Capital B is byte 0x42 and sorts
  // before a (0x61) and b (0x62), so an order that ignores case would fail.
  std::string text = R"({"v":1,"deviceId":"d","user":"u","hlc":1,"assets":{"b":{},"a":{},"B":{},"a":{"tags":{"t":{"on":true,"hlc":2}}}}})";
  auto doc = state_doc_deserialize(text);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->assets) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(doc->assets.at("a").tags.at("t").on) << "a repeated map key keeps the later value";
  std::string out = state_doc_serialize(*doc);
  // The header values `d` and `u` and the tag `t` differ from the searched names, so each find
  // lands on an asset key.
  EXPECT_LT(out.find("\"B\""), out.find("\"a\""));
  EXPECT_LT(out.find("\"a\""), out.find("\"b\""));
}

// JSON has no NaN or infinity. An optional float is written as null, which the reader takes as
// absent, so one bad number does not make the whole document unreadable.
TEST(StateDoc, NonFiniteSlotFloatsReadBackAsAbsent) {
  StateDoc doc;
  doc.deviceId = "d";
  doc.user = "u";
  SlotConfig s;
  s.roughness = NAN;
  s.opacity = INFINITY;
  s.uvTiling = 2.0f;
  doc.assets["a"].fields.slots = Lww<std::map<std::string, SlotConfig>>{{{"s", s}}, 5};
  doc.assets["a"].stats = StatsCell{{1, 2, {NAN, 1.0f, 2.0f}}, 6};
  std::string text = state_doc_serialize(doc);
  EXPECT_NE(text.find("\"roughness\": null"), std::string::npos);
  auto back = state_doc_deserialize(text);
  ASSERT_TRUE(back) << back.error();
  const SlotConfig& r = back->assets.at("a").fields.slots->v.at("s");
  EXPECT_FALSE(r.roughness);
  EXPECT_FALSE(r.opacity);
  EXPECT_EQ(r.uvTiling, 2.0f);
  // The box must hold exactly three numbers and has no absent form for one of them, so NaN comes
  // back as 0 where a slot's float would disappear.
  EXPECT_EQ(back->assets.at("a").stats->v.bbox[0], 0.0f) << "a box size that is not finite stays readable";
}

// Missing and null are different things here: `deleted`, `transparent` and `packing` are refused
// when given as null, although an asset without `deleted` or a slot without `transparent` reads
// well. Null stands for absent only in members that the writer may omit.
TEST(StateDoc, UnreadableDocumentsAreRefusedWhole) {
  // The messages are compared in full. An error about a member names the path to it, or just the
  // member at the top level; an error in the JSON text gives line and column. The rating 256 is
  // one above what a u8 holds.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {with_asset(R"({"fields":{"rating":{"v":256,"hlc":1}}})"),
       "field `assets.a.fields.rating.v`: invalid value: integer `256`, expected u8"},
      {with_asset(R"({"stats":{"v":{"verts":1,"tris":1,"bbox":[1,2]},"hlc":1}})"),
       "field `assets.a.stats.v.bbox`: invalid length 2, expected an array of length 3"},
      {with_asset(R"({"tags":{"t":{"on":true,"hlc":1.5}}})"),
       "field `assets.a.tags.t.hlc`: invalid type: floating point `1.5`, expected i64"},
      {with_asset(R"({"tags":{"t":{"on":true,"hlc":1,"hlc":2}}})"), "field `assets.a.tags.t`: duplicate field `hlc`"},
      {with_asset(R"({"deleted":null})"), "field `assets.a.deleted`: invalid type: null, expected struct Lww"},
      {with_asset(R"({"fields":{"slots":{"v":{"s":{"set":"","transparent":null}},"hlc":1}}})"),
       "field `assets.a.fields.slots.v.s.transparent`: invalid type: null, expected a boolean"},
      {R"({"v":1,"deviceId":"d","user":"u","hlc":1,"materials":{"m":{"v":{"id":"m","key":"k","name":"n","maps":{},"packing":null,"source":"s"},"hlc":1}}})",
       "field `materials.m.v.packing`: invalid type: null, expected a map"},
      {R"({"v":1,"deviceId":"d","user":"u"})", "missing field `hlc`"},
      {R"({"v":1,"deviceId":"d","user":"u","hlc":1,"hlc":1})", "duplicate field `hlc`"},
      {R"({"v":1,"deviceId":"d","user":"u","hlc":1} x)", "trailing characters at line 1 column 43"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{\"v\":1,\"deviceId\":\"d\",\"user\":\"u\",\"hlc\":1}", "expected value at line 1 column 1"},
      {"{\"v\":1,\"deviceId\":\"d\",\"user\":\"u\",\"hlc\":1,\"drawovers\":{\"k\":" + std::string(126, '[') +
           std::string(126, ']') + "}}",
       "recursion limit exceeded at line 1 column 184"},
  };
  for (const auto& c : cases) {
    // The columns can be counted. The small document is 41 characters long, so after a space the
    // stray `x` is column 43. In the nested case 58 characters come before the brackets, and the
    // 126th bracket, at column 184, opens the 128th level, as the two objects around it count too.
    // A byte order mark is refused at column 1.
    auto doc = state_doc_deserialize(c.text);
    // This stops the test at a document that was accepted, because such a result holds no error to
    // read on the next line.
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error(), c.error) << c.text;
  }
}

TEST_F(StateDocFile, CorruptDocumentsStayWhereTheyAre) {
  fs::path own = path("state/me.json");
  fs::path other = path("state/other.json");
  // One closing brace too many. With the two-letter device id it lands on column 43, the position
  // in the message expected below.
  write(own, R"({"v":1,"deviceId":"me","user":"u","hlc":1}})");
  write(other, "");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load_state_doc(own, DocOwner::ThisDevice));
  EXPECT_FALSE(load_state_doc(other, DocOwner::OtherDevice));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[tovel-stores] state document " + own.string() +
                     " is corrupt (trailing characters at line 1 column 43); left in place\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(other.string() + " is corrupt (EOF while parsing a value at line 1 column 0)"), std::string::npos);
  EXPECT_TRUE(fs::exists(own)) << "this device's edits are never moved away";
  EXPECT_FALSE(fs::exists(own.string() + ".corrupt"));
  EXPECT_TRUE(fs::exists(other)) << "another device's document is never renamed";

  // Missing files read as nothing, silently; a written document reads back.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load_state_doc(path("state/none.json"), DocOwner::ThisDevice));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto doc = state_doc_deserialize(kFull);
  // The corrupt text is still at this path, since loading left it there, so the save also has to
  // replace an existing file.
  ASSERT_TRUE(save_state_doc(own, *doc));
  EXPECT_EQ(read(own), kFull);
  EXPECT_EQ(load_state_doc(own, DocOwner::ThisDevice), doc);
}
