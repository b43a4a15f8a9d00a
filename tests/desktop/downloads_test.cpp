// Names for the pages' downloads: never outside the downloads folder and
// never over an existing file.
#include "tovel/desktop/downloads.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

using namespace tovel::desktop;
namespace fs = std::filesystem;

TEST(Downloads, SuggestedNamesStayInsideTheFolder) {
  // Each pair is a suggested name and the name expected back. "a/b\\c.txt" must lose everything up
  // to the backslash as well as the slash, and "..." has nothing left once its dots go, so it
  // becomes "download".
  const std::pair<const char*, const char*> cases[] = {
      {"records.json", "records.json"},
      {"../../.bashrc", "bashrc"},
      {"a/b\\c.txt", "c.txt"},
      {"...", "download"},
      {"", "download"},
      {"tab\tname.txt", "tab_name.txt"},
      {"trailing. . ", "trailing"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_download_name(in), want) << in;
}

TEST(Downloads, AFreeNameIsFoundBesideTakenOnes) {
  char tmpl[] = "/tmp/tovel-dl-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  EXPECT_EQ(free_download_path(dir, "payslip.html"), dir / "payslip.html");
  std::ofstream(dir / "payslip.html") << "old";
  std::ofstream(dir / "payslip (1).html") << "old";
  // The link's target does not exist, so a check that follows links would call this name free.
  // Expecting (3) makes the link itself count as taken.
  fs::create_symlink("/nonexistent", dir / "payslip (2).html");
  EXPECT_EQ(free_download_path(dir, "payslip.html"), dir / "payslip (3).html");
  std::ofstream(dir / "notes") << "old";
  EXPECT_EQ(free_download_path(dir, "notes"), dir / "notes (1)");
  fs::remove_all(dir);
}
