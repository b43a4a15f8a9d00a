#pragma once
// Windows of their own for chips' web parts: caps_window_open (a chip asks,
// behind "window:open") and chip_window_open (the host interface opens a
// chip, one window per chip). The commands only build the request; a
// ChipWindowHost registered by the desktop program opens it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "handler.h"

namespace tovel::chips {

struct PluginWindowRequest {
  std::string label;
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  Json init;  // {plugin, surface, params}
  // Sent as "tovel-chip-route" to the window when it is already open.
  std::optional<Json> route_event;
};

class ChipWindowHost {
 public:
  virtual ~ChipWindowHost() = default;
  // On the main thread: when the window of that label is open, sends it the
  // route event (if any) and brings it forward; otherwise creates it. Any
  // thread; the error is the framework's text when the main thread is
  // unreachable.
  virtual std::expected<void, std::string> open(PluginWindowRequest request) = 0;
};

// Letters, digits, "-", "/", ":" and "_" kept; any other character (a
// multi-byte one counts once) becomes "_".
std::string sanitize_window_label(std::string_view label);
// "window.__tovelPluginWin = {init};"
std::string plugin_window_init_script(const Json& init);

PluginWindowRequest caps_window_request(const std::string& plugin_id, const Json& req);

void register_window_commands(CommandTable& table);

}  // namespace tovel::chips
