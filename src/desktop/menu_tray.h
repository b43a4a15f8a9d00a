#pragma once
// The application menu (Undo and Redo go to the web interface), the tray with
// "open" and "quit", bringing the main window forward and keeping it alive
// when the user closes it.
#include <string>

#include "tovel/desktop/application.h"

namespace tovel {

inline constexpr const char* kEditCommandEvent = "tovel://edit-command";

desktop::Menu build_app_menu();
void handle_menu_event(desktop::Application& app, const std::string& id);
void handle_tray_menu_event(desktop::Application& app, const std::string& id);
void focus_main_window(desktop::Application& app);
// Builds the tray icon "tovel-tray" with its two items and the program's
// own icon.
std::expected<void, std::string> build_tray(desktop::Application& app);
// Makes the program's own icon the default of every window; once the
// application exists, before the windows are made.
std::expected<void, std::string> apply_default_window_icon();
// A request to close "main" hides it instead.
void keep_main_window_on_close(desktop::Application& app);

}  // namespace tovel
