#pragma once
// The overlay animation of chip windows: a chip window grows out of the
// control that opened it and shrinks back into it when it closes. A page in
// the transparent, click-through overlay window "tovel-genie" draws it; this
// side places the overlay, tells the page what to draw ("genie-play"), keeps
// the chip window hidden meanwhile, and reveals (or, for a close, destroys)
// it when the page reports the end or a watchdog runs out.
//
// Threads: play, release, clear, source_point and on_close_requested run on
// the main thread, where every window operation happens; finished() and the
// timers reach them by posting there. The three locks of the state are never
// held together, nor while a window operation runs.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "tovel/core/json.h"

namespace tovel::chips {

inline constexpr const char* kGenieLabel = "tovel-genie";

struct GenieColors {
  std::string bg;
  std::array<std::uint8_t, 3> bg_rgb{};
  std::string ink, muted, line;
};

// The `genie` argument of chip_window_open: where in the source window's page
// the animation starts, that page's width, the interface colours and the
// page's tuning values.
struct GenieRequest {
  double x = 0, y = 0, view_width = 0;
  GenieColors colors;
  Json values;
};

// Reads a GenieRequest given as an object (other keys ignored) or as an array
// of its five values; the same for its colours. The error names the field.
std::expected<GenieRequest, std::string> genie_request_from_json(const Json& v);

struct Point {
  std::int64_t x = 0, y = 0;
};

// What the overlay needs of the windows, in physical pixels. Main thread,
// except post() and post_after(), which may be called from any thread.
class GenieWindows {
 public:
  virtual ~GenieWindows() = default;
  virtual bool exists(const std::string& label) = 0;
  virtual std::optional<bool> visible(const std::string& label) = 0;
  virtual std::optional<bool> minimized(const std::string& label) = 0;
  virtual std::optional<Point> inner_position(const std::string& label) = 0;
  virtual std::optional<std::int64_t> inner_width(const std::string& label) = 0;
  virtual std::optional<Point> outer_position(const std::string& label) = 0;
  virtual std::optional<Point> outer_size(const std::string& label) = 0;  // width, height
  virtual std::optional<double> scale_factor(const std::string& label) = 0;
  virtual bool move(const std::string& label, Point at) = 0;
  virtual bool resize(const std::string& label, Point size) = 0;
  virtual void show(const std::string& label) = 0;  // without focus
  virtual void show_and_focus(const std::string& label) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void destroy(const std::string& label) = 0;
  virtual bool emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;
  virtual void post(std::function<void()> job) = 0;
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> job) = 0;
};

// How to animate the close of a chip window that opened with the animation.
struct ChipWindowOrigin {
  std::string source_label;
  std::string title;
  GenieColors colors;
  Json values;
  double x = 0, y = 0, view_width = 0;
};

struct PendingGenie {
  std::string label;
  std::uint64_t seq = 0;
  bool closing = false;
};

struct GenieTimings {
  std::chrono::milliseconds watchdog{2500};
  std::chrono::milliseconds clear_after{80};
};

class GenieOverlay {
 public:
  explicit GenieOverlay(GenieWindows& windows, GenieTimings timings = {}) : w_(windows), timings_(timings) {}

  // genie_ready: the page listens for both events. Never cleared.
  void set_ready() { ready_.store(true, std::memory_order_release); }
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // genie_finished: any thread; the release runs on the main thread.
  void finished(std::uint64_t seq);

  // The point in the source window's page as a screen point; none when the
  // window is hidden, minimised or its geometry cannot be read.
  std::optional<Point> source_point(const std::string& source, double x, double y, double view_width);
  // True when the animation was handed to the overlay.
  bool play(const std::string& target, Point start, const std::string& title, const GenieColors& colors,
            const Json& values, bool closing);
  void release(bool check, std::uint64_t seq);
  void clear();

  // The close handler of an animated chip window: true holds the close (the
  // closing animation runs and destroys the window at its end).
  bool on_close_requested(const std::string& label);

  void record_origin(const std::string& label, ChipWindowOrigin origin);
  // A chip opened again while its closing animation runs: the close is
  // abandoned. True when it was.
  bool abandon_close(const std::string& label);

  // For tests and diagnostics.
  std::optional<PendingGenie> pending() const;
  std::uint64_t counter() const { return counter_.load(); }
  bool closing(const std::string& label) const;
  bool has_origin(const std::string& label) const;
  // What the window's animation started from, as the shell sent it.
  std::optional<ChipWindowOrigin> origin(const std::string& label) const;
  // The last "genie-play" payload handed to the overlay page.
  std::optional<Json> last_play() const;

 private:
  GenieWindows& w_;
  GenieTimings timings_;
  mutable std::mutex origins_mu_;
  std::map<std::string, ChipWindowOrigin> origins_;
  mutable std::mutex closing_mu_;
  std::set<std::string> closing_;
  mutable std::mutex pending_mu_;
  std::optional<PendingGenie> pending_;
  std::optional<Json> last_play_;
  std::atomic<std::uint64_t> counter_{0};
  std::atomic<bool> ready_{false};
};

// The "genie-play" payload, keys in their order; a number that is not
// finite is written as null.
Json genie_play_payload(std::uint64_t seq, bool closing, const std::string& title, double sx, double sy, double tx,
                        double ty, double tw, double th, const GenieColors& colors, const Json& values);

}  // namespace tovel::chips
