/*
 * Exercises the knowledge store, which keeps its documents in memory and writes them as one JSON
 * array to index.json. A change edits the list and then saves, and a failed save puts the list
 * back, so memory and disk stay in step. Changes marked Later skip the write and set unsaved_since
 * until a save carries them out. The tests compare the file byte for byte or reopen the folder to
 * see what was stored.
 */
#include <sys/stat.h>

#include "test_dir.h"
#include "tovel/stores/knowledge_store.h"

using namespace tovel;
namespace fs = std::filesystem;

namespace {

// Gives equal records for equal arguments, so a test can build the expected one again. The time is
// 2025-03-04T05:06:07Z, and the chunk has neither page nor section.
KnowledgeDocument doc(const std::string& id, std::optional<std::string> key = {}) {
  KnowledgeDocument d;
  d.id = id;
  d.name = id + ".md";
  d.addedAt = {1741064767, 0};
  d.chunks = {{"c-" + id, "text of " + id, std::nullopt, std::nullopt}};
  d.sourceKey = std::move(key);
  return d;
}

std::vector<std::string> ids(const KnowledgeStore& s) {
  std::vector<std::string> out;
  for (const auto& d : s.docs) out.push_back(d.id);
  return out;
}

class KnowledgeStoreTest : public TempDataDir {
 protected:
  // The folder is not created here, because the first test needs it to be missing.
  fs::path kdir() const { return path("knowledge"); }
};

}  // namespace

TEST_F(KnowledgeStoreTest, OpensEmptyAndCreatesNothingUntilTheFirstChange) {
  KnowledgeStore s = open_knowledge_store(kdir());
  EXPECT_TRUE(s.docs.empty());
  EXPECT_TRUE(s.folders.empty());
  EXPECT_FALSE(fs::exists(kdir()));
  ASSERT_TRUE(upsert_document(s, doc("a")));
  EXPECT_TRUE(fs::exists(kdir() / "index.json"));
  EXPECT_EQ(open_knowledge_store(kdir()).docs, s.docs);
}

TEST_F(KnowledgeStoreTest, StoredForm) {
  KnowledgeDocument full = doc("a", "hr:1");
  // A negative page count is stored as it is, and the view further down shows it as 0.
  full.pageCount = -3;
  // Covers the characters JSON must escape, plus é, which stays as it is.
  full.chunks = {{"c1", "quote \" back \\ tab\t nl\n ctl\x01 é", 4, "Intro"}};
  full.sourcePath = "/n/a.md";
  full.sourceModified = UtcDateTime{1741089600, 900000000};  // 12:00:00.900
  full.folderID = "f";
  full.sourceType = "markdown";
  // An empty tag list is different from none: it is written as [], while an absent one leaves the
  // key out.
  full.tags = std::vector<std::string>{};
  full.resource = "r";
  // The largest unsigned 64-bit value, which a signed integer can't hold and a double would round.
  full.sourceHash = 18446744073709551615ull;
  std::string text = serialize_knowledge_index({full, doc("b")});
  // The writer gives what the JSON library's own two-space form gives.
  Json tree = Json::parse(text);
  EXPECT_EQ(text, tree.dump(2));
  EXPECT_NE(text.back(), '\n');
  // The fraction is cut and not rounded: 12:00:00.900 is written as 12:00:00.
  EXPECT_NE(text.find("\"sourceModified\": \"2025-03-04T12:00:00Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"tags\": []"), std::string::npos);
  EXPECT_EQ(text.find("null"), std::string::npos);
  std::vector<std::string> keys;
  for (auto& [k, v] : tree[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "addedAt", "pageCount", "chunks", "sourcePath",
                                            "sourceModified", "folderID", "sourceType", "tags", "resource",
                                            "sourceKey", "sourceHash"}));
  // The five are id, name, addedAt, pageCount and chunks.
  EXPECT_EQ(tree[1].size(), 5u);  // optional fields left out
  EXPECT_EQ(serialize_knowledge_index({}), "[]");
  EXPECT_EQ(serialize_watched_folders({{"f", "/n", {0, 0}}}),
            "[\n  {\n    \"id\": \"f\",\n    \"path\": \"/n\",\n    \"addedAt\": \"1970-01-01T00:00:00Z\"\n  }\n]");

  auto back = knowledge_index_from_json(tree).value();
  // The file keeps whole seconds, so the expected record has to lose its fraction before the two
  // can be equal.
  full.sourceModified->nanos = 0;
  EXPECT_EQ(back[0], full);
  EXPECT_EQ(knowledge_doc_view(back[0])["pageCount"], 0);
  // The view gives the time in milliseconds, 1741064767 times 1000, and the number of chunks in
  // place of their text. Fields such as folderID and sourceHash are left out.
  EXPECT_EQ(knowledge_doc_view(back[0]).dump(),
            R"({"id":"a","name":"a.md","addedAt":1741064767000,"pageCount":0,"chunkCount":1,"sourcePath":"/n/a.md","sourceType":"markdown","tags":[]})");
}

TEST_F(KnowledgeStoreTest, ReadsNullsArraysAndExtraKeys) {
  // A record may also be an array with its values in field order, and fields past its end count as
  // absent: the second document stops after sourcePath. The chunk array reads as id, text, page,
  // section.
  write(kdir() / "index.json",
        R"([{"id":"a","name":"a","addedAt":"2025-03-04T05:06:07Z","pageCount":0,"chunks":[["c","t",null,"S"]],)"
        R"("sourcePath":null,"tags":null,"other":1},)"
        R"(["b","b","2025-03-04T05:06:07+01:00",2,[],"/p"]])");
  write(kdir() / "folders.json", R"([["f","/n","2025-03-04T05:06:07Z"]])");
  KnowledgeStore s = open_knowledge_store(kdir());
  ASSERT_EQ(ids(s), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(s.docs[0].sourcePath);
  EXPECT_EQ(s.docs[0].chunks[0].section.value(), "S");
  EXPECT_EQ(s.docs[1].sourcePath.value(), "/p");
  // The offset is taken off on reading: 05:06:07+01:00 is 04:06:07 in UTC.
  EXPECT_EQ(format_iso8601(s.docs[1].addedAt), "2025-03-04T04:06:07Z");
  ASSERT_EQ(s.folders.size(), 1u);
  // Removing b forces a save, which writes a again from its parsed fields, so the unknown key and
  // the nulls disappear.
  ASSERT_TRUE(remove_document(s, "b").value());
  std::string saved = read(kdir() / "index.json");
  EXPECT_EQ(saved.find("other"), std::string::npos);
  EXPECT_EQ(saved.find("null"), std::string::npos);
}

TEST_F(KnowledgeStoreTest, CorruptFilesAreMovedAside) {
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  } cases[] = {
      {"no chunks", R"([{"id":"a","name":"a","addedAt":"2025-03-04T05:06:07Z","pageCount":0}])", "missing field `chunks`"},
      {"bad date", R"([{"id":"a","name":"a","addedAt":"yesterday","pageCount":0,"chunks":[]}])",
       "invalid ISO-8601 date yesterday"},
      {"duplicate key", R"([{"id":"a","id":"b"}])", "duplicate field `id`"},
      {"hash too big", R"([{"id":"a","name":"a","addedAt":"2025-03-04T05:06:07Z","pageCount":0,"chunks":[],"sourceHash":-1}])",
       "sourceHash"},
      {"not json", "[{", ""},
      {"not UTF-8", "[\"\xff\"]", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // The whole folder goes between rounds, so a .corrupt file from an earlier case can't satisfy
    // the checks.
    fs::remove_all(kdir());
    write(kdir() / "index.json", c.text);
    testing::internal::CaptureStderr();
    KnowledgeStore s = open_knowledge_store(kdir());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.docs.empty()) << c.name;
    EXPECT_FALSE(fs::exists(kdir() / "index.json")) << c.name;
    EXPECT_EQ(read(kdir() / "index.json.corrupt"), c.text) << c.name;
    EXPECT_NE(err.find("is corrupt ("), std::string::npos) << c.name << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << c.name << err;
  }
}

TEST_F(KnowledgeStoreTest, OrderAndRemovals) {
  KnowledgeStore s = open_knowledge_store(kdir());
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(upsert_document(s, doc(id, std::string("k:") + id)));
  // This record has no source key, and the upsert replaces the old one whole at its old place.
  KnowledgeDocument b2 = doc("b");
  b2.name = "renamed";
  ASSERT_TRUE(upsert_document(s, b2));
  EXPECT_EQ(ids(s), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.docs[1].name, "renamed");

  // With the file gone, any write would bring it back, so its absence proves that removals which
  // match nothing don't save.
  fs::remove(kdir() / "index.json");
  EXPECT_FALSE(remove_document(s, "zzz").value());
  EXPECT_EQ(remove_source_documents(s, "k:zzz").value(), 0u);
  EXPECT_FALSE(fs::exists(kdir() / "index.json"));  // nothing written
  EXPECT_EQ(remove_source_documents(s, "k:c").value(), 1u);
  EXPECT_EQ(ids(s), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(open_knowledge_store(kdir()).docs, s.docs);
}

TEST_F(KnowledgeStoreTest, AFailedWriteTakesTheChangeBack) {
  KnowledgeStore s = open_knowledge_store(kdir());
  ASSERT_TRUE(upsert_document(s, doc("a", "k:a")));
  ASSERT_TRUE(upsert_document(s, doc("b", "k:b")));
  std::string before = read(kdir() / "index.json");
  // The rename onto the index cannot replace a non-empty folder, for root
  // as for everyone.
  fs::remove(kdir() / "index.json");
  fs::create_directories(kdir() / "index.json" / "x");
  auto failed = upsert_document(s, doc("c"));
  ASSERT_FALSE(failed);
  EXPECT_NE(to_text(failed.error()).find("io error at "), std::string::npos);
  EXPECT_EQ(ids(s), (std::vector<std::string>{"a", "b"}));
  KnowledgeDocument a2 = doc("a");
  a2.name = "changed";
  EXPECT_FALSE(upsert_document(s, a2));
  EXPECT_EQ(s.docs[0].name, "a.md");
  // Here the result itself is an error. A document that isn't found is a success holding false, as
  // in the test before.
  EXPECT_FALSE(remove_document(s, "a"));
  EXPECT_FALSE(remove_source_documents(s, "k:b"));
  // It shares the source key of b and would take its place, so the failed write must bring b back
  // with its key.
  KnowledgeDocument b2 = doc("b2", "k:b");
  EXPECT_FALSE(replace_source_documents(s, b2));
  EXPECT_EQ(ids(s), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.docs[1].sourceKey.value(), "k:b");
}

TEST_F(KnowledgeStoreTest, SavedBytesAreTheWholeArrayForm) {
  // The file as a whole-document two-space writer gives it, for records of
  // every shape; enough of them that the write takes several system calls.
  Json fixture = Json::parse(
      R"([{"id":"a","name":"é \"q\" \\ \t\u0001.md","addedAt":"2025-03-04T05:06:07Z","pageCount":-3,)"
      R"("chunks":[{"id":"c1","text":"line\nnext\r\n日本語 — ok","page":4,"section":"## H"},{"id":"c2","text":""}],)"
      R"("sourcePath":"/n/a.md","sourceModified":"2025-03-04T12:00:00Z","folderID":"f","sourceType":"markdown",)"
      R"("tags":[],"resource":"r","sourceKey":"hr:1","sourceHash":18446744073709551615},)"
      R"({"id":"b","name":"b","addedAt":"1970-01-01T00:00:00Z","pageCount":0,"chunks":[],"tags":["x","y"]}])");
  // With the two records above this makes 702. The text length runs from 0 to 6, so empty texts
  // occur among them too.
  for (int i = 0; i < 700; ++i) {
    fixture.push_back({{"id", "d" + std::to_string(i)}, {"name", "n"}, {"addedAt", "2025-03-04T05:06:07Z"},
                       {"pageCount", i}, {"chunks", Json::array({{{"id", "c"}, {"text", std::string(i % 7, 'x')}}})}});
  }
  const std::string form = fixture.dump(2);
  write(kdir() / "index.json", form);
  KnowledgeStore s = open_knowledge_store(kdir());
  ASSERT_EQ(s.docs.size(), 702u);
  EXPECT_EQ(serialize_knowledge_index(s.docs), form);
  ASSERT_TRUE(save_store_index(s));
  EXPECT_EQ(read(kdir() / "index.json"), form);

  // Kept texts and freshly rendered records side by side: a changed record
  // is rendered again, the rest are copied.
  KnowledgeDocument b = s.docs[1];
  b.name = "renamed";
  ASSERT_TRUE(upsert_document(s, b));
  ASSERT_TRUE(upsert_document(s, doc("new")));
  fixture[1]["name"] = "renamed";
  // A list of one is serialized and its only element taken, which gives the stored form of the new
  // record; it goes last because upserts append.
  fixture.push_back(Json::parse(serialize_knowledge_index({doc("new")}))[0]);
  EXPECT_EQ(read(kdir() / "index.json"), fixture.dump(2));
  EXPECT_EQ(open_knowledge_store(kdir()).docs, s.docs);
}

TEST_F(KnowledgeStoreTest, LaterChangesWaitForTheNextSave) {
  KnowledgeStore s = open_knowledge_store(kdir());
  ASSERT_TRUE(upsert_document(s, doc("a", "k:a")));
  const std::string one = read(kdir() / "index.json");
  // The three waiting changes leave b and c in memory while the file still holds just a.
  ASSERT_TRUE(upsert_document(s, doc("b"), IndexWrite::Later));
  ASSERT_TRUE(remove_source_documents(s, "k:a", IndexWrite::Later));
  ASSERT_TRUE(replace_source_documents(s, doc("c", "k:c"), IndexWrite::Later));
  EXPECT_EQ(read(kdir() / "index.json"), one);  // nothing written yet
  ASSERT_TRUE(s.unsaved_since);
  // The time is passed in, so the test needs no sleep. The wait is at least 2 seconds, and ten
  // times the length of the last save when that is longer: 1 second gives 10.
  EXPECT_FALSE(index_save_due(s, *s.unsaved_since + std::chrono::seconds(1)));
  EXPECT_TRUE(index_save_due(s, *s.unsaved_since + std::chrono::seconds(2)));
  s.last_save = std::chrono::seconds(1);  // a slow save waits ten times as long
  EXPECT_FALSE(index_save_due(s, *s.unsaved_since + std::chrono::seconds(9)));
  EXPECT_TRUE(index_save_due(s, *s.unsaved_since + std::chrono::seconds(10)));

  ASSERT_TRUE(save_pending_index(s));
  EXPECT_FALSE(s.unsaved_since);
  EXPECT_EQ(open_knowledge_store(kdir()).docs, s.docs);
  EXPECT_EQ(ids(s), (std::vector<std::string>{"b", "c"}));

  // An immediate change writes the waiting ones with it; its own failure
  // takes back only itself.
  ASSERT_TRUE(remove_document(s, "b", IndexWrite::Later));
  fs::remove(kdir() / "index.json");
  fs::create_directories(kdir() / "index.json" / "x");
  EXPECT_FALSE(upsert_document(s, doc("d")));
  EXPECT_EQ(ids(s), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(s.unsaved_since);
  EXPECT_FALSE(save_pending_index(s));
  fs::remove_all(kdir() / "index.json");
  // Once the path is free, this save writes d together with the waiting removal, and the file
  // holds c and d.
  ASSERT_TRUE(upsert_document(s, doc("d")));
  EXPECT_FALSE(s.unsaved_since);
  EXPECT_EQ(ids(open_knowledge_store(kdir())), (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(save_pending_index(s));  // nothing waiting: nothing to do
}
