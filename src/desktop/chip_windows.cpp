// Chip windows and the overlay on the desktop framework: the window
// operations of the chip-window and overlay logic, one for one.
#include "app_context.h"
#include "chip_scheme.h"
#include "chips/genie.h"
#include "chips/windows.h"
#include "tovel/core/log.h"

namespace tovel {

namespace {

using chips::Point;

// Carries out the chip logic's window operations on the desktop application, finding each window
// by its label. Queries pass on an absent answer as nullopt, so callers can tell "no such window"
// from a real value. The application is borrowed and must outlive this object.
class DesktopToolkit final : public chips::ChipWindowToolkit {
 public:
  explicit DesktopToolkit(desktop::Application& d) : d_(d) {}

  bool exists(const std::string& label) override { return d_.has_window(label); }
  std::optional<bool> visible(const std::string& label) override {
    // Asking for existence first keeps a missing window (nullopt) apart from one that exists but
    // is hidden (false).
    if (!d_.has_window(label)) return std::nullopt;
    return d_.window_visible(label);
  }
  std::optional<bool> minimized(const std::string& label) override { return d_.window_minimized(label); }
  std::optional<Point> inner_position(const std::string& label) override {
    auto p = d_.inner_position(label);
    if (!p) return std::nullopt;
    return Point{p->x, p->y};
  }
  std::optional<std::int64_t> inner_width(const std::string& label) override {
    auto s = d_.inner_size(label);
    if (!s) return std::nullopt;
    return s->width;
  }
  std::optional<Point> outer_position(const std::string& label) override {
    auto p = d_.outer_position(label);
    if (!p) return std::nullopt;
    return Point{p->x, p->y};
  }
  std::optional<Point> outer_size(const std::string& label) override {
    auto s = d_.outer_size(label);
    if (!s) return std::nullopt;
    // A size travels in a Point with x as the width and y as the height; resize reads it the same
    // way.
    return Point{s->width, s->height};
  }
  std::optional<double> scale_factor(const std::string& label) override {
    auto s = d_.scale_factor(label);
    if (!s) return std::nullopt;
    return static_cast<double>(*s);
  }
  bool move(const std::string& label, Point at) override {
    // The range check comes first and short-circuits: x = 3000000000 does not fit an int, so the
    // call returns false and the window stays where it is, instead of jumping to a wrapped
    // coordinate.
    return fits(at) && d_.move_window(label, {static_cast<int>(at.x), static_cast<int>(at.y)});
  }
  bool resize(const std::string& label, Point size) override {
    return fits(size) && d_.resize_window(label, {static_cast<int>(size.x), static_cast<int>(size.y)});
  }
  void show(const std::string& label) override { d_.show_window(label); }
  void show_and_focus(const std::string& label) override { d_.focus_window(label); }
  void hide(const std::string& label) override { d_.hide_window(label); }
  void destroy(const std::string& label) override { d_.destroy_window(label); }
  // True means the window existed when the event was handed over, not that its page has handled
  // it.
  bool emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    if (!d_.has_window(label)) return false;
    // Invalid UTF-8 in the payload is replaced with U+FFFD; the default handler would throw here.
    d_.emit_to(label, event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    return true;
  }
  void post(std::function<void()> job) override { d_.post(std::move(job)); }
  void post_after(std::chrono::milliseconds delay, std::function<void()> job) override {
    d_.post_after(delay, std::move(job));
  }

  // Builds a chip window from the same index.html as the main window; the init script made from
  // r.init is what sets it apart. The result is that of create_window, so a refusal reaches the
  // caller as text.
  std::expected<void, std::string> create(const chips::PluginWindowRequest& r, bool hidden,
                                          std::optional<std::array<std::uint8_t, 3>> background) override {
    desktop::WindowSpec spec;
    spec.label = r.label;
    spec.title = r.title;
    spec.url = std::string(kAppScheme) + "://localhost/index.html";
    spec.width = static_cast<int>(r.width);
    spec.height = static_cast<int>(r.height);
    spec.min_width = static_cast<int>(r.min_width);
    spec.min_height = static_cast<int>(r.min_height);
    spec.centered = true;
    // A hidden window is still created and loads its page; it needs a later show or show_and_focus
    // to appear.
    spec.visible = !hidden;
    // With no colour given, the spec keeps its default background. A given colour is made fully
    // opaque by the alpha of 255.
    if (background) spec.background = desktop::Rgba{(*background)[0], (*background)[1], (*background)[2], 255};
    spec.init_script = chips::plugin_window_init_script(r.init);
    return d_.create_window(spec);
  }
  void bring_forward(const std::string& label) override { d_.focus_window(label); }
  void on_close_requested(const std::string& label, std::function<bool()> veto) override {
    d_.on_close_requested(label, std::move(veto));
  }

 private:
  // Screen coordinates beyond the toolkit's integers fail the step.
  static bool fits(Point p) {
    // Both ends are inclusive, so 2147483647 passes and 2147483648 fails. The comparison is made
    // on the Point's own wider values, before any cast to int.
    return p.x >= INT32_MIN && p.x <= INT32_MAX && p.y >= INT32_MIN && p.y <= INT32_MAX;
  }
  desktop::Application& d_;
};

// Takes requests to open chip windows and leaves the building to a job on the application's queue.
// Toolkit and overlay are shared with the jobs it posts.
class DesktopChipWindows final : public chips::ChipWindowHost {
 public:
  DesktopChipWindows(desktop::Application& d, std::shared_ptr<DesktopToolkit> tk,
                     std::shared_ptr<chips::GenieOverlay> overlay)
      : d_(d), tk_(std::move(tk)), overlay_(std::move(overlay)) {}
  std::expected<void, std::string> open(chips::PluginWindowRequest r) override {
    // The job may run after this call has returned, so it owns the request and holds shared
    // pointers to the toolkit and overlay. It is mutable so that the request can be moved on into
    // build_plugin_window.
    d_.post([tk = tk_, overlay = overlay_, r = std::move(r)]() mutable {
      chips::build_plugin_window(*tk, overlay.get(), std::move(r));
    });
    // Success means only that the job was queued; a window that later fails to open is not
    // reported through this result.
    return {};
  }

 private:
  desktop::Application& d_;
  std::shared_ptr<DesktopToolkit> tk_;
  std::shared_ptr<chips::GenieOverlay> overlay_;
};

}  // namespace

// Wires one toolkit and one overlay into the app. Both registrations must use the same overlay, so
// that the chip windows opened through the host and the code that looks up GenieOverlay work on
// the same animation state.
void register_chip_windows(desktop::Application& desktop, App& app, chips::GenieTimings timings) {
  auto tk = std::make_shared<DesktopToolkit>(desktop);
  // The overlay holds the toolkit by reference, so its deleter keeps the
  // toolkit alive as long as the overlay is.
  auto overlay = std::shared_ptr<chips::GenieOverlay>(new chips::GenieOverlay(*tk, timings), [tk](chips::GenieOverlay* o) {
    delete o;
  });
  app.manage<chips::GenieOverlay>(overlay);
  app.manage<chips::ChipWindowHost>(std::make_shared<DesktopChipWindows>(desktop, tk, overlay));
}

void create_genie_overlay(desktop::Application& desktop) {
  // A second call finds the window by its label and changes nothing.
  if (desktop.has_window(chips::kGenieLabel)) return;
  if (!desktop.can_place_windows()) {
    // The overlay must stand over the opening control; where it cannot be
    // placed, chip windows open without the animation.
    log_warn("genie", "overlay not created, chips open plainly: this display does not let windows be placed");
    return;
  }
  desktop::WindowSpec spec;
  spec.label = chips::kGenieLabel;
  spec.title = "Tovel";
  spec.url = std::string(kAppScheme) + "://localhost/genie.html";
  // Starts as a hidden window of 1 by 1, so creating it shows nothing on the screen.
  spec.width = 1;
  spec.height = 1;
  spec.visible = false;
  spec.resizable = false;
  spec.decorated = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.focusable = false;
  spec.skip_taskbar = true;
  spec.with_menu = false;
  // The overlay's page is tiny: it shares the main window's web process
  // rather than keeping a second one alive all day.
  spec.share_process_with = "main";
  // A failure is logged and not returned, because chips can open without the overlay. Mouse input
  // is switched off only after this succeeds, since that call looks the window up by its label.
  if (auto w = desktop.create_window(spec); !w) {
    log_warn("genie", "overlay not created, chips open plainly: " + w.error());
    return;
  }
  (void)desktop.set_ignore_mouse(chips::kGenieLabel);
}

}  // namespace tovel
