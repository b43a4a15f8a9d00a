#pragma once
// Windows of their own for chips' web parts: caps_window_open (a chip asks,
// behind "window:open") and chip_window_open (the host interface opens a
// chip, one window per chip, optionally growing out of the control that
// opened it). The commands only build the request; a ChipWindowHost
// registered by the desktop program opens it on the main thread.
#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "chips/genie.h"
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
  // The window the chip was opened from, with the opening animation's
  // request; only chip_window_open with `genie` sets it.
  struct Source {
    std::string window;
    GenieRequest genie;
  };
  std::optional<Source> source;
};

class ChipWindowHost {
 public:
  virtual ~ChipWindowHost() = default;
  // Hands the request to the main thread, where build_plugin_window runs.
  // Any thread; the error is the framework's text when the main thread is
  // unreachable.
  virtual std::expected<void, std::string> open(PluginWindowRequest request) = 0;
};

// The window toolkit as chip windows need it. Main thread.
class ChipWindowToolkit : public GenieWindows {
 public:
  // A window showing the application's "index.html" with the request's
  // title, sizes and init script, resizable and centred. Hidden windows are
  // painted `background` until their page draws.
  virtual std::expected<void, std::string> create(const PluginWindowRequest& request, bool hidden,
                                                  std::optional<std::array<std::uint8_t, 3>> background) = 0;
  // Unminimises, shows and focuses, in this order.
  virtual void bring_forward(const std::string& label) = 0;
  // `veto` returns true to hold a close request.
  virtual void on_close_requested(const std::string& label, std::function<bool()> veto) = 0;
};

// On the main thread: an open window of the label comes forward (abandoning
// its closing animation); otherwise the window is created, behind the
// opening animation when the request has a source and the overlay can play.
void build_plugin_window(ChipWindowToolkit& toolkit, GenieOverlay* overlay, PluginWindowRequest request);

// Letters, digits, "-", "/", ":" and "_" kept; any other character (a
// multi-byte one counts once) becomes "_".
std::string sanitize_window_label(std::string_view label);
// "window.__tovelPluginWin = {init};"
std::string plugin_window_init_script(const Json& init);

PluginWindowRequest caps_window_request(const std::string& plugin_id, const Json& req);

void register_window_commands(CommandTable& table);

}  // namespace tovel::chips
