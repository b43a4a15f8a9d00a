// Package install through staging, pruning, removal and the leftover sweep,
// on real folders, with packages written by libarchive.
#include <set>

#include "fixtures.h"
#include "tovel/plugins/digest.h"
#include "tovel/plugins/package.h"

using namespace tovel::plugins;

namespace {

// Installs packages into a temporary plug-in root and checks what is left on disk after success
// and after failure. A package passes the digest check, is unpacked into a staging folder,
// validated, and only then becomes the version folder that `current` names. So most tests look at
// folder listings as well as at the returned result. The two listing helpers give an empty set for
// a folder that cannot be opened, which lets a test compare sets without checking for existence
// first.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Goes through all levels and returns paths relative to the given folder, so a stray file is found
// however deep it landed.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

}  // namespace

// install() computes the digest from the very bytes it passes on, so a test that uses it cannot
// fail on the digest and gets to the later step it is about. Tests of the digest itself call
// install_package directly.
class Package : public TempDataDir {
 protected:
  fs::path root() const { return path("plugins"); }
  std::expected<fs::path, InstallError> install(const std::string& id, const std::string& version,
                                                const std::string& pkg) {
    return install_package(root(), id, version, tovel::sha256_hex(pkg), pkg);
  }
};

TEST_F(Package, DigestIsCheckedBeforeAnythingIsWritten) {
  std::string pkg = chip_package("notes", "1.0.0");
  std::string sha = tovel::sha256_hex(pkg);
  std::string upper = sha;
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // digest must be accepted in capitals too.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(install_package(root(), "notes", "1.0.0", upper, pkg).has_value());

  std::string wrong = sha;
  // Changes one digit to a value that surely differs: a "0" becomes "1" and anything else becomes
  // "0". The length and alphabet stay valid, so only the comparison can refuse it.
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  fs::path other = path("other");
  // An empty expected digest must be a mismatch and must not mean that the check is skipped.
  for (const std::string& expected : {wrong, std::string()}) {
    auto r = install_package(other, "notes", "1.0.0", expected, pkg);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_text(r.error()), "sha256 mismatch: expected " + expected + ", got " + sha);
  }
  // This root was used for the failing calls only, so its absence shows that not even a parent
  // folder was created.
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(Package, InstallWritesVersionAndCurrent) {
  // The file is listed before the folder that holds it, and with a leading "./". Unpacking must
  // create missing parents itself and must not stumble over the folder's own entry.
  auto r = install("notes", "1.2.0", chip_package("notes", "1.2.0", {{"./sub/data.txt", "d"}, {"sub", "", TarEntry::Dir}}));
  ASSERT_TRUE(r) << to_text(r.error());
  EXPECT_EQ(*r, root() / "notes" / "1.2.0");
  EXPECT_EQ(read_file(root() / "notes" / "current"), R"({"version":"1.2.0"})");
  EXPECT_EQ(read_file(*r / "sub" / "data.txt"), "d");
  // The exact set also proves that the staging folder is gone after a success.
  EXPECT_EQ(names_in(root() / "notes"), (std::set<std::string>{"1.2.0", "current"}));
}

// Each package fails at a different step, from unpacking to the version comparison. The first is a
// sound 1.2.0 package installed as 1.2.1, so the requested version and the manifest have to agree.
TEST_F(Package, InvalidPackagesLeaveNoVersionBehind) {
  struct Case {
    const char* name;
    std::string pkg;
    std::string error;  // prefix
  } cases[] = {
      {"version differs", chip_package("notes", "1.2.0"), "package invalid: manifest version 1.2.0 != 1.2.1"},
      {"no manifest", make_tar_gz({{"ui.js", "x"}}), "package invalid: manifest.json unreadable: "},
      {"no ui", make_tar_gz({{"manifest.json", staged_manifest_text("notes", "1.2.1")}}),
       "package invalid: UI entry ui.js missing"},
      {"not gzip", "plain bytes", "extract failed: "},
  };
  for (const auto& c : cases) {
    auto r = install("notes", "1.2.1", c.pkg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(to_text(r.error()).rfind(c.error, 0), 0u) << c.name << ": " << to_text(r.error());
    EXPECT_FALSE(fs::exists(root() / "notes" / "1.2.1")) << c.name;
    // A staging folder left here would stay on disk next to the real versions, so failure has to
    // clean up as well as refuse.
    EXPECT_FALSE(fs::exists(root() / "notes" / "1.2.1.staging")) << c.name;
  }
}

// One bad entry must refuse the whole package, not just be skipped. The hard link is refused
// although it points at a file of the same package, and the fifo although it holds no path at all.
TEST_F(Package, HostileEntriesRefuseThePackageAndWriteNothingOutside) {
  // Target of the absolute path and of the symlink. It has to exist, or a write into it could fail
  // for the wrong reason.
  fs::create_directories(path("victim"));
  struct Case {
    const char* name;
    TarEntry entry;
  } cases[] = {
      {"dot dot", {"../evil.txt", "x"}},
      {"deep dot dot", {"sub/../../evil.txt", "x"}},
      {"absolute", {dir_.string() + "/victim/evil.txt", "x"}},
      {"symlink", {"link", "", TarEntry::Symlink, dir_.string() + "/victim"}},
      {"hard link", {"hard", "", TarEntry::Hardlink, "manifest.json"}},
      {"fifo", {"pipe", "", TarEntry::Fifo}},
  };
  for (const auto& c : cases) {
    // The hostile entry first, then a file through the would-be link.
    auto r = install("notes", "1.0.0",
                     make_tar_gz({c.entry,
                                  {"manifest.json", staged_manifest_text("notes", "1.0.0")},
                                  {"ui.js", "x"},
                                  {"link/evil.txt", "x"}}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(to_text(r.error()).rfind("extract failed: ", 0), 0u) << c.name << ": " << to_text(r.error());
    EXPECT_FALSE(fs::exists(root() / "notes" / "1.0.0")) << c.name;
    EXPECT_FALSE(fs::exists(root() / "notes" / "1.0.0.staging")) << c.name;
  }
  // Searches the whole temporary folder, because an escaped file may land beside the version:
  // "../evil.txt" seen from the staging folder is a file in the chip's own folder. The name "evil"
  // marks such files.
  auto all = tree(dir_);
  for (const auto& p : all) EXPECT_EQ(p.find("evil"), std::string::npos) << p;
  EXPECT_TRUE(names_in(path("victim")).empty());
}

// Pruning leaves the version just installed and the highest of the rest. After 1.0.5 is installed
// over 1.0.0, 1.1.0 and 1.2.0, both 1.0.5 and 1.2.0 stay, even though the new one is lower. A
// folder whose name is no version is not touched, while an old staging folder goes.
TEST_F(Package, PruningKeepsTheNewVersionAndTheHighestOther) {
  struct Case {
    const char* install;
    std::set<std::string> left;
  } cases[] = {
      {"1.3.0", {"1.3.0", "1.2.0", "notes", "current"}},
      {"1.0.5", {"1.0.5", "1.2.0", "notes", "current"}},
  };
  for (const auto& c : cases) {
    // The case before has already pruned this root, so each case starts from the same folders.
    fs::remove_all(root());
    for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "notes", "0.9.0.staging"}) fs::create_directories(root() / "chip" / v);
    auto r = install("chip", c.install, chip_package("chip", c.install));
    ASSERT_TRUE(r) << to_text(r.error());
    EXPECT_EQ(names_in(root() / "chip"), c.left) << c.install;
  }
}

TEST_F(Package, ReinstallingAVersionReplacesItAndAFailedOneKeepsIt) {
  ASSERT_TRUE(install("notes", "1.0.0", chip_package("notes", "1.0.0", {{"a.txt", "first"}})));
  ASSERT_TRUE(install("notes", "1.0.0", chip_package("notes", "1.0.0", {{"b.txt", "second"}})));
  fs::path v = root() / "notes" / "1.0.0";
  // The file of the first install is gone, so the folder is replaced as a whole and not unpacked
  // over.
  EXPECT_FALSE(fs::exists(v / "a.txt"));
  EXPECT_EQ(read_file(v / "b.txt"), "second");
  EXPECT_EQ(read_file(root() / "notes" / "current"), R"({"version":"1.0.0"})");

  // This manifest is broken JSON. It fails while the package is still in staging, so the working
  // 1.0.0 must survive with its content.
  auto bad = install("notes", "1.0.0", make_tar_gz({{"manifest.json", "{"}, {"ui.js", "x"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(read_file(v / "b.txt"), "second");
  EXPECT_EQ(names_in(root() / "notes"), (std::set<std::string>{"1.0.0", "current"}));
}

// Ids and versions become folder names, so separators, "..", spaces and empty texts are refused.
// "1.0.staging" is refused as well: it ends like the name of a staging folder and could be taken
// for a leftover.
TEST_F(Package, BadIdsAndVersionsAreRefusedBeforeTheDisk) {
  std::string pkg = chip_package("notes", "1.0.0");
  for (auto [id, version] : std::vector<std::pair<std::string, std::string>>{
           {"../x", "1.0.0"}, {"", "1.0.0"}, {"a b", "1.0.0"}, {"notes", "1/0"}, {"notes", ".."}, {"notes", ""},
           {"notes", "1.0.staging"}}) {
    auto r = install(id, version, pkg);
    ASSERT_FALSE(r) << id << " " << version;
    EXPECT_EQ(r.error().kind, InstallError::Kind::Invalid);
  }
  // All the calls used this root, so its absence proves that the names are checked before any
  // folder is made.
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_FALSE(remove_plugin_dir(root(), "../x"));
}

TEST_F(Package, RemoveAndSweep) {
  // Removing a chip that is not there is a success, so a repeated removal does no harm.
  EXPECT_TRUE(remove_plugin_dir(root(), "absent"));
  ASSERT_TRUE(install("notes", "1.0.0", chip_package("notes", "1.0.0")));
  fs::create_directories(root() / "keep");
  EXPECT_TRUE(remove_plugin_dir(root(), "notes"));
  EXPECT_EQ(names_in(root()), std::set<std::string>{"keep"});

  fs::create_directories(root() / ".tmp" / "x");
  fs::create_directories(root() / "chip" / "2.0.0.staging" / "deep");
  fs::create_directories(root() / "chip" / "2.0.0");
  // The sweep goes by kind as well as by name: folders ending in ".staging" are removed, a plain
  // file is not.
  write_file(root() / "chip" / "note.staging", "a file of that name stays");
  sweep_tmp_leftovers(root());
  EXPECT_EQ(names_in(root()), (std::set<std::string>{"chip", "keep"}));
  EXPECT_EQ(names_in(root() / "chip"), (std::set<std::string>{"2.0.0", "note.staging"}));
  sweep_tmp_leftovers(path("missing"));  // never fails
}

TEST(PackageText, DecodeBase64Text) {
  EXPECT_EQ(decode_base64_text("  aGVsbG8=\n").value_or("?"), "hello");
  EXPECT_FALSE(decode_base64_text("aGVsbG8"));  // padding required
  // These four characters decode to the single byte 0xFF, which cannot occur in UTF-8. The base64
  // itself is valid, so the text check is what refuses it.
  EXPECT_FALSE(decode_base64_text("/w=="));     // not UTF-8
}
