/*
 * Checks the file and folder picker commands without showing a panel. A fake DialogHost returns a
 * preset list of paths and records the kind and filters it was asked for, so a test sees both what
 * the command passed on and how it shaped the answer.
 */
#include <gtest/gtest.h>

#include "dialogs/dialogs.h"
#include "test_app.h"

using namespace tovel;
using namespace tovel::testing_support;

namespace {

class FakeDialogs : public DialogHost {
 public:
  std::expected<std::vector<std::string>, std::string> pick(Kind kind, const std::vector<DialogFilter>& f) override {
    last_kind = kind;
    last_filters = f;
    return answer;
  }
  Kind last_kind = Kind::OneFile;
  std::vector<DialogFilter> last_filters;
  std::vector<std::string> answer;
};

}  // namespace

TEST(Pickers, AnswerPathsOrNothingWhenCancelled) {
  auto table = build_command_table();
  TestApp app;
  auto fake = std::make_shared<FakeDialogs>();
  app.app->manage<DialogHost>(fake);

  // Filters are a list of pairs, each a label and its list of extensions.
  Json policy = Json::array({Json::array({"Policy documents", {"pdf", "txt", "md", "markdown", "doc", "docx"}})});
  fake->answer = {"/home/a/p.pdf"};
  EXPECT_EQ(app.call(*table, "pick_file", {{"filters", policy}})->value, Json("/home/a/p.pdf"));
  ASSERT_EQ(fake->last_filters.size(), 1u);
  EXPECT_EQ(fake->last_filters[0].extensions.size(), 6u);

  fake->answer = {};
  // Leaving the filters out and passing null both mean no filters. The call before left one filter
  // recorded, so an empty list shows it was replaced. With no path chosen, the single pickers
  // answer null and pick_files an empty array.
  for (Json args : {Json::object(), Json{{"filters", nullptr}}}) {
    EXPECT_TRUE(app.call(*table, "pick_file", args)->value.is_null());
    EXPECT_TRUE(fake->last_filters.empty());
  }
  EXPECT_TRUE(app.call(*table, "pick_folder")->value.is_null());
  EXPECT_EQ(fake->last_kind, DialogHost::Kind::Folder);
  EXPECT_EQ(app.call(*table, "pick_files")->value, Json::array());

  fake->answer = {"/a", "/b"};
  EXPECT_EQ(app.call(*table, "pick_files")->value, Json::array({"/a", "/b"}));
  EXPECT_EQ(fake->last_kind, DialogHost::Kind::Files);
}

TEST(Pickers, MalformedFiltersAreRefusedBeforeAnyPanel) {
  auto table = build_command_table();
  TestApp app;
  auto fake = std::make_shared<FakeDialogs>();
  app.app->manage<DialogHost>(fake);
  // If a bad filter got through to the host, the command would answer this path and the prefix
  // check below would fail.
  fake->answer = {"/x"};
  // In turn: not a list, a pair without its extensions, extensions given as a bare string, and an
  // extension that is a number.
  for (Json bad : {Json("pdf"), Json::array({Json::array({"only label"})}), Json::array({Json::array({"l", "pdf"})}),
                   Json::array({Json::array({"l", {1}})})}) {
    auto a = app.call(*table, "pick_file", {{"filters", bad}});
    ASSERT_TRUE(a->value.is_string()) << bad.dump();
    EXPECT_TRUE(a->value.get<std::string>().starts_with("invalid args `filters` for command `pick_file`: "))
        << a->value;
  }
}

TEST(Pickers, WithoutADesktopTheyFailClearly) {
  auto table = build_command_table();
  TestApp app;
  // No DialogHost is registered here, so the command answers an error object instead of a path or
  // null.
  auto a = app.call(*table, "pick_folder");
  EXPECT_EQ(a->value["code"], "internal");
  EXPECT_EQ(a->value["message"], "file dialogs need the desktop window");
}
