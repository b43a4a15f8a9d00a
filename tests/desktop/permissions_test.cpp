// Which built-in operations each window may call.
#include <gtest/gtest.h>

#include <set>

#include "app_context.h"
#include "tovel/desktop/permissions.h"

using namespace tovel::desktop;

// Puts questions to the program's own permission table and compares the answers with fixed
// expectations. The first two tests build a fresh table with app_permissions(), so no test depends
// on another. One question takes an operation, a window label and whether the page is local; the
// other takes an address to open. The last test covers the pattern matching by itself, with no
// table.
TEST(PagePermissions, WindowSetsAndOrigins) {
  const Permissions p = tovel::app_permissions();
  std::set<std::string> ops;
  for (const auto& e : p.entries) ops.insert(e.op);
  // Both counts being equal shows that no operation is listed twice. Granting or removing an
  // operation means changing both numbers.
  EXPECT_EQ(ops.size(), 121u);
  EXPECT_EQ(p.entries.size(), 121u);

  struct Case {
    const char* op;
    const char* window;
    bool local;
    bool allowed;
  } cases[] = {
      {"window|inner_size", "main", true, true},
      {"window|inner_size", "pluginwin-notes-chip", true, true},
      {"window|close", "pluginwin-notes-chip", true, true},
      {"window|set_size", "pluginwin-notes-chip", true, false},   // changing operations are not granted
      {"window|set_position", "main", true, false},
      {"event|listen", "tovel-genie", true, true},
      {"event|emit_to", "tovel-genie", true, true},
      {"window|close", "tovel-genie", true, false},
      {"window|inner_size", "tovel-genie", true, false},
      {"event|listen", "other", true, false},                      // an unknown label gets nothing
      {"event|listen", "main", false, false},                      // remote pages get nothing
      {"launch_at_login|enable", "main", true, false},
      {"launch_at_login|is_enabled", "main", true, false},
      {"process|restart", "main", true, true},
      {"process|exit", "main", true, false},
      {"opener|open_url", "main", true, true},
      {"opener|open_path", "main", true, false},
      {"app|set_theme", "main", true, false},
  };
  for (const auto& c : cases) {
    // All cases fail on this one line, so the message has to name the operation and the window.
    EXPECT_EQ(permission_allows(p, c.op, c.window, c.local), c.allowed) << c.op << " from " << c.window;
  }
  EXPECT_EQ(not_allowed_by_acl("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
}

TEST(PagePermissions, OpenerScope) {
  const Permissions p = tovel::app_permissions();
  for (const char* ok : {"mailto:a@b.example", "tel:+441234", "http://x.example/", "https://x.example/a?b"}) {
    EXPECT_TRUE(opener_scope_allows(p, ok)) << ok;
  }
  // The last address differs from an accepted one by its upper-case scheme and its missing path.
  for (const char* no : {"file:///etc/passwd", "ftp://x.example/", "javascript:alert(1)", "HTTPS://x.example"}) {
    EXPECT_FALSE(opener_scope_allows(p, no)) << no;
  }
  EXPECT_EQ(not_allowed_to_open("ftp://x"), "Not allowed to open url ftp://x");
}

TEST(PagePermissions, GlobMatch) {
  // A star also matches an empty run. In the next pattern the first star takes "xx" and the second
  // "yy"; without the final "c" the match fails, because a pattern must cover the whole text.
  EXPECT_TRUE(glob_match("pluginwin-*", "pluginwin-"));
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("*", ""));
}
