// The real open panel in a real window system: shown, then cancelled.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "tovel/desktop/application.h"
#include "tovel/desktop/dialogs.h"

using namespace tovel::desktop;

namespace {

// The panel's own dialog window, once GTK has mapped it.
GtkWidget* find_chooser() {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* t = tops; t != nullptr; t = t->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) found = GTK_WIDGET(t->data);
  }
  g_list_free(tops);
  return found;
}

}  // namespace

TEST(OpenPanel, ShowsAndAnswersNothingWhenCancelled) {
  int argc = 1;
  char name[] = "dialogs_test";
  char* args[] = {name, nullptr};
  char** argv = args;
  // The portal is not running here; GTK's own dialog stands in.
  g_setenv("GTK_USE_PORTAL", "0", TRUE);
  auto app = Application::create({"com.tovel.test", "Tovel", "0"}, argc, argv);
  ASSERT_TRUE(app) << app.error();
  bool answered = false;
  std::vector<std::string> chosen{"unset"};
  int polls = 0;
  int code = (*app)->run(
      [&] {
        show_open_panel(PanelKind::OneFile, {{"Policy documents", {"pdf", "md"}}}, [&](std::vector<std::string> c) {
          answered = true;
          chosen = std::move(c);
          (*app)->exit(0);
        });
        g_timeout_add(100, +[](gpointer p) -> gboolean {
          auto* n = static_cast<int*>(p);
          if (GtkWidget* d = find_chooser()) {
            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
            return G_SOURCE_REMOVE;
          }
          return ++*n < 100 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }, &polls);
      },
      [] {});
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(chosen.empty());
}
