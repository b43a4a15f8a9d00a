// From a stored path back to the file on disk, and writes into a shared
// library folder that never follow a link.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "test_dir.h"
#include "tovel/core/unique_fd.h"
#include "tovel/stores/stored_names.h"
#include "tovel/stores/vault_manifest.h"

using namespace tovel;
namespace fs = std::filesystem;

namespace {

class StoredNames : public TempDataDir {
 protected:
  // O_PATH gives a handle that serves as the starting point for lookups but cannot be read from.
  // The returned object owns the descriptor, so the caller must keep it for as long as it uses the
  // number.
  UniqueFd root() const { return UniqueFd(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }
};

// The two look alike on screen but are different byte strings, so one folder can hold a file under
// each.
const std::string kComposed = "caf\xC3\xA9";     // café, NFC
const std::string kDecomposed = "cafe\xCC\x81";  // café, NFD

}  // namespace

TEST_F(StoredNames, EachSegmentIsFoundByItsStoredForm) {
  // The byte ff is not valid UTF-8. In the stored form U+FFFD (EF BF BD) stands in its place, as
  // the first case below spells it.
  write(path(kDecomposed + "/x\xff/a.png"), "1");
  write(path("plain/b.png"), "2");
  write(path("both/" + kComposed + ".png"), "exact");
  write(path("both/" + kDecomposed + ".png"), "other");
  fs::create_directory_symlink(path(kDecomposed), path("linked"));
  struct Case {
    std::string stored;
    NameLinks links;
    // Either the path with the names as they are on disk, or the errno of the failed lookup.
    std::expected<std::string, int> want;
  };
  const Case cases[] = {
      {kComposed + "/x\xEF\xBF\xBD/a.png", NameLinks::NoFollow, kDecomposed + "/x\xff/a.png"},
      {"plain/b.png", NameLinks::NoFollow, "plain/b.png"},
      {"both/" + kComposed + ".png", NameLinks::NoFollow, "both/" + kComposed + ".png"},  // the exact name first
      {kComposed + "/none.png", NameLinks::NoFollow, std::unexpected(ENOENT)},
      {"linked/x\xEF\xBF\xBD/a.png", NameLinks::NoFollow, std::unexpected(ELOOP)},
      {"linked/x\xEF\xBF\xBD/a.png", NameLinks::Follow, "linked/x\xff/a.png"},
  };
  auto fd = root();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(find_stored_path(fd.get(), c.stored, c.links), c.want);
  }
  // The bytes fe and ff both turn into U+FFFD, so a stored name cannot be computed back into the
  // real one; it has to be matched against the names in the folder.
  EXPECT_EQ(stored_name_form(kDecomposed + "\xfe"), kComposed + "\xEF\xBF\xBD");
}

TEST_F(StoredNames, LibraryWritesRefuseALinkOnTheWay) {
  const fs::path lib = path("lib");
  const fs::path elsewhere = path("elsewhere");
  fs::create_directories(elsewhere);
  fs::create_directories(library_folder(lib));
  fs::create_directory_symlink(elsewhere, library_state_dir(lib));
  auto w = write_library_file(lib, own_state_rel("dev"), "{}");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().error.value(), ELOOP);
  EXPECT_FALSE(ensure_library_folders(lib));
  // An error alone would not be enough: nothing may have been created behind the link before the
  // refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // This removes the link, not the folder it points to. The next write then has to make the state
  // folder itself.
  fs::remove(library_state_dir(lib));
  ASSERT_TRUE(write_library_file(lib, own_state_rel("dev"), "{}"));
  EXPECT_EQ(read(state_doc_path(lib, "dev")), "{}");
}
