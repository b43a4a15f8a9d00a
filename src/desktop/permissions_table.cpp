// Which of the framework's built-in operations the pages may call. "main"
// and every plug-in window ("pluginwin-*") share one set; the overlay
// window "tovel-genie" may only use events. Launch at login and exiting are
// not granted: the application switches launch at login itself when the
// setting changes, and only the tray quits.
#include "app_context.h"

namespace tovel {

namespace {

// One part of the framework with the operations granted on it. The name becomes the left half of a
// permission key and each op the right half. The pointers refer to string literals, so nothing
// here is owned or freed.
struct Group {
  const char* name;
  std::vector<const char*> ops;
};

// The table is built on the first call and then shared, so the reference stays valid for the life
// of the process. An operation gets an entry only when it is listed here. The same operation may
// stand in several groups, as "register_listener" does under "app" and "notification", because the
// group name is part of the key.
const std::vector<Group>& granted_groups() {
  static const std::vector<Group> groups = {
      {"app",
       {"name", "version", "identifier", "framework_version", "bundle_type", "supports_multiple_windows",
        "register_listener", "remove_listener"}},
      {"window",
       {"close",         "list",          "scale_factor",     "inner_position",  "outer_position",  "inner_size",
        "outer_size",    "is_fullscreen", "is_minimized",     "is_maximized",    "is_focused",      "is_decorated",
        "is_resizable",  "is_maximizable", "is_minimizable",  "is_closable",     "is_visible",      "is_enabled",
        "is_always_on_top", "title",      "theme",            "current_monitor", "primary_monitor", "monitor_from_point",
        "available_monitors", "cursor_position", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
      {"webview", {"list", "position", "size", "toggle_devtools", "set_zoom"}},
      {"menu",
       {"new",          "default",      "append",       "prepend",     "insert",      "remove",
        "remove_at",    "items",        "get",          "popup",       "set_as_app_menu", "set_as_window_menu",
        "set_as_help_menu", "set_as_windows_menu", "text", "set_text", "is_enabled",  "set_enabled",
        "is_checked",   "set_checked",  "set_accelerator", "set_icon"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"dialog", {"message", "open", "save"}},
      {"drag", {"start_drag"}},
      {"notification",
       {"is_permission_granted", "request_permission", "check_permissions", "permission_state", "notify", "show",
        "batch", "cancel", "get_pending", "get_active", "remove_active", "register_action_types",
        "register_listener", "list_channels", "create_channel", "delete_channel"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"restart"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
  };
  return groups;
}

}  // namespace

// Flattens the table into entries that pair one "group|operation" key with the window labels that
// may call it.
desktop::Permissions app_permissions() {
  desktop::Permissions p;
  const std::vector<std::string> app_windows = {"main", "pluginwin-*"};
  // Events stay out of the shared table because they have a wider audience: "event|listen" also
  // names "tovel-genie". Moving them into a group would take them from the overlay.
  for (const char* op : {"listen", "unlisten", "emit", "emit_to"}) {
    p.entries.push_back({std::string("event|") + op, {"main", "pluginwin-*", "tovel-genie"}});
  }
  // Group "window" with "close" becomes "window|close", granted to both labels in app_windows. A
  // new row in the table therefore reaches every plug-in window as well as "main".
  for (const auto& g : granted_groups()) {
    for (const char* op : g.ops) p.entries.push_back({std::string(g.name) + "|" + op, app_windows});
  }
  // These patterns belong to the opener operations granted above; a "file:" address matches none
  // of the four.
  p.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return p;
}

}  // namespace tovel
