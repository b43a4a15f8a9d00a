// Linking folders: the walk's rules, the reconcile, and the watch that
// follows a folder while the module "graph" is on.
#include <fcntl.h>
#include <sys/stat.h>

#include "knowledge/knowledge_state.h"
#include "knowledge_fixture.h"
#include "tovel/core/log.h"
#include "tovel/stores/knowledge_store.h"

using tovel::testing_support::write_cairo_pdf;

namespace {

// Being a set, this hides duplicates; where a file could be imported twice, the number of rows has
// to be checked as well.
std::set<std::string> names(const Json& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(r["name"].get<std::string>());
  return out;
}

// A negative `by` moves the time forward: age(p, -10s) makes the file ten seconds newer.
void age(const fs::path& p, std::chrono::seconds by) { fs::last_write_time(p, fs::last_write_time(p) - by); }

}  // namespace

TEST_F(KnowledgeApp, LinkingAFolderImportsExactlyItsNotesAndPdfs) {
  const fs::path t = root_ / "tree";
  const std::string body = text_of(30, "word");
  // The tags in the front matter must come out as a list in their order, with the capital of
  // "Design" kept.
  put(t / "top.md", "---\ntags:\n  - Design\n  - ops\n---\n# Start\n" + body);
  put(t / "notes" / "deep" / "deeper.markdown", body);
  // The extension is in capitals, so this also shows that it is matched without regard to case.
  ASSERT_TRUE(write_cairo_pdf((t / "notes" / "Paper.PDF").string(), {body, body}));
  // From here to the cache folder each file breaks one rule: a foreign extension, a hidden file, a
  // hidden folder, node_modules, an .app and a .framework bundle, and a folder marked by a
  // CACHEDIR.TAG. All but the first hold or are notes that would import elsewhere.
  put(t / "notes" / "skip.txt", body);
  put(t / "notes" / ".hidden.md", body);
  put(t / ".git" / "HEAD.md", body);
  put(t / "node_modules" / "pkg" / "readme.md", body);
  put(t / "Foo.app" / "Contents" / "info.md", body);
  put(t / "Bar.framework" / "doc.md", body);
  put(t / "cache" / "CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
  put(t / "cache" / "cached.md", body);
  put(root_ / "elsewhere" / "linked.md", body);
  // A linked file counts, and its document carries the path inside the tree: every sourcePath is
  // checked below to start with the linked folder.
  fs::create_symlink(root_ / "elsewhere" / "linked.md", t / "notes" / "linked.md");
  // Following this link without remembering visited folders would never end, and the alias below
  // would import deeper.markdown a second time. The row count of four covers both.
  fs::create_directory_symlink(t, t / "notes" / "loop");         // a link to a parent
  fs::create_directory_symlink(t / "notes" / "deep", t / "alias");  // a second way into a folder

  Json first = ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", t.string()}});
  EXPECT_EQ(first["path"], t.string());
  Json rows = docs();
  EXPECT_EQ(names(rows), (std::set<std::string>{"top.md", "deeper.markdown", "Paper.PDF", "linked.md"}));
  EXPECT_EQ(rows.size(), 4u);
  for (const auto& r : rows) {
    EXPECT_TRUE(r.contains("sourceType")) << r.dump();
    EXPECT_GE(r["chunkCount"].get<int>(), 1) << r.dump();
    EXPECT_TRUE(r["sourcePath"].get<std::string>().starts_with(t.string() + "/")) << r.dump();
    if (r["name"] == "top.md") {
      EXPECT_EQ(r["tags"], Json::parse(R"(["Design","ops"])"));
    }
    if (r["name"] == "Paper.PDF") {
      EXPECT_EQ(r["sourceType"], "pdf");
    }
  }

  // Linking the same path again only runs another pass: the folder keeps its id, the rows stay
  // equal, and one event is sent although nothing changed.
  auto revs = revisions().size();
  Json second = ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", t.string()}});
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(docs(), rows);  // nothing new, nothing replaced
  EXPECT_EQ(revisions().size(), revs + 1);
  EXPECT_EQ(ok("caps_knowledge_folders", {{"pluginId", "graph"}}).size(), 1u);

  // The same folder written with a trailing slash is a second entry.
  ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", t.string() + "/"}});
  EXPECT_EQ(ok("caps_knowledge_folders", {{"pluginId", "graph"}}).size(), 2u);

  Json e = err("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", (t / "top.md").string()}});
  EXPECT_EQ(e, Json::parse(R"({"code":"invalidArgument","message":"not a folder"})"));

  // folders.json as stored.
  Json stored = Json::parse(slurp(root_ / "data" / "knowledge" / "folders.json"));
  EXPECT_EQ(stored[0].size(), 3u);
  EXPECT_EQ(stored[0]["id"], first["id"]);
  // The file must match byte for byte what a dump with an indent of two gives.
  EXPECT_EQ(slurp(root_ / "data" / "knowledge" / "folders.json"), stored.dump(2));
}

TEST_F(KnowledgeApp, ReconcileFollowsChangedAndGoneFiles) {
  const fs::path n = root_ / "notes";
  put(n / "keep.md", text_of(20, "keep"));
  put(n / "edit.md", text_of(20, "edit"));
  put(n / "gone.md", text_of(20, "gone"));
  // Too short to give any text, so the pass skips it with a warning and goes on with the others.
  put(n / "bad.md", "short");
  // Moves the stored times a minute back, so that a rewrite a moment later is clearly newer than
  // the 2 s the reconcile tolerates.
  for (const char* f : {"keep.md", "edit.md", "gone.md"}) age(n / f, 60s);
  // Has to come before the link, or the warning would not be in the ring that is searched next.
  tovel::init_logging();
  Json folder = ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", n.string()}});
  bool logged = false;
  for (const auto& e : tovel::log_ring_snapshot()) {
    logged = logged || (e.level == "WARN" && e.module == "knowledge" &&
                        e.message == "knowledge reconcile: " + (n / "bad.md").string() + " failed: no extractable text");
  }
  EXPECT_TRUE(logged);
  Json before = docs();
  ASSERT_EQ(names(before), (std::set<std::string>{"keep.md", "edit.md", "gone.md"}));
  // Gives an empty string when no row has the name.
  auto id_of = [](const Json& rows, const std::string& name) {
    for (const auto& r : rows) {
      if (r["name"] == name) return r["id"].get<std::string>();
    }
    return std::string();
  };

  // Touched less than 2 s after its stored time: left; edited later: replaced.
  age(n / "keep.md", -1s);
  put(n / "edit.md", text_of(25, "edited"));
  fs::remove(n / "gone.md");
  // The path bad.md never had a document; under its new name and with enough text the file is
  // imported as a new one.
  fs::rename(n / "bad.md", n / "renamed.md");
  put(n / "renamed.md", text_of(20, "renamed"));
  ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", n.string()}});
  Json after = docs();
  EXPECT_EQ(names(after), (std::set<std::string>{"keep.md", "edit.md", "renamed.md"}));
  EXPECT_EQ(id_of(after, "keep.md"), id_of(before, "keep.md"));
  EXPECT_NE(id_of(after, "edit.md"), id_of(before, "edit.md"));

  // A stored file changed into one that no longer imports loses its document.
  put(n / "edit.md", "tiny");
  // edit.md was imported again just now, so a plain rewrite would differ by less than 2 s and be
  // left alone. Ten seconds more make it count as changed.
  age(n / "edit.md", -10s);
  ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", n.string()}});
  EXPECT_EQ(names(docs()), (std::set<std::string>{"keep.md", "renamed.md"}));

  // A folder that is gone (an unmounted drive) loses nothing.
  fs::rename(n, root_ / "away");
  std::vector<tovel::WatchedFolder> folders;
  {
    // The list is copied under the lock, and the lock is released again before the reconcile is
    // called.
    std::lock_guard lock(app_->app->core().knowledge_mu);
    folders = app_->app->core().knowledge.folders;
  }
  tovel::reconcile_knowledge_folder(*app_->app, folders.at(0));
  EXPECT_EQ(docs().size(), 2u);
  (void)folder;
}

TEST_F(KnowledgeApp, AFolderThatCannotBeListedKeepsItsDocuments) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  const fs::path n = root_ / "notes";
  put(n / "sub" / "a.md", text_of(20, "alpha"));
  put(n / "b.md", text_of(20, "beta"));
  ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", n.string()}});
  ASSERT_EQ(docs().size(), 2u);
  // The folder still exists but its content cannot be read. a.md is then unknown, not gone, and
  // its document must stay.
  fs::permissions(n / "sub", fs::perms::none);
  ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", n.string()}});
  // Rights are given back before the check, so that TearDown can delete the tree even when the
  // check fails.
  fs::permissions(n / "sub", fs::perms::owner_all);
  EXPECT_EQ(docs().size(), 2u);
}

TEST_F(KnowledgeApp, WhatLiesBelowAFolderThatCannotBeListedIsKept) {
  // A folder whose path is too long to open cannot be listed, whoever runs
  // the test.
  const fs::path n = root_ / "notes";
  put(n / "b.md", text_of(20, "beta"));
  Json folder = ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", n.string()}});
  std::string deep = n.string();
  // The tree is built through descriptors, each folder made relative to its parent, because a full
  // path of this length is refused by the system.
  int fd = ::open(n.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Each level adds 201 characters with its slash, and the loop runs until the path has at least
  // 4200, beyond the 4096 that Linux takes in one path. A single name of 200 stays below the usual
  // limit of 255.
  const std::string seg(200, 'd');
  while (deep.size() < 4200) {
    ASSERT_EQ(::mkdirat(fd, seg.c_str(), 0755), 0);
    int next = ::openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deep += "/" + seg;
  }
  ::close(fd);
  {
    std::lock_guard lock(app_->app->core().knowledge_mu);
    // Neither file exists, so the documents go straight into the store. The first lies below the
    // folder that cannot be listed and must be kept; the second lies in the folder itself, which
    // lists well, so its absence is real and the document goes.
    for (const std::string& p : {deep + "/kept.md", n.string() + "/gone.md"}) {
      tovel::KnowledgeDocument d;
      d.id = p.substr(p.rfind('/') + 1);
      d.name = d.id;
      d.sourcePath = p;
      // Ties the documents to the linked folder, so that its reconcile has to decide about them.
      d.folderID = folder["id"].get<std::string>();
      d.chunks = {{"c", "text", std::nullopt, std::nullopt}};
      ASSERT_TRUE(tovel::upsert_document(app_->app->core().knowledge, d));
    }
  }
  auto walk = tovel::walk_knowledge_folder(n);
  ASSERT_FALSE(walk.unlisted.empty());
  // The added slash makes the match end at a folder boundary, not in the middle of a longer name.
  EXPECT_TRUE((deep + "/kept.md").starts_with(walk.unlisted[0] + "/"));
  ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", n.string()}});
  EXPECT_EQ(names(docs()), (std::set<std::string>{"b.md", "kept.md"}));
}

TEST_F(KnowledgeApp, TheWatchFollowsAFolderWhileTheGraphModuleIsOn) {
  // SetUp booted without the module. The application must be down before the store on disk is
  // filled, as the next boot reads it from there.
  shutdown();
  put(root_ / "notes" / "first.md", text_of(20, "first"));
  {
    // Left over from chips that rebuild them: dropped when the watch starts.
    tovel::KnowledgeStore s = tovel::open_knowledge_store(tovel::knowledge_dir());
    // The first two keys are dropped when the watch starts, in a single event; the third belongs
    // to a plugin's published document and stays.
    for (const char* key : {"todos:all", "meeting:42", "hr:keep"}) {
      tovel::KnowledgeDocument d;
      d.id = key;
      d.name = key;
      d.sourceKey = key;
      ASSERT_TRUE(tovel::upsert_document(s, d));
    }
  }
  boot(/*with_graph_module=*/true);
  tovel::apply_active_modules(*app_->app);
  EXPECT_EQ(names(docs()), (std::set<std::string>{"hr:keep"}));
  ASSERT_EQ(revisions().size(), 1u);
  tovel::apply_active_modules(*app_->app);  // once per process
  EXPECT_EQ(revisions().size(), 1u);

  const fs::path n = root_ / "notes";
  ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", n.string()}});
  auto has = [](const std::string& name) {
    // The name is captured by value because the returned predicate is used after `has` has
    // returned.
    return [name](const Json& rows) { return names(rows).contains(name); };
  };
  ASSERT_TRUE(has("first.md")(docs()));

  // The folder "sub" did not exist when the watch began, so this also needs new folders to be
  // followed.
  put(n / "sub" / "made.md", text_of(20, "made"));
  ASSERT_TRUE(eventually(has("made.md")));
  std::string made_id;
  for (const auto& r : docs()) {
    if (r["name"] == "made.md") made_id = r["id"];
  }

  // Changed more than 2 s later (the file's time moved on, not the clock).
  put(n / "sub" / "made.md", text_of(30, "changed"));
  fs::last_write_time(n / "sub" / "made.md", fs::last_write_time(n / "sub" / "made.md") + 5s);
  // The name stays the same when a file is edited; only a new id shows that the document was
  // replaced.
  ASSERT_TRUE(eventually([&](const Json& rows) {
    for (const auto& r : rows) {
      if (r["name"] == "made.md" && r["id"] != made_id) return true;
    }
    return false;
  }));
  fs::remove(n / "sub" / "made.md");
  ASSERT_TRUE(eventually([&](const Json& rows) { return !names(rows).contains("made.md"); }));
  EXPECT_EQ(names(docs()), (std::set<std::string>{"hr:keep", "first.md"}));

  auto revs = revisions();
  // Each revision is one above the last, so no event was lost, doubled or sent out of order,
  // whether a command or the watch caused it.
  for (std::size_t i = 1; i < revs.size(); ++i) EXPECT_EQ(revs[i], revs[i - 1] + 1);
  EXPECT_GE(revs.size(), 6u);

  // A removed folder is no longer followed, also after a resync.
  ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", n.string()}});
  Json folders = ok("caps_knowledge_folders", {{"pluginId", "graph"}});
  // Removing the folder also takes its documents along: first.md is missing from the final list.
  ok("caps_knowledge_remove_folder", {{"pluginId", "graph"}, {"id", folders[0]["id"]}});
  put(n / "late.md", text_of(20, "late"));
  // That nothing happens cannot be polled for, so this waits a fixed 600 ms, four times the settle
  // time of 150 ms.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(names(docs()), (std::set<std::string>{"hr:keep"}));
}

TEST_F(KnowledgeApp, WithoutTheGraphModuleNothingIsWatched) {
  tovel::apply_active_modules(*app_->app);
  auto state = app_->app->get<tovel::WatcherState>();
  // The watcher is read under its own lock; it must be empty because boot() left "graph" out of
  // the modules.
  std::lock_guard lock(state->watcher_mu);
  EXPECT_FALSE(state->watcher);
}

TEST_F(KnowledgeApp, APassWritesTheIndexAtItsEndAndAFailedWriteIsKeptForTheNext) {
  const fs::path n = root_ / "notes";
  for (int i = 0; i < 5; ++i) put(n / ("n" + std::to_string(i) + ".md"), text_of(20, "note" + std::to_string(i)));
  // The index cannot be replaced (a non-empty folder stands in its place).
  const fs::path index = root_ / "data" / "knowledge" / "index.json";
  fs::create_directories(index / "x");
  tovel::init_logging();
  // The command succeeds although the index cannot be written: for a folder the failure goes to
  // the log only, unlike a publish, which answers with the error.
  ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", n.string()}});
  bool logged = false;
  for (const auto& e : tovel::log_ring_snapshot()) {
    logged = logged || (e.level == "WARN" && e.message.starts_with("knowledge reconcile: " + n.string() +
                                                                    " failed: io error at " + index.string()));
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(docs().size(), 5u);  // in memory, unsaved

  // The next pass finds nothing new and still writes what waited.
  fs::remove_all(index);
  // No note has changed since, so the index appears only if the pass remembers that the last write
  // failed.
  ok("caps_knowledge_add_folder", {{"pluginId", "graph"}, {"path", n.string()}});
  Json stored = Json::parse(slurp(index));
  EXPECT_EQ(stored.size(), 5u);
  EXPECT_EQ(slurp(index), stored.dump(2));
}
