// The vault store of a scope: its two files in their exact forms, the
// device clock, index files with their cache, and the scope registry.
#include <algorithm>
#include <regex>
#include <thread>
#include <fstream>

#include "test_dir.h"
#include "tovel/stores/state_doc.h"
#include "tovel/core/temp_file.h"
#include "tovel/stores/vault_index.h"
#include "tovel/stores/vault_manifest.h"
#include "tovel/stores/vault_merge.h"
#include "tovel/stores/vault_scopes.h"

using namespace tovel;

namespace {

// The form of a random UUID: the third group starts with the version digit 4 and the fourth with
// 8, 9, a or b for the variant.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// `hlc` is the document's own clock and `cell` the stamp of its one tag. They are separate so that
// a test can make a cell newer than the document that holds it.
std::string doc_text(const std::string& device, std::int64_t hlc, std::int64_t cell) {
  return R"({"v":1,"deviceId":")" + device + R"(","user":"u","hlc":)" + std::to_string(hlc) +
         R"(,"assets":{"a":{"tags":{"t":{"on":true,"hlc":)" + std::to_string(cell) + "}}}}}";
}

// The id is the same for every entry, so entries made here differ in their path until a test
// changes more. The extension stays png whatever the path says.
IndexEntry entry(const std::string& rel) {
  IndexEntry e;
  e.id = "blake3:" + std::string(64, 'a');
  e.relPath = rel;
  e.sizeBytes = 10;
  e.mtimeMs = 1000;
  e.ext = "png";
  return e;
}

// An image with every optional key it can have, and a model with the others.
IndexEntry full_image() {
  IndexEntry e = entry("a/b.png");
  e.width = 4;
  e.height = 2;
  e.channels = 4;
  e.bitDepth = 8;
  e.hdr = false;
  e.channelRole = "baseColor";
  e.materialKey = "a/b";
  e.thumbRel = "aa/aa.jpg";
  e.hashedAtMs = 5;
  e.indexedAtMs = 6;
  return e;
}

// Together with full_image() this covers the optional keys, and it moves the kind, hydration and
// thumbnail state off what entry() leaves in place.
IndexEntry full_model() {
  IndexEntry e = entry("c.obj");
  e.kind = AssetKind::model;
  e.triCount = 12;
  e.meshCount = 1;
  e.hydration = Hydration::placeholder;
  e.thumbState = ThumbState::cloudOnly;
  e.fileIdHint = "ino:2049/77";
  e.error = "stats: x";
  return e;
}

}  // namespace

class VaultStoreTest : public TempDataDir {
 protected:
  fs::path store_dir() const { return path("artistvault/scopes/s"); }
  // Each call builds a new store from the files on disk, with an empty index cache. A second call
  // therefore plays the part of the next process.
  VaultStore open(const std::string& fingerprint = "linux:abc") { return open_vault_store(store_dir(), fingerprint, "ada"); }
  // A library root for the store, with documents in its state folder.
  fs::path add_library(VaultStore& store) {
    fs::path lib = path("lib");
    fs::create_directories(library_state_dir(lib));
    // The root is saved as well as added in memory, so that a later open() finds the library too.
    store.roots.push_back(VaultRoot{"r1", lib.string(), "library", 5, "lib-id"});
    EXPECT_TRUE(save_roots(store));
    return lib;
  }
};

TEST_F(VaultStoreTest, NewStoreWritesItsIdentityInKeyOrder) {
  VaultStore s = open();
  EXPECT_TRUE(fs::is_directory(store_dir() / "index"));
  EXPECT_TRUE(std::regex_match(s.identity.deviceId, kUuid)) << s.identity.deviceId;
  // The file is compared as a whole, so key order, indentation and the missing newline at the end
  // are part of the form. A new clock starts at 0.
  EXPECT_EQ(read(store_dir() / "device.json"), "{\n  \"deviceId\": \"" + s.identity.deviceId +
                                                   "\",\n  \"fingerprint\": \"linux:abc\",\n  \"hlc\": 0,\n"
                                                   "  \"displayName\": \"ada\"\n}");
  EXPECT_TRUE(s.roots.empty());

  // Same machine: the same writer, whatever the display name now is.
  EXPECT_EQ(open_vault_store(store_dir(), "linux:abc", "bob").identity, s.identity);
  // Copied to another machine: a new writer whose clock starts again.
  VaultStore moved = open("linux:other");
  // The fingerprint ties the id to a machine. Two machines writing under one id would share one
  // state document, since its file is named after the device id.
  EXPECT_NE(moved.identity.deviceId, s.identity.deviceId);
  EXPECT_EQ(moved.identity.hlc, 0);
}

TEST_F(VaultStoreTest, CorruptFilesAreReportedAndReplaced) {
  // The fingerprint matches, so it is the missing `hlc` alone that makes the file unreadable. The
  // id `x` is not rescued from it; a new identity is made.
  write(store_dir() / "device.json", R"({"deviceId":"x","fingerprint":"linux:abc"})");
  // The second `id` makes the record ambiguous, and the whole list is dropped for it. The `0` in
  // the message is the position in the array.
  write(store_dir() / "roots.json", R"([{"id":"r","path":"/p","kind":"content","addedAtMs":1,"id":"q"}])");
  ::testing::internal::CaptureStderr();
  VaultStore s = open();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[tovel-stores] " + (store_dir() / "device.json").string() +
                     " is corrupt (missing field `hlc`); quarantining"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("roots.json is corrupt (field `0`: duplicate field `id`); quarantining"), std::string::npos) << err;
  // These files belong to this machine alone and are moved aside when corrupt, unlike the state
  // documents in a library, which stay in place.
  EXPECT_TRUE(fs::exists(store_dir() / "device.json.corrupt"));
  EXPECT_TRUE(fs::exists(store_dir() / "roots.json.corrupt"));
  EXPECT_NE(s.identity.deviceId, "x");
  EXPECT_TRUE(s.roots.empty());
}

TEST_F(VaultStoreTest, RootsRoundTripAndRemoval) {
  write(store_dir() / "roots.json", "[]");
  VaultStore s = open();
  EXPECT_TRUE(s.roots.empty());
  // The trailing slash of `/x/` must come back as it was given, and the root without a library id
  // must be written without that key, not with a null.
  s.roots = {VaultRoot{"a", "/x/", "content", 7, std::nullopt}, VaultRoot{"b", "/y", "library", 8, "L"}};
  ASSERT_TRUE(save_roots(s));
  const std::string saved = read(store_dir() / "roots.json");
  EXPECT_EQ(saved,
            "[\n  {\n    \"id\": \"a\",\n    \"path\": \"/x/\",\n    \"kind\": \"content\",\n    \"addedAtMs\": 7\n  },\n"
            "  {\n    \"id\": \"b\",\n    \"path\": \"/y\",\n    \"kind\": \"library\",\n    \"addedAtMs\": 8,\n"
            "    \"libraryId\": \"L\"\n  }\n]");
  EXPECT_EQ(open().roots, s.roots);
  // The root is picked by its kind, not its position: the first in the list is a `content` root.
  EXPECT_EQ(find_library_root(s.roots)->id, "b");
  EXPECT_EQ(vault_root_json(s.roots[0]).dump(), R"({"id":"a","path":"/x/","kind":"content","addedAtMs":7})");

  // An unknown id is an error and leaves the file as it was, as the comparison with the saved text
  // shows.
  EXPECT_EQ(remove_root(s, "zzz").error(), "no root with id zzz");
  EXPECT_EQ(read(store_dir() / "roots.json"), saved);
  ASSERT_TRUE(save_vault_index(s, "b", {entry("p.png")}));
  ASSERT_TRUE(remove_root(s, "b"));
  // Removing a root takes its index file and its cached list along, so a later root under the same
  // id cannot pick up old entries.
  EXPECT_FALSE(fs::exists(vault_index_path(store_dir(), "b")));
  EXPECT_FALSE(s.index_cache.contains("b"));
  EXPECT_EQ(open().roots.size(), 1u);
}

TEST_F(VaultStoreTest, ClockOnlyMovesForward) {
  VaultStore s = open();
  const std::int64_t now = 1'800'000'000'000;
  // Each stamp fits the larger of the wall clock and the last stamp plus one. From 0 the wall
  // clock wins; the same time again gives now + 1; with the wall clock 50 seconds back, the last
  // stamp still counts on to now + 2.
  EXPECT_EQ(advance_hlc(s, now), now);
  EXPECT_EQ(advance_hlc(s, now), now + 1) << "two stamps in one millisecond differ";
  EXPECT_EQ(advance_hlc(s, now - 50'000), now + 2) << "a clock ahead of the wall clock counts on";
  // Without the save, a process started after a crash could hand out a stamp that is already in
  // use.
  EXPECT_EQ(open().identity.hlc, now + 2) << "each stamp is saved before it is used";
}

TEST_F(VaultStoreTest, ClockCatchesUpWithTheLibrary) {
  VaultStore first = open();
  fs::path lib = add_library(first);
  // Documents of this and other devices; the highest stamp is a cell's.
  write(state_doc_path(lib, first.identity.deviceId), doc_text(first.identity.deviceId, 100, 150));
  // The peer's own clock says 900 but one of its cells carries 2000. Looking only at the
  // documents' clocks would leave this device behind an edit it can already see.
  write(state_doc_path(lib, "peer"), doc_text("peer", 900, 2000));
  write(state_doc_path(lib, "late"), "{\"v\":1,");  // still arriving from another machine
  // The highest stamp of all is in a file that does not end in .json, so a result of 9999 would
  // mean that the wrong files are read.
  write(library_state_dir(lib) / "note.txt", doc_text("x", 9999, 9999));
  ::testing::internal::CaptureStderr();
  VaultStore s = open();
  std::string err = ::testing::internal::GetCapturedStderr();
  // 2000 is the highest of 100, 150, 900 and 2000. The unreadable document adds nothing and does
  // not stop the others from counting.
  EXPECT_EQ(s.identity.hlc, 2000);
  EXPECT_TRUE(fs::exists(state_doc_path(lib, "late"))) << "a foreign document that does not parse stays";
  EXPECT_NE(err.find("late.json is corrupt"), std::string::npos) << err;
  // The raised clock is also on disk, so it holds for the next process.
  EXPECT_NE(read(store_dir() / "device.json").find("\"hlc\": 2000"), std::string::npos);

  // Copied to a new machine: a new id, and the clock raised past every
  // stamp the library holds, those of the old id included.
  VaultStore moved = open("linux:new");
  EXPECT_NE(moved.identity.deviceId, s.identity.deviceId);
  EXPECT_EQ(moved.identity.hlc, 2000);

  // Never lowered.
  moved.identity.hlc = 5000;
  // The library's highest stamp is 2000, below the 5000 set here. Going back would let new edits
  // lose against this device's own earlier ones.
  catch_up_hlc(moved);
  EXPECT_EQ(moved.identity.hlc, 5000);

  // A document far beyond the wall clock is followed only a day past it.
  write(state_doc_path(lib, "wild"), doc_text("wild", INT64_MAX - 3, INT64_MAX - 1));
  ::testing::internal::CaptureStderr();
  // The second argument stands in for the wall clock, which makes the limit exact: 1,000,000 plus
  // the allowed lead. Followed as it is, a stamp of INT64_MAX - 1 would leave the clock a single
  // step before overflow.
  catch_up_hlc(moved, 1'000'000);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(moved.identity.hlc, 1'000'000 + kClockLeadLimitMs);
  EXPECT_NE(err.find("the state document of device wild carries stamp " + std::to_string(INT64_MAX - 1)),
            std::string::npos)
      << err;
  // The document with the far stamp is reported but not rewritten; its bytes belong to another
  // device.
  EXPECT_EQ(read(state_doc_path(lib, "wild")), doc_text("wild", INT64_MAX - 3, INT64_MAX - 1));
}

TEST_F(VaultStoreTest, MigrationRenamesOnlyIntoAFreeName) {
  fs::path scopes = path("artistvault/scopes");
  // In the first run `vault` is free, so `vault2` takes that name. In the second run the name is
  // taken and both folders stay, so the contents of neither are mixed or replaced.
  fs::create_directories(scopes / "vault2");
  migrate_vault_scopes(path("artistvault"));
  EXPECT_TRUE(fs::is_directory(scopes / "vault"));
  EXPECT_FALSE(fs::exists(scopes / "vault2"));
  fs::create_directories(scopes / "vault2");
  migrate_vault_scopes(path("artistvault"));
  EXPECT_TRUE(fs::is_directory(scopes / "vault2"));
  EXPECT_TRUE(fs::is_directory(scopes / "vault"));
}

TEST_F(VaultStoreTest, IndexIsReadOnceAndRefusedWhole) {
  VaultStore s = open();
  // A root without an index file is an ordinary state and reads as an empty list.
  EXPECT_TRUE(load_vault_index(s, "none").empty());

  const IndexEntry full = full_image();
  const IndexEntry bare = full_model();
  ASSERT_TRUE(save_vault_index(s, "r", {full, bare}));
  const std::string text = read(vault_index_path(store_dir(), "r"));
  // The opening up to and including `blake3:` is 24 characters long, which leaves 36 of the 64
  // letters within the first 60.
  EXPECT_EQ(text.substr(0, 60), "[\n  {\n    \"id\": \"blake3:" + std::string(36, 'a'));
  EXPECT_EQ(text.back(), ']');
  VaultStore again = open();
  // A new store is needed here: the one that saved would answer from its cache and never read the
  // file.
  EXPECT_EQ(load_vault_index(again, "r"), (std::vector<IndexEntry>{full, bare}));
  EXPECT_EQ(serialize_vault_index(load_vault_index(again, "r")), text);

  // Null reads as absent; the cache is what counts once read.
  write(vault_index_path(store_dir(), "n"),
        R"([{"id":"i","relPath":"x.png","sizeBytes":1,"mtimeMs":2,"hydration":"pinned","kind":"image","ext":"png","thumbState":"shellCache","width":null,"other":1}])");
  VaultStore third = open();
  ASSERT_EQ(load_vault_index(third, "n").size(), 1u);
  EXPECT_FALSE(load_vault_index(third, "n")[0].width);
  write(vault_index_path(store_dir(), "n"), "[]");
  // The file now holds an empty list, but this store read it before and answers from its cache. A
  // change made outside the store is not seen by a store that has already loaded the index.
  EXPECT_EQ(load_vault_index(third, "n").size(), 1u);

  // One unknown kind spoils the whole file.
  write(vault_index_path(store_dir(), "k"),
        R"([{"id":"i","relPath":"x","sizeBytes":1,"mtimeMs":2,"hydration":"hydrated","kind":"sound","ext":"x","thumbState":"ready"}])");
  ::testing::internal::CaptureStderr();
  // The reader gives an empty list, not the entries it could make out, and the file is moved aside
  // with its bytes for a later look.
  EXPECT_TRUE(load_vault_index(third, "k").empty());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("unknown variant `sound`, expected one of `image`, `texture`"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(vault_index_path(store_dir(), "k").string() + ".corrupt"));
}

// The texts a scan renders entry by entry join into exactly the whole file's
// bytes, whichever keys are there and whatever their texts hold.
TEST(IndexEntryText, RenderedEntriesJoinIntoTheWholeFile) {
  IndexEntry full = full_image();
  full.kind = AssetKind::texture;
  full.bitDepth = 16;
  full.hdr = true;
  const IndexEntry model = full_model();
  // The path mixes a quote, a backslash, control characters, a two-byte letter and the line
  // separator U+2028, so the entry renderer and the whole-file writer must escape them alike.
  IndexEntry odd = entry("f\"o\\o/\x01tab\there\nline/caf\xc3\xa9 \xe2\x80\xa8.png");
  odd.hdr = false;
  // UINT64_MAX fits neither a signed 64-bit integer nor a double exactly, so it shows whether
  // sizes stay unsigned all the way through writing and reading.
  odd.sizeBytes = UINT64_MAX;
  odd.mtimeMs = INT64_MIN;
  odd.width = UINT32_MAX;
  odd.channels = 255;
  odd.triCount = UINT64_MAX;
  // Zero is a value here and must be written, as must the false `hdr` above; treating them as
  // unset would drop the keys.
  odd.meshCount = 0;
  odd.hashedAtMs = -1;
  odd.indexedAtMs = INT64_MAX;
  odd.error = "thumb: \"quoted\" \x7f";
  odd.thumbState = ThumbState::failed;
  const std::vector<IndexEntry> list = {full, model, odd, entry("plain.png")};
  std::vector<std::string> texts;
  for (const auto& e : list) texts.push_back(render_index_entry(e));
  // The views point into `texts`, which must therefore stay alive and unchanged until the join is
  // done.
  const std::string joined = join_index_texts(std::vector<std::string_view>(texts.begin(), texts.end()));
  EXPECT_EQ(joined, serialize_vault_index(list));
  auto back = parse_vault_index(joined);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, list);
}

TEST_F(VaultStoreTest, FailedIndexWriteStillReplacesTheCache) {
  VaultStore s = open();
  // A file cannot be renamed over a folder, so the write fails at its last step.
  fs::create_directories(vault_index_path(store_dir(), "r"));  // a folder where the file goes
  auto w = save_vault_index(s, "r", {entry("x.png")});
  ASSERT_FALSE(w);
  // A find from the back limited to position 0 matches only at the start, so this checks how the
  // message begins.
  EXPECT_EQ(to_text(w.error()).rfind("io error at " + vault_index_path(store_dir(), "r").string(), 0), 0u);
  // The cache has the new list although the disk does not, so this process goes on with what it
  // has just gathered.
  EXPECT_EQ(load_vault_index(s, "r").size(), 1u);
}

// The saves of a scan between two whole writes: what a reader finds after a
// crash at each point, and that a whole write leaves no journal to apply.
TEST_F(VaultStoreTest, IndexJournalExtendsTheFileUntilTheNextWholeWrite) {
  VaultStore s = open();
  ASSERT_TRUE(save_vault_index(s, "r", {entry("a.png"), entry("b.png")}));
  // The same path as the second entry with a new size, so a replaced entry can be told from an
  // added one.
  IndexEntry b2 = entry("b.png");
  b2.sizeBytes = 99;
  IndexEntry c = entry("c.png");
  const std::string tb = render_index_entry(b2), tc = render_index_entry(c);
  // The first number is the place in the list: 1 overwrites the second entry, and SIZE_MAX, which
  // is no valid place, adds at the end. The result is a, the new b and c, not four entries.
  ASSERT_TRUE(append_vault_index(s, "r", {IndexAddition{1, b2, tb}, IndexAddition{SIZE_MAX, c, tc}}));
  const fs::path file = vault_index_path(store_dir(), "r");
  const fs::path journal = vault_index_journal_path(store_dir(), "r");
  auto rels = [](const std::vector<IndexEntry>& l) {
    std::vector<std::string> out;
    for (const auto& e : l) out.push_back(e.relPath + ":" + std::to_string(e.sizeBytes));
    return out;
  };
  const std::vector<std::string> want = {"a.png:" + std::to_string(entry("a.png").sizeBytes), "b.png:99",
                                         "c.png:" + std::to_string(c.sizeBytes)};
  // The appending store's own cache must show the additions too, in the same order that a reader
  // of the file and its journal gets below.
  EXPECT_EQ(rels(load_vault_index(s, "r")), want);
  ASSERT_TRUE(fs::exists(journal));
  // A crash now: the next process reads the file with the journal applied.
  {
    VaultStore after = open();
    EXPECT_EQ(rels(load_vault_index(after, "r")), want);
    // It goes on appending to the same journal.
    IndexEntry d = entry("d.png");
    const std::string td = render_index_entry(d);
    ASSERT_TRUE(append_vault_index(after, "r", {IndexAddition{SIZE_MAX, d, td}}));
    // A block cut short by a crash is ignored.
    std::ofstream(journal, std::ios::app) << "5000\n[\n  {";
    VaultStore again = open();
    EXPECT_EQ(load_vault_index(again, "r").size(), 4u);
  }
  // A whole write removes the journal; one left beside a newer file is stale.
  const std::string stale = read(journal);
  // This store never saw the entry `d.png` added through the other one. A whole write does not
  // merge; it replaces the list and everything journaled for it.
  ASSERT_TRUE(save_vault_index(s, "r", {entry("z.png")}));
  EXPECT_FALSE(fs::exists(journal));
  // The old journal is put back as if its removal had been lost in a crash. Applied to the new
  // file, it would bring back entries that the whole write had dropped, so it must be recognised
  // as belonging to an earlier file and removed.
  write(journal, stale);
  VaultStore fresh = open();
  EXPECT_EQ(rels(load_vault_index(fresh, "r")), (std::vector<std::string>{"z.png:" + std::to_string(entry("z.png").sizeBytes)}));
  EXPECT_FALSE(fs::exists(journal));
}

// A whole write streamed while the list is gathered: the same bytes as a
// save of the list; until its commit the file stays as it was, and a writer
// dropped before it leaves nothing behind. A journal it makes stale is moved
// aside for the caller, where no reader finds it.
TEST_F(VaultStoreTest, StreamedIndexWriteEndsAsAWholeWrite) {
  VaultStore s = open();
  ASSERT_TRUE(save_vault_index(s, "r", {entry("a.png")}));
  const std::string tb = render_index_entry(entry("b.png"));
  ASSERT_TRUE(append_vault_index(s, "r", {IndexAddition{SIZE_MAX, entry("b.png"), tb}}));
  const fs::path file = vault_index_path(store_dir(), "r");
  const fs::path journal = vault_index_journal_path(store_dir(), "r");
  // The file alone, without `b.png`, which so far is only in the journal.
  const std::string before = read(file);
  auto entries_in = [](const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Folder listings come in no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    // This writer goes out of scope at the end of the block without a commit, and the listing
    // after it must show no temporary file.
    auto dropped = IndexWriter::open(s, "r");
    ASSERT_TRUE(dropped);
    const std::string t = render_index_entry(entry("x.png"));
    ASSERT_TRUE(dropped->append(std::vector<std::string_view>{t}));
  }
  EXPECT_EQ(entries_in(file.parent_path()), (std::vector<std::string>{"r.journal", "r.json"}));
  EXPECT_EQ(read(file), before);

  const std::vector<IndexEntry> list = {entry("c.png"), entry("d.png"), entry("e.png")};
  std::vector<std::string> texts;
  for (const auto& e : list) texts.push_back(render_index_entry(e));
  auto w = IndexWriter::open(s, "r");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(std::vector<std::string_view>{texts[0]}));
  // The entries arrive in batches of one and two, so the separators must also be right where one
  // batch meets the next.
  ASSERT_TRUE(w->append(std::vector<std::string_view>{texts[1], texts[2]}));
  std::vector<fs::path> retired;
  // A copy taken before the commit. It holds `a.png` and the journaled `b.png`, since the replaced
  // list is the cached one and not just what the file had.
  const std::vector<IndexEntry> cached_before = load_vault_index(s, "r");
  std::vector<IndexEntry> replaced;
  // The writer already holds the text of the entries; `list` is what goes into the cache. Both
  // must describe the same entries in the same order, or memory and disk would differ.
  ASSERT_TRUE(commit_vault_index(s, "r", std::move(*w), list, &retired, &replaced));
  EXPECT_EQ(replaced, cached_before) << "the list the write replaced is handed back, to be freed later";
  EXPECT_EQ(read(file), serialize_vault_index(list));
  EXPECT_FALSE(fs::exists(journal));
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_TRUE(fs::exists(retired[0]));
  // The journal moved aside has the name form of a temporary file, so it can be recognised as a
  // leftover if the caller ends before deleting it.
  EXPECT_TRUE(parse_temp_name(retired[0].filename().string()));
  EXPECT_EQ(load_vault_index(s, "r").size(), 3u);
  VaultStore fresh = open();
  EXPECT_EQ(load_vault_index(fresh, "r").size(), 3u);

  // Nothing appended: an empty list.
  auto none = IndexWriter::open(s, "r");
  ASSERT_TRUE(none);
  // The places for the retired journal and the replaced list may be left out. With no entries the
  // file must still be a valid list, not an empty file.
  ASSERT_TRUE(commit_vault_index(s, "r", std::move(*none), {}));
  EXPECT_EQ(read(file), "[]");
}

TEST_F(VaultStoreTest, ManifestFormAndExtraKeys) {
  VaultManifest m{1, "lib", 12, "dev", "ada"};
  EXPECT_EQ(serialize_vault_manifest(m),
            "{\n  \"formatVersion\": 1,\n  \"libraryId\": \"lib\",\n  \"createdAtMs\": 12,\n"
            "  \"createdByDevice\": \"dev\",\n  \"createdByUser\": \"ada\"\n}");
  // The unknown `note` is skipped and a format version of 0 is handed back as it is: parsing does
  // not judge the version.
  auto read_back = parse_vault_manifest(
      R"({"note":"hi","formatVersion":0,"libraryId":"lib","createdAtMs":12,"createdByDevice":"dev","createdByUser":"ada"})");
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->formatVersion, 0u);
}

TEST_F(VaultStoreTest, StartUpOpensValidScopeFoldersOnly) {
  for (const char* name : {"zeta", "alpha", "_tmp", "Photos", "main", "sp ace"}) {
    fs::create_directories(path("artistvault/scopes") / name);
  }
  write(path("artistvault/scopes/file"), "x");
  VaultScopes scopes;
  scopes.open_at_startup();
  // `main` comes first and the rest follow in byte order, where the underscore (0x5F) sorts before
  // the small letters. The capital in `Photos`, the space in `sp ace` and the plain file keep
  // those three out.
  EXPECT_EQ(scopes.scopes(), (std::vector<std::string>{"main", "_tmp", "alpha", "zeta"}));
  EXPECT_TRUE(fs::exists(path("artistvault/device.json")));
  // A folder with a refused name is left untouched, without an identity written into it.
  EXPECT_FALSE(fs::exists(path("artistvault/scopes/Photos/device.json")));

  // Two first uses of a new scope share one store.
  std::shared_ptr<StoreHandle> a, b;
  std::thread t1([&] { a = scopes.scope_store("vault"); });
  std::thread t2([&] { b = scopes.scope_store("vault"); });
  t1.join();
  t2.join();
  // The pointers are compared, not the contents. A store keeps its clock and index cache in
  // memory, so two stores for one scope would drift apart.
  EXPECT_EQ(a, b);
  EXPECT_EQ(scopes.scope_store("main"), scopes.scope_store("main"));
  EXPECT_TRUE(fs::exists(path("artistvault/scopes/vault/device.json")));
}

TEST_F(VaultStoreTest, MergedViewReadsOnlyTheStateDocuments) {
  VaultStore s = open();
  EXPECT_TRUE(load_merged_state(s).assets.empty()) << "no library root";
  fs::path lib = add_library(s);
  EXPECT_TRUE(load_merged_state(s).assets.empty()) << "an empty state folder";
  fs::path state = library_state_dir(lib);
  // The higher version and the unknown member do not keep this document out of the merge.
  write(state / "a.json", R"({"v":7,"deviceId":"a","user":"u","hlc":1,"x":1,"assets":{"one":{}}})");
  write(state / "b.JSON", doc_text("b", 1, 1));
  write(state / "c.txt", doc_text("c", 1, 1));
  write(state / "d.json.corrupt", doc_text("d", 1, 1));
  write(state / (s.identity.deviceId + ".json"), "{");
  write(state / "e.json", "{");
  ::testing::internal::CaptureStderr();
  MergedState m = load_merged_state(s);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The files `b.JSON`, `c.txt` and `d.json.corrupt` are all readable and hold an asset `a`. A
  // count of one, with `one` in it, shows that none of them was taken; the ending must be exactly
  // `.json`.
  EXPECT_EQ(m.assets.size(), 1u);
  EXPECT_TRUE(m.assets.contains("one"));
  EXPECT_EQ(read(state / (s.identity.deviceId + ".json")), "{") << "this device's corrupt document stays";
  EXPECT_TRUE(fs::exists(state / "e.json")) << "another device's stays";
  EXPECT_EQ(err.find("quarantining"), std::string::npos) << err;
  EXPECT_NE(err.find("left in place"), std::string::npos) << err;
}

TEST_F(VaultStoreTest, MergedViewIsKeptWhileTheDocumentsStayTheSame) {
  VaultStore s = open();
  fs::path state = library_state_dir(add_library(s));
  // The same asset `a` as in doc_text() but with a chosen tag, so the merged tag list tells which
  // documents went into it. One-letter tags keep the file size equal between rewrites.
  auto tagged = [](const char* device, const char* tag) {
    return std::string(R"({"v":1,"deviceId":")") + device + R"(","user":"u","hlc":1,"assets":{"a":{"tags":{")" + tag +
           R"(":{"on":true,"hlc":1}}}}})";
  };
  write(state / "a.json", doc_text("a", 1, 1));
  write(state / "b.json", tagged("b", "x"));
  auto fresh = [&] { return merge_state_docs(load_library_docs(s)); };
  auto tags = [](const std::shared_ptr<const MergedState>& m) { return m->assets.at("a").tags; };

  auto first = load_merged_state_shared(s);
  // This compares pointers: an unchanged library must give the very same object, not an equal one
  // made anew.
  EXPECT_EQ(load_merged_state_shared(s), first) << "nothing changed: the same merge";
  EXPECT_EQ(tags(first), (std::vector<std::string>{"t", "x"}));

  // Same size and modification time, rewritten in place or replaced: both
  // are seen.
  const auto mtime = fs::last_write_time(state / "b.json");
  {
    std::ofstream out(state / "b.json", std::ios::binary | std::ios::trunc);
    out << tagged("b", "y");
  }
  // Setting the time back leaves size and modification time as they were, so a check of those two
  // alone would return the old merge with `x`.
  fs::last_write_time(state / "b.json", mtime);
  auto second = load_merged_state_shared(s);
  EXPECT_EQ(tags(second), (std::vector<std::string>{"t", "y"}));
  // This time the file is replaced by a rename instead of being written in place, and its time is
  // again set back.
  ASSERT_TRUE(write_atomic(state / "b.json", tagged("b", "z")));
  fs::last_write_time(state / "b.json", mtime);
  EXPECT_EQ(tags(load_merged_state_shared(s)), (std::vector<std::string>{"t", "z"}));
  EXPECT_EQ(tags(first), (std::vector<std::string>{"t", "x"})) << "an earlier result stays as it was";

  // A document that goes, one that does not parse (reported every time), one that comes.
  fs::remove(state / "b.json");
  write(state / "c.json", "{");
  // Nothing changes between the two passes, so the second shows that a kept result does not
  // silence the report of the unreadable document.
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    auto m = load_merged_state_shared(s);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tags(m), (std::vector<std::string>{"t"}));
    EXPECT_NE(err.find("c.json is corrupt"), std::string::npos) << i;
  }
  write(state / "c.json", tagged("c", "w"));
  EXPECT_EQ(tags(load_merged_state_shared(s)), (std::vector<std::string>{"t", "w"}));
  // Finally the kept view is compared with a merge made directly from the documents.
  EXPECT_EQ(load_merged_state(s).assets, fresh().assets);
}
