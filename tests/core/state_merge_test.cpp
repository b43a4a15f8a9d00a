// The merge of state documents by last writer, on hand-written documents.
#include <gtest/gtest.h>

#include "tovel/core/state_merge.h"

using namespace tovel;

namespace {

// A document of `device` whose "assets" member is `assets` (JSON text), with
// optional aliases, materials and activity members.
StateDoc doc(const std::string& device, const std::string& assets, const std::string& more = "") {
  // The user is derived from the device ("u-A" for "A"), which lets the activity checks tell whose
  // entry they see.
  std::string text = R"({"v":1,"deviceId":")" + device + R"(","user":"u-)" + device + R"(","hlc":1,"assets":)" +
                     assets + (more.empty() ? "" : "," + more) + "}";
  auto d = state_doc_deserialize(text);
  EXPECT_TRUE(d) << text << ": " << (d ? "" : d.error());
  // EXPECT doesn't stop the test, so a failed parse returns an empty document instead of reading a
  // missing value.
  return d ? *d : StateDoc{};
}

// One asset, "a", with a single rating cell. The value and its stamp are set separately, so a test
// can give the lower rating the later stamp.
std::string rating(int v, int hlc) {
  return R"({"a":{"fields":{"rating":{"v":)" + std::to_string(v) + R"(,"hlc":)" + std::to_string(hlc) + "}}}}";
}

// Runs the whole merge and reads back one asset. A missing asset fails the check and yields a
// default state, so callers can read fields without testing first.
MergedAssetState one(const std::vector<StateDoc>& docs, const std::string& id = "a") {
  auto m = merged_asset_state(merge_state_docs(docs), id);
  EXPECT_TRUE(m) << id;
  return m ? *m : MergedAssetState{};
}

}  // namespace

TEST(StateMerge, LastWriterWinsThenTheGreaterDevice) {
  // Equal stamps, so the device decides: "d2" is greater than "d1". The next line swaps the
  // documents to show that reading order doesn't matter here.
  EXPECT_EQ(one({doc("d1", rating(3, 10)), doc("d2", rating(5, 10))}).rating, 5);
  EXPECT_EQ(one({doc("d2", rating(5, 10)), doc("d1", rating(3, 10))}).rating, 5);
  EXPECT_EQ(one({doc("d1", rating(3, 11)), doc("d2", rating(5, 10))}).rating, 3);
  EXPECT_EQ(one({doc("d", rating(3, 10)), doc("d", rating(5, 10))}).rating, 3) << "same device and stamp: first read";
  EXPECT_EQ(one({doc("d", rating(3, 10)), doc("dd", rating(5, 10))}).rating, 5) << "a prefix sorts lower";
}

TEST(StateMerge, TagsDeletedSlotsAndThumbnails) {
  // Each document also carries a tag "off" that is switched off; it must not show up in the merged
  // list.
  auto tag = [](bool on, int hlc) {
    return R"({"a":{"tags":{"t":{"on":)" + std::string(on ? "true" : "false") + R"(,"hlc":)" + std::to_string(hlc) +
           R"(},"off":{"on":false,"hlc":1}}}})";
  };
  EXPECT_EQ(one({doc("A", tag(false, 10)), doc("B", tag(true, 12))}).tags, std::vector<std::string>{"t"});
  // Switching a tag off is a stamped write like any other: off at 12 beats on at 10.
  EXPECT_TRUE(one({doc("A", tag(false, 12)), doc("B", tag(true, 10))}).tags.empty());

  MergedAssetState bare = one({doc("A", R"({"a":{}})"), doc("B", R"({"a":{}})")});
  // An asset without cells still gets a record, otherwise one() would fail; that record equals the
  // default state.
  EXPECT_EQ(bare, MergedAssetState{});

  MergedAssetState deleted = one({doc("A", R"({"a":{"deleted":{"v":true,"hlc":5}}})"), doc("B", rating(4, 9))});
  EXPECT_TRUE(deleted.deleted);
  // Deletion is a cell of its own. The rating written later, at 9, neither clears the mark from 5
  // nor is hidden by it.
  EXPECT_EQ(deleted.rating, 4);

  auto slots = [](const std::string& name, int hlc) {
    return R"({"a":{"fields":{"slots":{"v":{")" + name + R"(":{"set":"s"}},"hlc":)" + std::to_string(hlc) + "}}}}";
  };
  MergedAssetState s = one({doc("A", slots("body", 10)), doc("B", slots("glass", 11))});
  // The whole slot map is one value with one stamp, so the map from 11 replaces the one from 10,
  // "body" included.
  ASSERT_EQ(s.slots.size(), 1u);
  EXPECT_TRUE(s.slots.contains("glass")) << "slot maps are never combined";

  MergedAssetState t = one({doc("A", R"({"a":{"thumb":{"v":"one","hlc":3,"source":"ui"}}})"),
                            doc("B", R"({"a":{"thumb":{"v":"two","hlc":4,"source":"scan"}}})")});
  EXPECT_EQ(t.thumb, "two");
}

TEST(StateMerge, AliasesCarryCellsToTheNewId) {
  std::map<std::string, std::string> chain{{"a", "b"}, {"b", "c"}};
  EXPECT_EQ(resolve_alias("a", chain), "c");
  EXPECT_EQ(resolve_alias("b", chain), "c");
  std::map<std::string, std::string> cycle{{"a", "b"}, {"b", "a"}};
  // A cycle has no last id, so the smallest one stands for it, whichever id the walk starts from.
  EXPECT_EQ(resolve_alias("a", cycle), "a");
  EXPECT_EQ(resolve_alias("b", cycle), "a");
  std::map<std::string, std::string> tail{{"a", "b"}, {"b", "c"}, {"c", "b"}};
  // The walk goes a, b, c and back to b. The smallest id met is "a", although it lies outside the
  // cycle; starting at b or c never meets it.
  EXPECT_EQ(resolve_alias("a", tail), "a");
  EXPECT_EQ(resolve_alias("b", tail), "b");
  EXPECT_EQ(resolve_alias("c", tail), "b");
  EXPECT_EQ(resolve_alias("z", tail), "z");

  // A description written under the old id, later than the new id's.
  auto merged = merge_state_docs(
      {doc("A", R"({"new":{"fields":{"description":{"v":"new","hlc":5}}}})",
           R"("aliases":{"old":{"v":"new","hlc":2}})"),
       doc("B", R"({"old":{"fields":{"description":{"v":"old","hlc":9}}}})")});
  EXPECT_EQ(merged.aliases, (std::map<std::string, std::string>{{"old", "new"}}));
  EXPECT_EQ(merged.assets.size(), 1u);
  // The cell moves to the new id with its stamp, so 9 beats 5 although it was written under the
  // old id. Looking up "old" follows the alias to the same record.
  EXPECT_EQ(merged_asset_state(merged, "new")->description, "old");
  EXPECT_EQ(merged_asset_state(merged, "old")->description, "old");

  // Two ids aliased to each other: one record, under the smaller.
  auto cyc = merge_state_docs({doc("A", R"({"x":{"fields":{"favorite":{"v":true,"hlc":1}}},"y":{"tags":{"t":{"on":true,"hlc":1}}}})",
                                   R"("aliases":{"x":{"v":"y","hlc":1},"y":{"v":"x","hlc":1}})")});
  ASSERT_EQ(cyc.assets.size(), 1u);
  EXPECT_EQ(cyc.assets.begin()->first, "x");
  // The favorite was stored under "x" and the tag under "y"; both survive in the joined record.
  EXPECT_EQ(cyc.assets.begin()->second.favorite, true);
  EXPECT_EQ(cyc.assets.begin()->second.tags, std::vector<std::string>{"t"});

  // One key, two targets: the later stamp, then the greater device.
  auto two = merge_state_docs({doc("A", "{}", R"("aliases":{"k":{"v":"p","hlc":3}})"),
                               doc("B", "{}", R"("aliases":{"k":{"v":"q","hlc":3}})")});
  EXPECT_EQ(two.aliases.at("k"), "q");
}

TEST(StateMerge, MaterialsAndActivity) {
  auto mat = [](const std::string& name, int hlc) {
    return R"("materials":{"m":{"v":{"id":"m","key":"k","name":")" + name +
           R"(","maps":{},"source":"s"},"hlc":)" + std::to_string(hlc) + "}}";
  };
  auto merged = merge_state_docs({doc("A", "{}", mat("first", 4)), doc("B", "{}", mat("second", 3))});
  // The stamp is compared before the device: "A" wins with 4 against 3, though "B" is greater.
  EXPECT_EQ(merged.materials.at("m").name, "first");

  // Writes n entries with stamps from, from + 1 and so on, up to from + n - 1.
  auto act = [](int from, int n) {
    std::string s = R"("activity":[)";
    for (int i = 0; i < n; ++i) {
      if (i) s += ",";
      s += R"({"op":"tag.add","e":"a","hlc":)" + std::to_string(from + i) + R"(,"ts":1})";
    }
    return s + "]";
  };
  auto log = merge_state_docs({doc("A", "{}", act(0, 300)), doc("C", "{}", act(100, 300)), doc("B", "{}", act(0, 300))});
  // A and B carry the same stamps, yet all 3 * 300 entries stay: the merge neither drops equals
  // nor shortens the log.
  ASSERT_EQ(log.activity.size(), 900u);
  // Newest first: C runs from 100 to 399, A and B only to 299.
  EXPECT_EQ(log.activity.front().entry.hlc, 399);
  EXPECT_EQ(log.activity.front().user, "u-C");
  // Equal stamps: the greater device first.
  auto equal = std::find_if(log.activity.begin(), log.activity.end(), [](const auto& a) { return a.entry.hlc == 50; });
  // Stamp 50 occurs in A and B but not in C, which starts at 100, so the entry after the match
  // exists and is A's.
  ASSERT_NE(equal, log.activity.end());
  EXPECT_EQ(equal->user, "u-B");
  EXPECT_EQ((equal + 1)->user, "u-A");

  auto detail = merge_state_docs({doc("A", "{}", R"("activity":[{"op":"x","e":"a","hlc":1,"ts":1},{"op":"x","e":"a","d":"d","hlc":1,"ts":1}])")});
  EXPECT_EQ(detail.activity[0].entry.d, "d") << "an entry without detail sorts below one with it";

  EXPECT_TRUE(merge_state_docs({}).assets.empty());
  // An unknown id gives an empty result, not a default state.
  EXPECT_FALSE(merged_asset_state(merge_state_docs({}), "a"));
}
