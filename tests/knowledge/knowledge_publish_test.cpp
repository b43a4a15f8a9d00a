// Chips publishing their documents.
#include "knowledge/knowledge_publish.h"
#include "knowledge_fixture.h"

namespace {

// Members of `extra` are written last, so they add to the three basic ones or replace them.
Json source(const std::string& id, const std::string& title, const std::string& text, Json extra = Json::object()) {
  Json s = {{"id", id}, {"title", title}, {"text", text}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

}  // namespace

class Publish : public KnowledgeApp {
 protected:
  // Read from disk on each call, so the tests compare what was saved and not what is in memory.
  Json index() { return Json::parse(slurp(root_ / "data" / "knowledge" / "index.json")); }
  // The result points into `idx` and is valid only as long as that value lives; null when no
  // document has the key.
  const Json* stored(const Json& idx, const std::string& key) {
    for (const auto& d : idx) {
      if (d.value("sourceKey", "") == key) return &d;
    }
    return nullptr;
  }
  std::string full_text(const Json& d) {
    std::string t;
    for (const auto& c : d["chunks"]) t += c["text"].get<std::string>();
    return t;
  }
  Json publish(const std::string& plugin, Json docs) {
    return ok("caps_knowledge_publish", {{"pluginId", plugin}, {"docs", std::move(docs)}});
  }
  const std::string body = text_of(15, "policy");
};

TEST_F(Publish, StoresLinksTagsAndHashes) {
  // Alpha's links name Beta twice, once with the plugin prefix and once without, and one id that
  // is not in the set. The first two each become "[[Beta]]", the unknown one leaves no trace.
  Json set = Json::array({
      source("a", "Alpha", body, {{"links", {"hr:b", "b", "zzz"}}, {"tags", {"x", "y"}}, {"path", "/ignored"}}),
      Json::array({"b", "Beta", body}),  // the array form
      source("c", "Gamma", "", {{"links", {"b"}}, {"tags", Json::array()}}),
  });
  EXPECT_TRUE(publish("hr", set).is_null());
  Json idx = index();
  ASSERT_EQ(idx.size(), 2u);  // "c" gives no chunk: its body "[[Beta]]" is too short
  const Json* a = stored(idx, "hr:a");
  ASSERT_NE(a, nullptr);
  // The links follow the text after a blank line, the tags after a \x01 byte. The escape ends
  // before "tags" because t is not a hex digit.
  EXPECT_EQ(full_text(*a), body + "\n\n[[Beta]] [[Beta]]\x01tags:x,y");
  EXPECT_EQ((*a)["tags"], Json::parse(R"(["x","y"])"));
  EXPECT_EQ((*a)["name"], "Alpha");
  EXPECT_EQ((*a)["sourceType"], "markdown");
  EXPECT_FALSE(a->contains("sourcePath"));
  EXPECT_FALSE(stored(idx, "hr:b")->contains("tags"));
  // The same source built by hand: the stored hash must equal the one computed from the title and
  // the full text, links and tags included.
  tovel::KnowledgeSource src{"a", "Alpha", body, std::vector<std::string>{"x", "y"},
                             std::vector<std::string>{"hr:b", "b", "zzz"}, std::nullopt};
  std::vector<tovel::KnowledgeSource> all{src, {"b", "Beta", body, {}, {}, {}}};
  std::string full = tovel::published_full_text(src, "hr", all);
  EXPECT_EQ((*a)["sourceHash"].get<std::uint64_t>(), tovel::published_hash("Alpha", full));
  // With an empty text the links stand alone, without the blank line that otherwise comes before
  // them.
  tovel::KnowledgeSource empty_text{"c", "Gamma", "", {}, std::vector<std::string>{"b"}, {}};
  EXPECT_EQ(tovel::published_full_text(empty_text, "hr", all), "[[Beta]]");

  // Listed with the imported files.
  EXPECT_EQ(docs().size(), 2u);
}

TEST_F(Publish, SkipsUnchangedReplacesChangedWithdrawsGone) {
  Json set = Json::array({source("a", "Alpha", body), source("b", "Beta", body)});
  publish("hr", set);
  publish("hr2", Json::array({source("z", "Zed", body)}));
  Json first = index();
  auto revs = revisions().size();

  publish("hr", set);  // unchanged: nothing written, one closing announcement
  EXPECT_EQ(index(), first);
  EXPECT_EQ(revisions().size(), revs + 1);

  // Only Alpha's title differs. The title is part of the hash, so the document is replaced and
  // gets a new id, while Beta keeps its own.
  Json changed = Json::array({source("a", "Alpha v2", body), source("b", "Beta", body)});
  publish("hr", changed);
  Json idx = index();
  EXPECT_NE((*stored(idx, "hr:a"))["id"], (*stored(first, "hr:a"))["id"]);
  EXPECT_EQ((*stored(idx, "hr:b"))["id"], (*stored(first, "hr:b"))["id"]);

  // Gone from the set, or now too short: withdrawn; other chips' documents stay,
  // even one whose id begins with this chip's.
  publish("hr", Json::array({source("b", "Beta", "short")}));
  idx = index();
  EXPECT_EQ(idx.size(), 1u);
  EXPECT_NE(stored(idx, "hr2:z"), nullptr);

  // An empty set withdraws everything the plugin published, here nothing more, and leaves hr2's
  // document in place.
  publish("hr", Json::array());
  EXPECT_EQ(index().size(), 1u);
  publish("hr2", Json::array());
  EXPECT_TRUE(index().empty());

  // Two sources of one id: the later one is stored.
  publish("hr", Json::array({source("d", "First", body), source("d", "Second", body)}));
  idx = index();
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_EQ(idx[0]["name"], "Second");

  // A stored document with the right hash but no chunks is rebuilt.
  {
    std::lock_guard lock(app_->app->core().knowledge_mu);
    // The only document in the store. Its hash is left as it was, so the next publish of the same
    // source can tell a rebuild from a skip only by the missing chunks.
    auto& d = app_->app->core().knowledge.docs[0];
    d.chunks.clear();
  }
  publish("hr", Json::array({source("d", "Second", body)}));
  EXPECT_FALSE(index()[0]["chunks"].empty());
}

TEST_F(Publish, Refusals) {
  // An installed plugin without the grant is denied; one that is not installed is an invalid
  // argument. Both answers are objects with a code.
  Json e = err("caps_knowledge_publish", {{"pluginId", "graph"}, {"docs", Json::array()}});
  EXPECT_EQ(e, Json::parse(R"({"code":"permissionDenied","message":"plugin 'graph' did not declare the knowledge:doc capability","retryable":false})"));
  e = err("caps_knowledge_publish", {{"pluginId", "nobody"}, {"docs", Json::array()}});
  EXPECT_EQ(e, Json::parse(R"({"code":"invalidArgument","message":"plugin 'nobody' is not installed / not compatible","retryable":false})"));
  // In turn: a set that is not an array, a source without its text, tags given as a string, and an
  // array form with seven elements where a source has six. These are answered with a plain string
  // instead of an error object.
  for (Json bad : {Json::object(), Json::array({Json::object({{"id", "a"}, {"title", "t"}})}),
                   Json::array({source("a", "t", "x", {{"tags", "x"}})}), Json::array({Json::array({"a", "t", "x", {}, {}, {}, 1})})}) {
    Json r = err("caps_knowledge_publish", {{"pluginId", "hr"}, {"docs", bad}});
    EXPECT_TRUE(r.is_string()) << r.dump();
  }
  Json missing = err("caps_knowledge_publish", {{"pluginId", "hr"}, {"docs", Json::array({Json::object({{"id", "a"}, {"title", "t"}})})}});
  EXPECT_NE(missing.get<std::string>().find("missing field `text`"), std::string::npos) << missing.dump();
  // None of the refused calls may have announced a change.
  EXPECT_TRUE(revisions().empty());
}

TEST_F(Publish, AFailedWriteIsAnsweredAfterThePass) {
  publish("hr", Json::array({source("a", "Alpha", body)}));
  // A folder with something in it now stands where the index belongs, so the file cannot be put in
  // place and the write fails.
  fs::remove(root_ / "data" / "knowledge" / "index.json");
  fs::create_directories(root_ / "data" / "knowledge" / "index.json" / "blocker");
  // Had this been saved, Beta would be stored and Alpha withdrawn, as the set no longer names it.
  // The rows below must therefore still show Alpha alone.
  Json e = err("caps_knowledge_publish", {{"pluginId", "hr"}, {"docs", Json::array({source("b", "Beta", body)})}});
  EXPECT_EQ(e["code"], "io");
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("io error at ")) << e.dump();
  // What the chip is told is what stays: the store is unchanged.
  Json rows = docs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "Alpha");
}
