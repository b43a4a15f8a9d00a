// The demo studio's window file: its title and the page's first local
// storage, or a clear error that leaves the window as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app_context.h"
#include "temp_dir.h"

namespace {

TEST(DemoWindow, TitleAndStorageOrAClearError) {
  tovel::testing::TempDir dir("tovel-demo-window-");
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    const char* error;  // nullptr: applied
  } cases[] = {
      {"ok", R"({"title":"Tovel demo","storage":{"tovel.server.url":"http://127.0.0.1:9","quote":"a\"b</script>"}})", nullptr},
      {"missing", nullptr, "cannot be read"},
      {"not-json", "{title:", "is not a JSON object"},
      {"array", "[]", "is not a JSON object"},
      {"no-title", R"({"storage":{}})", "no \"title\""},
      {"empty-title", R"({"title":"","storage":{}})", "no \"title\""},
      {"no-storage", R"({"title":"t"})", "no \"storage\" object"},
      {"number-entry", R"({"title":"t","storage":{"n":1}})", "entry \"n\" is not a string"},
  };
  for (const auto& c : cases) {
    const std::string path = (dir / c.name).string();
    if (c.text != nullptr) std::ofstream(path) << c.text;
    tovel::desktop::WindowSpec w;
    w.title = "Tovel";
    auto applied = tovel::apply_demo_window(w, path);
    if (c.error == nullptr) {
      ASSERT_TRUE(applied) << c.name << ": " << applied.error();
      EXPECT_EQ(w.title, "Tovel demo");
      // The entries go in as JSON text (quotes and tags escaped), once.
      EXPECT_NE(w.init_script.find(R"("tovel.server.url":"http://127.0.0.1:9")"), std::string::npos) << w.init_script;
      EXPECT_NE(w.init_script.find(R"("a\"b</script>")"), std::string::npos) << w.init_script;
      EXPECT_NE(w.init_script.find(R"(localStorage.getItem("tovel.demo.seeded") === null)"), std::string::npos);
    } else {
      ASSERT_FALSE(applied) << c.name;
      EXPECT_NE(applied.error().find(c.error), std::string::npos) << c.name << ": " << applied.error();
      EXPECT_EQ(w.title, "Tovel") << c.name;
      EXPECT_TRUE(w.init_script.empty()) << c.name;
    }
  }
}

}  // namespace
