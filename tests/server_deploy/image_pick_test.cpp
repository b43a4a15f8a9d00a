/*
 * Picks real tar archives through the pick command and checks which tag, or which refusal, comes
 * out of their manifest.json. Each archive is built on disk by the system's tar, and the fixture's
 * picker returns its path as if the user had chosen it. The one good archive has to be picked
 * first: the refusals and the cancel that follow must leave it in the shared deploy state, which
 * the end of the test reads directly.
 */
#include <gtest/gtest.h>

#include "deploy_fixture.h"
#include "deploy_frame.h"
#include "image_pick.h"

using namespace tovel;
using namespace tovel::testing_support;

namespace {

// The files are written to a folder beside the archive and packed with -C, so entries carry just
// their relative path, such as "sub/manifest.json". Paths are put in single quotes for the shell
// and so must not contain one themselves.
fs::path tar_of(const fs::path& dir, const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path src = dir / (name + ".d");
  std::string list;
  for (auto& [path, content] : files) {
    write_text(src / path, content);
    list += " '" + path + "'";
  }
  const fs::path out = dir / name;
  std::string cmd = "tar -cf '" + out.string() + "' -C '" + src.string() + "'" + list;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return out;
}

}  // namespace

TEST(ImagePick, TheTagComesFromTheManifest) {
  DeployFixture f;
  auto pick = [&](const fs::path& p) {
    f.picker->answer = {p.string()};
    return f.call("server_deploy_pick_image");
  };
  // Takes the inside of the tag list with its quotes, so a case can pass one name or several.
  auto manifest = [](const std::string& tags) { return R"([{"Config":"c","RepoTags":[)" + tags + "]}]"; };
  // The foreign nginx name beside ours doesn't count as a second image: the tag is still 1.4.2.
  const fs::path good =
      tar_of(f.root, "good.tar", {{"blob", "x"}, {"manifest.json", manifest(R"("tovel-server:1.4.2","nginx:1")")}});
  auto a = pick(good);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, (Json{{"name", "good.tar"}, {"size", fs::file_size(good)}, {"tag", "1.4.2"}}));
  ASSERT_EQ(f.picker->filters.size(), 1u);
  EXPECT_EQ(f.picker->filters[0].label, "Server image");

  const std::string several = "This file holds several tovel-server images; save just one.";
  const std::string not_ours = "This image isn't a tovel-server build.";
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  // An empty tag and one starting with a dash get the same answer as two tags. A registry prefix
  // makes the image foreign, and so does a manifest that is an object instead of an array. A
  // manifest.json in a subfolder counts as none.
  std::vector<Case> cases = {
      {{{"manifest.json", manifest(R"("tovel-server:1","tovel-server:2")")}}, several},
      {{{"manifest.json", manifest(R"("tovel-server:")")}}, several},
      {{{"manifest.json", manifest(R"("tovel-server:-x")")}}, several},
      {{{"manifest.json", manifest(R"("reg.io/tovel-server:1")")}}, not_ours},
      {{{"manifest.json", R"({"RepoTags":["tovel-server:1"]})"}}, not_ours},
      {{{"sub/manifest.json", manifest(R"("tovel-server:1")")}},
       "This file isn't a saved Docker image (no manifest.json inside)."},
  };
  int n = 0;
  for (auto& c : cases) {
    auto r = pick(tar_of(f.root, "case" + std::to_string(n++) + ".tar", c.files));
    // The counter has already moved on here, so a failure in case0.tar prints 1.
    EXPECT_EQ(r.value, (Json{{"code", "invalidArgument"}, {"message", c.want}, {"retryable", false}})) << n;
  }
  // Valid JSON followed by more text is refused as a whole. Just the start of the message is
  // compared, which leaves the detail after the colon free.
  auto trailing = pick(tar_of(f.root, "trail.tar", {{"manifest.json", manifest(R"("tovel-server:1")") + " x"}}));
  EXPECT_TRUE(trailing.value["message"].get<std::string>().starts_with("This file isn't a saved Docker image: "))
      << trailing.value;
  write_text(f.root / "empty.tar", "");
  EXPECT_EQ(pick(f.root / "empty.tar").value["message"],
            "This file isn't a saved Docker image (no manifest.json inside).");
  // 3000 bytes are five whole 512-byte tar blocks and 440 bytes more, none of them a valid header.
  // The shorter prefix accepts either form of the message.
  write_text(f.root / "junk.tar", std::string(3000, 'j'));
  EXPECT_TRUE(pick(f.root / "junk.tar").value["message"].get<std::string>().starts_with(
      "This file isn't a saved Docker image"));
  // Failures and a cancel keep the earlier pick.
  f.picker->answer = {};
  EXPECT_TRUE(f.call("server_deploy_pick_image").value.is_null());
  auto& state = deploy::deploy_state(*f.app.app);
  // The pick is shared state, so it is read under its mutex. The lock lasts to the end of the
  // test, so no command that needs it may be called after this.
  std::lock_guard lock(state.mu);
  ASSERT_TRUE(state.picked.has_value());
  EXPECT_EQ(state.picked->tag, "1.4.2");
  EXPECT_EQ(state.picked->path, good.string());
}
