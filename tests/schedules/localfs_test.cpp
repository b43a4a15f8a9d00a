// Folder packing, archive install and backup bundles through the commands,
// with a fake folder dialog and real folders.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include "chip_fixture.h"
#include "dialogs/dialogs.h"
#include "tovel/caps/blob_pool.h"
#include "tovel/caps/chip_archive.h"
#include "tovel/caps/data_store.h"
#include "tovel/core/base64.h"
#include "tovel/stores/store_io.h"

using namespace tovel;
using namespace tovel::testing_support;

namespace {

// Stands in for the system's folder dialog. A test sets the answer before calling a command, and
// the counter shows whether the command asked at all.
class FakeDialog : public DialogHost {
 public:
  std::expected<std::vector<std::string>, std::string> pick(Kind, const std::vector<DialogFilter>&) override {
    ++opened;
    // An empty list is how a cancelled dialog looks to the caller; it is not an error.
    if (answer.empty()) return std::vector<std::string>{};
    return std::vector<std::string>{answer};
  }
  std::string answer;
  int opened = 0;
};

// Describes one archive member for targz. The constructor's defaults let a plain file be written
// as name and content; a directory or link needs its type, and a link its target too.
struct Entry {
  Entry(std::string n, std::string d = "", unsigned t = AE_IFREG, std::string l = "")
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)) {}
  std::string name;
  std::string data;
  unsigned type;
  std::string link;
};

// Writes the members in the given order with their names unchecked, so tests can build archives
// with duplicates or paths that climb out of the folder. The result is base64, the form the
// install command takes.
std::string targz(const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The whole compressed archive has to fit in this 1 MiB buffer, which does not grow.
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, 0644);
    // Only regular files carry data; a size on a directory or link would announce bytes that are
    // not written.
    archive_entry_set_size(en, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    if (!e.link.empty()) archive_entry_set_symlink(en, e.link.c_str());
    archive_write_header(a, en);
    if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing flushes the compressor and the end of the archive into buf, so used is final only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return base64_encode(reinterpret_cast<const std::uint8_t*>(buf.data()), used);
}

// Entry names of a packed archive, in order, with file contents.
std::vector<std::pair<std::string, std::string>> members(const std::vector<std::uint8_t>& gz) {
  // A vector of pairs and not a map, so that order and duplicate names stay visible to the tests.
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  archive_read_open_memory(a, gz.data(), gz.size());
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The buffer takes its size from the member's header; directories have size 0 and come out
    // with empty content.
    std::string data(static_cast<size_t>(archive_entry_size(e)), '\0');
    if (!data.empty()) archive_read_data(a, data.data(), data.size());
    out.emplace_back(archive_entry_pathname(e), data);
  }
  archive_read_free(a);
  return out;
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Directories are listed as well as files. Sorting is needed because directory iteration has no
// fixed order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the commands as the chip "toolbox", which holds both grants. The chip "other" lacks
// localfs, for the refusals, but has backup, so it can try to restore a bundle it does not own.
class LocalFs : public DataDirTest {
 protected:
  void SetUp() override {
    // Comes first, because it creates the data directory and points TOVEL_DATA_DIR at it before
    // chips are installed and the application starts.
    DataDirTest::SetUp();
    install_chip(dir, "toolbox", {"localfs", "backup"});
    install_chip(dir, "other", {"backup"});
    h = std::make_unique<Harness>(std::vector<std::string>{"toolbox"});
    h->app.app->manage<DialogHost>(dialog);
    // Lies inside the data directory, so it is removed with it. The mode is set explicitly because
    // the umask could otherwise leave a folder that group or others may write to, which the
    // install command refuses.
    work = dir / "work";
    fs::create_directories(work);
    ::chmod(work.c_str(), 0755);
  }
  void TearDown() override {
    // The application has to stop before its data directory is deleted.
    h.reset();
    DataDirTest::TearDown();
  }
  // Gives the value whether the call succeeded or not, so tests look for "message" or "code" in it
  // on a refusal.
  Json pack() { return h->call("caps_localfs_pick_folder_pack", {{"pluginId", "toolbox"}})->value; }
  Answer install(const std::string& data, bool overwrite, const std::string& subdir = "Tool") {
    return *h->call("caps_localfs_install_archive", {{"pluginId", "toolbox"},
                                                      {"subdir", subdir},
                                                      {"format", "targz"},
                                                      {"dataB64", data},
                                                      {"overwrite", overwrite}});
  }
  std::unique_ptr<Harness> h;
  // Shared with the application, so a new answer set by a test takes effect on the next command.
  std::shared_ptr<FakeDialog> dialog = std::make_shared<FakeDialog>();
  fs::path work;
};

}  // namespace

TEST(Slugify, Names) {
  // Characters outside letters, digits, ".", "_" and "-" become one "-" each, then dots and dashes
  // are trimmed from the ends, and the result is cut to 60. So "My Tool (beta)" first gives
  // "My-Tool--beta-" and loses its last dash. The two bytes of an accented letter count as one
  // character, and a name with nothing left becomes "Plugin".
  const std::pair<std::string, std::string> cases[] = {
      {"My Tool (beta)", "My-Tool--beta"}, {"   ", "Plugin"},      {"--..", "Plugin"}, {"\xC3\xA9", "Plugin"},
      {"caf\xC3\xA9 x", "caf--x"},         {"../../etc", "etc"},    {"_x_", "_x_"},     {"a.b-c_d", "a.b-c_d"},
      {std::string(100, 'a'), std::string(60, 'a')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(caps::slugify_name(in), out) << in;
}

TEST_F(LocalFs, PackLeavesOutClutterAndLinksOut) {
  fs::path f = work / "My Tool (beta)";
  // Clutter is matched without regard to case, so Thumbs.DB and Node_Modules go. Near misses stay:
  // "pyc" and ".swp" are whole names and not extensions, and desktop.ini is a folder here, while
  // that rule is for files.
  for (const char* p : {"a.py", "Thumbs.DB", ".DS_Store", "build.PYC", "notes.txt~", "Node_Modules/x.js", ".gitignore",
                        "pyc", ".swp", "desktop.ini/inner.txt", ".git", "sub/b.txt"}) {
    write_text(f / p, std::string("content of ") + p);
  }
  write_text(dir / "secret.txt", "outside");
  // The first link leads out of the chosen folder and is left out; the second stays inside and is
  // packed as a file with its target's content.
  fs::create_symlink(dir / "secret.txt", f / "leak.txt");
  fs::create_symlink(f / "a.py", f / "alias.py");
  dialog->answer = f.string();
  Json r = pack();
  ASSERT_EQ(r["name"], "My-Tool--beta") << r.dump();
  EXPECT_EQ(r["format"], "targz");
  auto gz = base64_decode(r["dataB64"].get<std::string>());
  // The fixed part of a gzip header is 10 bytes, so the size check makes the reads up to index 9
  // valid.
  ASSERT_TRUE(gz && gz->size() > 10);
  EXPECT_EQ((*gz)[0], 0x1f);
  EXPECT_EQ((*gz)[1], 0x8b);
  EXPECT_EQ((*gz)[3], 0) << "no name, no comment";
  EXPECT_EQ((*gz)[4] | (*gz)[5] | (*gz)[6] | (*gz)[7], 0) << "modification time 0";
  EXPECT_EQ((*gz)[9], 0xff) << "operating system unknown";
  std::vector<std::string> names;
  for (const auto& [n, data] : members(*gz)) names.push_back(n);
  // Members come in byte order, each folder before its content, under one top folder named by the
  // slug.
  EXPECT_EQ(names, (std::vector<std::string>{"My-Tool--beta/", "My-Tool--beta/.gitignore", "My-Tool--beta/.swp",
                                             "My-Tool--beta/a.py", "My-Tool--beta/alias.py",
                                             "My-Tool--beta/desktop.ini/", "My-Tool--beta/desktop.ini/inner.txt",
                                             "My-Tool--beta/pyc", "My-Tool--beta/sub/", "My-Tool--beta/sub/b.txt"}));
  // Folders are not counted: ten members less the three folders make 7.
  EXPECT_EQ(r["fileCount"], 7);
  for (const auto& [n, data] : members(*gz)) {
    if (n == "My-Tool--beta/alias.py") {
      EXPECT_EQ(data, "content of a.py");
    }
  }
}

TEST_F(LocalFs, PackEdges) {
  fs::create_directories(work / "empty");
  dialog->answer = (work / "empty").string();
  Json r = pack();
  EXPECT_EQ(r["fileCount"], 0);
  auto m = members(*base64_decode(r["dataB64"].get<std::string>()));
  // The chosen folder itself is still packed, so unpacking gives an empty folder and not nothing.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].first, "empty/");

  fs::create_directories(work / "loop/inner");
  // The link points back to one of its own parents, so following it would never end; the pack
  // fails instead of skipping it.
  fs::create_symlink(work / "loop", work / "loop/inner/up");
  dialog->answer = (work / "loop").string();
  // rfind with position 0 tests for a prefix, which leaves out the part of the message that
  // depends on the path.
  EXPECT_EQ(pack()["message"].get<std::string>().rfind("File system loop found: ", 0), 0u);

  fs::create_directories(work / "broken");
  // A link without a target fails the whole pack, unlike one that leads outside, which is dropped
  // quietly.
  fs::create_symlink(work / "nowhere", work / "broken/dead");
  dialog->answer = (work / "broken").string();
  EXPECT_EQ(pack()["message"].get<std::string>().rfind("IO error for operation on ", 0), 0u);

  write_text(work / "file.txt", "x");
  dialog->answer = (work / "file.txt").string();
  EXPECT_EQ(pack()["message"], "chosen path is not a folder");

  dialog->answer = "";
  // Cancelling gives null and not an error, so a caller must tell it apart from a result.
  EXPECT_TRUE(pack().is_null()) << "cancelled";
  int before = dialog->opened;
  EXPECT_EQ(h->call("caps_localfs_pick_folder_pack", {{"pluginId", "other"}})->value["code"], "permissionDenied");
  EXPECT_EQ(dialog->opened, before) << "refused before the dialog opens";
}

TEST_F(LocalFs, InstallWritesPlainFilesOnly) {
  dialog->answer = work.string();
  // The link member comes before a regular file of the same name. If the link were created,
  // writing that file would go through it to its target; since links are skipped, a plain file
  // appears instead. The "." parts in the other names are resolved away.
  auto r = install(targz({{"./", "", AE_IFDIR},
                          {"./a.txt", "A"},
                          {"b/./c.txt", "C"},
                          {"link", "", AE_IFLNK, "/etc/passwd"},
                          {"link", "plain"},
                          {"dup.txt", "1"},
                          {"dup.txt", "2"}}),
                   false, "../../My Scripts");
  ASSERT_TRUE(r.ok) << r.value.dump();
  fs::path t = work / "My-Scripts";
  // fileCount counts files written, not files left: a.txt, b/c.txt, link and dup.txt twice make 5,
  // though only four remain.
  EXPECT_EQ(r.value.dump(), Json({{"status", "installed"}, {"installedPath", t.string()}, {"pickedDir", work.string()},
                                  {"fileCount", 5}})
                                .dump());
  EXPECT_EQ(listing(t), (std::vector<std::string>{"a.txt", "b", "b/c.txt", "dup.txt", "link"}));
  EXPECT_FALSE(fs::is_symlink(t / "link"));
  EXPECT_EQ(read_text(t / "dup.txt"), "2");
  EXPECT_EQ(listing(work), (std::vector<std::string>{"My-Scripts", "My-Scripts/a.txt", "My-Scripts/b",
                                                     "My-Scripts/b/c.txt", "My-Scripts/dup.txt", "My-Scripts/link"}))
      << "no staging leftovers";
}

TEST_F(LocalFs, InstallRefusesHostileArchivesAndWritesNothing) {
  dialog->answer = work.string();
  write_text(work / "Tool/old.txt", "old");
  // Paths are judged by where they lead, so "a/../../evil" and "ok/../.." are refused even though
  // they start inside the folder.
  for (const char* bad : {"../evil", "a/../../evil", "/etc/evil", "..", "ok/../.."}) {
    for (bool overwrite : {false, true}) {
      // A good file precedes the bad path, so the test also shows that nothing written before the
      // refusal stays. Without overwrite the target does not exist yet; with it, Tool and its old
      // file must survive.
      auto r = install(targz({{"fine.txt", "x"}, {bad, "evil"}}), overwrite, overwrite ? "Tool" : "Fresh");
      EXPECT_EQ(r.value, (Json{{"code", "invalidArgument"}, {"message", "archive contains an unsafe path"}, {"retryable", false}}))
          << bad;
    }
  }
  EXPECT_EQ(listing(work), (std::vector<std::string>{"Tool", "Tool/old.txt"})) << "the previous content stays";
  // Without overwrite an existing folder is reported as a status, not an error, and left as it is.
  EXPECT_EQ(install(targz({{"f", "x"}}), false).value["status"], "exists");
  EXPECT_EQ(read_text(work / "Tool/old.txt"), "old");
  auto replaced = install(targz({{"new.txt", "n"}}), true);
  EXPECT_EQ(replaced.value["status"], "installed");
  // Overwriting replaces the whole folder and does not merge, so old.txt is gone.
  EXPECT_EQ(listing(work / "Tool"), (std::vector<std::string>{"new.txt"}));
  EXPECT_EQ(install("!!!", true).value["message"].get<std::string>().rfind("bad base64 archive: ", 0), 0u);
  // The format name is compared exactly; upper case is refused.
  auto fmt = h->call("caps_localfs_install_archive",
                     {{"pluginId", "toolbox"}, {"subdir", "x"}, {"format", "TARGZ"}, {"dataB64", ""}, {"overwrite", true}});
  EXPECT_EQ(fmt->value["message"], "unsupported archive format (expected targz)");
}

TEST_F(LocalFs, InstallJudgesTheChosenFolder) {
  // Write permission for the group alone is enough for a refusal, as 0775 shows. The refusal is a
  // status with a reason, and the mode appears as four octal digits.
  for (mode_t mode : {0777, 0775}) {
    ::chmod(work.c_str(), mode);
    dialog->answer = work.string();
    auto r = install(targz({{"f", "x"}}), false);
    char want[8];
    std::snprintf(want, sizeof want, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(r.value["status"], "refused_insecure_dir");
    EXPECT_EQ(r.value["reason"], std::string("mode ") + want + " lets group/other write");
    EXPECT_EQ(r.value["fileCount"], 0);
  }
  // A link is judged by the folder it resolves to.
  ::chmod(work.c_str(), 0700);
  fs::create_symlink(work, dir / "via-link");
  dialog->answer = (dir / "via-link").string();
  // An archive with just a folder in it still counts as installed.
  EXPECT_EQ(install(targz({{"d/", "", AE_IFDIR}}), false).value["status"], "installed");
  dialog->answer = "";
  EXPECT_TRUE(install(targz({{"f", "x"}}), false).value.is_null());
}

TEST_F(LocalFs, BackupRoundTripStaysWithItsChip) {
  auto root = plugins_data_dir();
  ASSERT_TRUE(caps::DataStore::put(root, "toolbox", "notes", "n1", Json{{"t", "one"}}));
  ASSERT_TRUE(caps::DataStore::put(root, "toolbox", "notes", "n2", Json{{"t", "two"}}));
  ASSERT_TRUE(caps::DataStore::put(root, "toolbox", "tags", "x", Json(1)));
  // A record of the host's own, kept in the same store under a name starting with "__". The export
  // must leave it out, which is why the counts below are 2 collections and 3 documents.
  ASSERT_TRUE(caps::DataStore::put(root, "toolbox", "__schedules", "s", Json(1)));
  auto ex = h->call("caps_backup_export", {{"pluginId", "toolbox"}});
  ASSERT_TRUE(ex->ok) << ex->value.dump();
  EXPECT_EQ(ex->value["collections"], 2);
  EXPECT_EQ(ex->value["docs"], 3);
  std::string blob = ex->value["blobId"];
  auto path = caps::blob_resolve(caps::blobs_dir(), blob);
  ASSERT_TRUE(path);
  auto bundle = Json::parse(read_text(*path));
  // Collections and documents are sorted, and the dumped text pins the layout that the restore
  // reads back.
  EXPECT_EQ(bundle["collections"].dump(),
            R"({"notes":[{"body":{"t":"one"},"id":"n1"},{"body":{"t":"two"},"id":"n2"}],"tags":[{"body":1,"id":"x"}]})");
  EXPECT_EQ(ex->value["bytes"], read_text(*path).size());

  // One document is changed and one added after the export. The restore puts n1 back but leaves n3
  // alone, since it writes the bundle's documents and deletes nothing.
  ASSERT_TRUE(caps::DataStore::put(root, "toolbox", "notes", "n1", Json("changed")));
  ASSERT_TRUE(caps::DataStore::put(root, "toolbox", "notes", "n3", Json("kept")));
  auto re = h->call("caps_backup_restore", {{"pluginId", "toolbox"}, {"blobId", blob}});
  ASSERT_TRUE(re->ok) << re->value.dump();
  EXPECT_EQ(re->value.dump(), R"({"collections":2,"docs":3})");
  EXPECT_EQ(**caps::DataStore::get(root, "toolbox", "notes", "n1"), (Json{{"t", "one"}}));
  EXPECT_EQ(**caps::DataStore::get(root, "toolbox", "notes", "n3"), Json("kept"));

  // The chip "other" has the backup grant, so it is the owner named in the bundle that leads to
  // this refusal, before a data folder is created for it.
  EXPECT_EQ(h->call("caps_backup_restore", {{"pluginId", "other"}, {"blobId", blob}})->value,
            (Json{{"code", "permissionDenied"},
                  {"message", "backup bundle belongs to 'toolbox', not 'other' — a plugin can only restore its own data"},
                  {"retryable", false}}));
  EXPECT_FALSE(fs::exists(root / "other/data"));

  // A bundle never writes the host's own records; a later bad collection
  // fails after the earlier ones were written.
  std::string forged = R"({"collections":{"__secrets_index":[{"id":"names","body":["x"]}],"a":[{"id":"k","body":2}],"b":{}},"pluginId":"toolbox"})";
  auto fid = caps::blob_put(caps::blobs_dir(), std::span(reinterpret_cast<const std::uint8_t*>(forged.data()), forged.size()), "json");
  ASSERT_TRUE(fid);
  // The message names "b", so the host's collection was passed over without an error of its own.
  // What was written to "a" before the failure is not rolled back.
  EXPECT_EQ(h->call("caps_backup_restore", {{"pluginId", "toolbox"}, {"blobId", *fid}})->value["message"],
            "collection 'b' is not an array");
  EXPECT_FALSE(fs::exists(root / "toolbox/data/__secrets_index"));
  EXPECT_EQ(**caps::DataStore::get(root, "toolbox", "a", "k"), Json(2));
  EXPECT_EQ(h->call("caps_backup_restore", {{"pluginId", "toolbox"}, {"blobId", "nope.json"}})->value["code"], "internal");
}
