/*
 * Checks how a version is read from a build's file name, and how picking and reading a build work
 * through the command table. A pick is remembered for its target once a non-empty .sig file lies
 * beside the build, and it answers name, size, version and signature. A later read finds the pick
 * by target and loads the file afresh, so the pick must come first.
 */
#include <gtest/gtest.h>

#include "app_update_publish/build_pick.h"
#include "deploy_fixture.h"

using namespace tovel;
using namespace tovel::testing_support;

TEST(BuildPick, VersionFromFileName) {
  EXPECT_EQ(version_from_file_name("Tovel_1.2.3_x64-setup.exe"), "1.2.3");
  EXPECT_EQ(version_from_file_name("Tovel 0.9.10 and 2.0.0.gz"), "0.9.10");
  // A version must stand apart as three numbers: after a hyphen or a leading v it is not found,
  // and neither an empty middle part nor two parts will do.
  for (std::string none : std::vector<std::string>{"Tovel.app.tar.gz", "Tovel-1.2.3.tar.gz", "v1.2.3", "1..3", "1.2"})
    EXPECT_EQ(version_from_file_name(none), std::nullopt) << none;
}

TEST(BuildPick, NeedsASignatureAndReadsTheFileAgainLater) {
  DeployFixture f;
  const fs::path build = f.root / "Tovel_1.4.0_aarch64.app.tar.gz";
  write_text(build, "v1");
  f.picker->answer = {build.string()};

  auto missing = f.call("app_update_pick_build", Json{{"target", "darwin-aarch64"}});
  EXPECT_EQ(missing.value, (Json{{"code", "invalidArgument"},
                                 {"message", "No signature next to this build (expected "
                                             "Tovel_1.4.0_aarch64.app.tar.gz.sig). Sign it first with the updater key."},
                                 {"retryable", false}}));
  ASSERT_EQ(f.picker->filters.size(), 1u);
  EXPECT_EQ(f.picker->filters[0].label, "Tovel app archive");
  EXPECT_EQ(f.picker->filters[0].extensions, (std::vector<std::string>{"gz", "tgz"}));
  auto before = f.call("app_update_read_build", Json{{"target", "darwin-aarch64"}});
  EXPECT_EQ(before.value, (Json{{"code", "invalidArgument"}, {"message", "Pick the build first"}}));

  // A lone newline counts as empty because the text is trimmed; the signature answered below lacks
  // its final newline too.
  write_text(fs::path(build.string() + ".sig"), "\n");
  EXPECT_EQ(f.call("app_update_pick_build", Json{{"target", "darwin-aarch64"}}).value["message"],
            "Tovel_1.4.0_aarch64.app.tar.gz.sig is empty");
  write_text(fs::path(build.string() + ".sig"), "untrusted comment: x\nRWQsig\n");
  auto a = f.call("app_update_pick_build", Json{{"target", "darwin-aarch64"}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, (Json{{"name", "Tovel_1.4.0_aarch64.app.tar.gz"},
                           {"size", 2},
                           {"version", "1.4.0"},
                           {"signature", "untrusted comment: x\nRWQsig"}}));
  write_text(build, "v2!");
  // The file's bytes as read now, as a raw byte answer.
  EXPECT_EQ(f.call("app_update_read_build", Json{{"target", "darwin-aarch64"}}).bytes, "v2!");

  // Choosing no file gives null, not an error, and the darwin pick stays readable because picks
  // are kept per target.
  f.picker->answer = {};
  EXPECT_TRUE(f.call("app_update_pick_build", Json{{"target", "windows-x86_64"}}).value.is_null());
  EXPECT_EQ(f.picker->filters[0].extensions, (std::vector<std::string>{"exe"}));
  EXPECT_TRUE(f.call("app_update_read_build", Json{{"target", "darwin-aarch64"}}).ok);
}
