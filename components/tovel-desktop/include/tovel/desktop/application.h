#pragma once
// A small desktop application framework on GTK 3 and WebKitGTK: the event
// loop on the main thread, windows by label with one webview each, a job
// queue onto the main thread, custom URI schemes, the script bridge between
// pages and native code, events, the application menu, a tray icon,
// notifications, single instance and restart. It knows nothing of the
// application built on it: commands, schemes, windows and menus are
// registered by the application.
//
// Threads: every method may be called from the main thread; those marked
// "any thread" may be called from any thread and hand their work to the main
// thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovel/desktop/permissions.h"

namespace tovel::desktop {

struct AppInfo {
  std::string identifier;  // reverse-domain id
  std::string name;        // product name
  std::string version;
};

// Screen geometry in physical pixels (logical points times the window's
// scale factor).
struct ScreenPoint {
  int x = 0, y = 0;
};
struct ScreenSize {
  int width = 0, height = 0;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::optional<Rgba> background;  // painted before the page draws
  bool visible = true;
  bool resizable = true;
  bool centered = false;     // on the primary monitor's work area
  bool decorated = true;     // title bar and frame from the window manager
  bool transparent = false;  // window and page backgrounds see through
  bool always_on_top = false;
  bool focusable = true;     // false: never takes the focus, not even when shown
  bool skip_taskbar = false;
  bool with_menu = true;  // shows the application menu (when one is set)
  std::string init_script;  // runs in the main frame before the page's own scripts (local content only)
  // Label of an open window whose web process this window's page shares
  // (instead of starting a process of its own); empty or closed: its own.
  std::string share_process_with;
};

// One call of a page, as the bridge hands it to the application.
struct IpcRequest {
  std::string command;
  bool raw = false;
  std::string json;                           // the payload's JSON text (raw == false)
  std::vector<std::uint8_t> body;             // the raw body (raw == true)
  std::map<std::string, std::string> headers; // lower-case names
  std::string window;                         // label of the calling window
  std::string page_uri;                       // the calling page
};

// The one answer of a call. Any thread; only the first answer counts.
class IpcReply {
 public:
  virtual ~IpcReply() = default;
  // `json_text` is the result's JSON text.
  virtual void resolve(std::string json_text) = 0;
  // `json_text` is the rejection value's JSON text.
  virtual void reject(std::string json_text) = 0;
  // A raw byte answer: the page receives an ArrayBuffer. Replies that
  // cannot carry bytes resolve with their Base64 text as a JSON string.
  virtual void resolve_bytes(std::vector<std::uint8_t> bytes);
};

// Returns false when the command is not the application's; the bridge then
// rejects the call with "Command {} not found".
using InvokeHandler = std::function<bool(IpcRequest, std::shared_ptr<IpcReply>)>;

struct SchemeRequest {
  std::string uri;
  std::string path;
  std::string method;
  std::string window;  // label of the requesting window ("" when unknown)
  std::map<std::string, std::string> headers;  // the request's headers, lower-case names
};

// The answer to one scheme request. Any thread; only the first answer counts.
class SchemeResponder {
 public:
  virtual ~SchemeResponder() = default;
  virtual void respond(int status, std::string mime, std::map<std::string, std::string> headers,
                       std::vector<std::uint8_t> body) = 0;
  // Sends a file's content; the default reads it whole, the webview's
  // responder streams it. A file that cannot be read answers 404.
  virtual void respond_file(int status, std::string mime, std::map<std::string, std::string> headers,
                            std::string path);
  virtual void fail(std::string message) = 0;
};
using SchemeHandler = std::function<void(const SchemeRequest&, std::shared_ptr<SchemeResponder>)>;

// The application menu (a menu bar in each window that asks for it).
enum class Predefined { None, Separator, Undo, Redo, Cut, Copy, Paste, SelectAll, CloseWindow, Quit, Minimize, Fullscreen };

struct MenuItem {
  std::string id;
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+Shift+Z"; empty for none
  Predefined predefined = Predefined::None;
  bool enabled = true;
};

struct Submenu {
  std::string text;
  std::vector<MenuItem> items;
};

struct Menu {
  std::vector<Submenu> submenus;
};

// The platform's standard menu: File, Edit, View and Window, with the
// predefined items that work by themselves.
Menu default_menu(const std::string& app_name);

struct TrayItem {
  std::string id;
  std::string text;
};

struct WebsiteDataOutcome {
  std::string window;
  std::optional<std::string> error;
};

class Application {
 public:
  // Fails when no display can be opened.
  static std::expected<std::unique_ptr<Application>, std::string> create(AppInfo info, int& argc, char**& argv);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const AppInfo& info() const;

  // Set-up, before run().
  void register_scheme(const std::string& scheme, SchemeHandler handler);
  void set_invoke_handler(InvokeHandler handler);
  void set_permissions(Permissions permissions);
  // Events only native code sends (emit_all, emit_to): a page's emit of one
  // is refused, so no page can pose as the application.
  void set_native_events(std::set<std::string> events);
  // Replaces the system's URL opener (a stand-in for tests); it gets every
  // URL within the opener's scope that a page opens or navigates to, and
  // answers whether it was opened.
  void set_url_opener(std::function<bool(const std::string& url)> opener);
  // Hears every navigation a window refused, with the window's label, the
  // address and the policy's names of its kind and road
  // (tovel/desktop/window_policy.h); a test seam, so a test can wait for a
  // refusal to happen rather than for time to pass.
  using RefusalObserver = std::function<void(const std::string& window, const std::string& uri,
                                             std::string_view kind, std::string_view road)>;
  void set_refusal_observer(RefusalObserver observer);
  // Every page's traffic goes through this proxy ("socks5://host:port"),
  // except to the hosts listed; call before the first window.
  void set_network_proxy(const std::string& proxy_url, const std::vector<std::string>& ignore_hosts);
  void set_menu(Menu menu, std::function<void(const std::string& id)> on_event);

  // Windows.
  std::expected<void, std::string> create_window(const WindowSpec& spec);
  bool has_window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  // The first window (in creation order) that has the focus, if any.
  std::optional<std::string> focused_window() const;
  // Restores from minimised, shows, gives focus; a missing window is ignored.
  void focus_window(const std::string& label);
  void hide_window(const std::string& label);
  bool window_visible(const std::string& label) const;
  // Shows without giving the focus.
  void show_window(const std::string& label);
  // Destroys the window without a close request; a missing window is ignored.
  void destroy_window(const std::string& label);
  std::optional<bool> window_minimized(const std::string& label) const;
  // The page's area (below an in-window menu bar), on the screen.
  std::optional<ScreenPoint> inner_position(const std::string& label) const;
  std::optional<ScreenSize> inner_size(const std::string& label) const;
  // The whole window with the window manager's frame. A window not yet shown
  // answers the place and size it will be shown at, without a frame.
  std::optional<ScreenPoint> outer_position(const std::string& label) const;
  std::optional<ScreenSize> outer_size(const std::string& label) const;
  std::optional<int> scale_factor(const std::string& label) const;
  // Moves or sizes the whole window; false when there is no such window.
  bool move_window(const std::string& label, ScreenPoint at);
  bool resize_window(const std::string& label, ScreenSize size);
  // False where the display server does not let a program place its
  // windows (Wayland): moving a window then does nothing.
  bool can_place_windows() const;
  // Lets every mouse event pass through the window to those below.
  bool set_ignore_mouse(const std::string& label);
  // `veto` runs on a request to close the window; returning true keeps it.
  void on_close_requested(const std::string& label, std::function<bool()> veto);

  // Events. Any thread. Delivered to the pages that listen for the event.
  void emit_all(const std::string& event, const std::string& payload_json);
  void emit_to(const std::string& label, const std::string& event, const std::string& payload_json);
  // A message on a page's progress channel. Any thread.
  void channel_send(std::uint32_t channel_id, const std::string& message_json);

  // The tray icon with its menu; `icon` is an icon name or a file path (may
  // be empty).
  std::expected<void, std::string> create_tray(const std::string& id, const std::string& icon,
                                               const std::vector<TrayItem>& items,
                                               std::function<void(const std::string& id)> on_event);

  // Clears the browsing data (storage, cookies, caches) of every webview;
  // `done` runs on the main thread with the outcome per open window.
  void clear_website_data(std::function<void(std::vector<WebsiteDataOutcome>)> done);

  // A desktop notification.
  std::expected<void, std::string> notify(const std::string& title, const std::string& body);

  // Runs a job on the main thread, in the order posted. Any thread.
  void post(std::function<void()> job);
  // Runs a job on the main thread once `delay` has passed. Any thread.
  void post_after(std::chrono::milliseconds delay, std::function<void()> job);
  bool on_main_thread() const;

  // Runs the event loop. `on_ready` runs once when the loop starts; when the
  // loop ends, `on_exit` runs, then the framework cleans up and, when a
  // restart is pending, starts the program anew. Returns the exit code.
  int run(std::function<void()> on_ready, std::function<void()> on_exit);
  // Ends the loop with `code`. Any thread.
  void exit(int code);
  // Starts the program anew. On the main thread this happens at once (no
  // exit event); from another thread the loop first ends. Any thread.
  void restart();

  struct Impl;

 private:
  explicit Application(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Single instance per user: the first process holds a lock and listens on a
// socket beside it; a later one hands over (the first runs `on_second` on
// its main thread) and should then end. The lock and socket live in
// $XDG_RUNTIME_DIR, else in a private folder under /tmp.
enum class InstanceRole { Primary, HandedOver };
std::expected<InstanceRole, std::string> claim_single_instance(const std::string& identifier,
                                                               std::function<void()> on_second);

}  // namespace tovel::desktop
