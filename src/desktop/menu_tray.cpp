#include "menu_tray.h"

#include "app_context.h"
#include "icons.h"
#include "tovel/desktop/app_icon.h"

namespace tovel {

desktop::Menu build_app_menu() {
  desktop::Menu menu = desktop::default_menu("Tovel");
  for (auto& sub : menu.submenus) {
    if (sub.text != "Edit") continue;
    // The platform's own Undo and Redo would act on the focused text field
    // only; the interface keeps its own history, so it gets the commands.
    for (auto i = sub.items.size(); i-- > 0;) {
      const auto& item = sub.items[i];
      bool predefined_undo = item.predefined == desktop::Predefined::Undo || item.predefined == desktop::Predefined::Redo;
      if (predefined_undo && (item.text == "Undo" || item.text == "Redo")) {
        sub.items.erase(sub.items.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    sub.items.insert(sub.items.begin(), desktop::MenuItem{"tovel-edit-undo", "Undo", "CmdOrCtrl+Z"});
    sub.items.insert(sub.items.begin() + 1, desktop::MenuItem{"tovel-edit-redo", "Redo", "CmdOrCtrl+Shift+Z"});
  }
  return menu;
}

void handle_menu_event(desktop::Application& app, const std::string& id) {
  const char* command = nullptr;
  if (id == "tovel-edit-undo") command = "\"undo\"";
  if (id == "tovel-edit-redo") command = "\"redo\"";
  if (command == nullptr) return;
  std::optional<std::string> target = app.focused_window();
  if (!target && app.has_window(kMainWindow)) target = kMainWindow;
  if (!target) return;
  app.emit_to(*target, kEditCommandEvent, command);
}

void focus_main_window(desktop::Application& app) { app.focus_window(kMainWindow); }

void handle_tray_menu_event(desktop::Application& app, const std::string& id) {
  if (id == "open") {
    focus_main_window(app);
  } else if (id == "quit") {
    app.exit(0);
  }
}

namespace {
std::string icon_bytes(const char* key) {
  auto data = tovel_icons().get(key);
  return data ? std::string(data->begin(), data->end()) : std::string();
}
}  // namespace

std::expected<void, std::string> apply_default_window_icon() {
  return desktop::set_default_window_icon(icon_bytes("/32x32.png"));
}

std::expected<void, std::string> build_tray(desktop::Application& app) {
  desktop::Application* a = &app;
  // The tray names its icon by a file: the compiled-in one is written to the
  // user's own runtime folder; without it the tray shows the theme's default.
  std::string icon;
  if (auto path = desktop::write_icon_file(icon_bytes("/128x128.png"), desktop::icon_folder(), "tovel-tray")) icon = path->string();
  return app.create_tray("tovel-tray", icon, {{"open", "Open Tovel"}, {"quit", "Quit Tovel"}},
                         [a](const std::string& id) { handle_tray_menu_event(*a, id); });
}

void keep_main_window_on_close(desktop::Application& app) {
  if (!app.has_window(kMainWindow)) return;
  desktop::Application* a = &app;
  app.on_close_requested(kMainWindow, [a] {
    a->hide_window(kMainWindow);
    return true;
  });
}

}  // namespace tovel
