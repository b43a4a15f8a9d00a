/*
 * Plays an animation in an overlay window between a point in a source window and a chip window
 * that is opening or closing, and shows or destroys the chip window when it ends. play() places
 * the overlay, records the pending animation and sends its payload; release() ends it on the
 * page's report, on a timeout or when a newer one starts. Sequence numbers make late reports
 * harmless. Pending, closing and origin records have a mutex each, and no method here holds two at
 * once.
 */
#include "genie.h"

#include "tovel/stores/record_reader.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

namespace tovel::chips {

namespace {

// The fields of a record given as an object (other keys ignored) or as an
// array of exactly its values in field order.
std::expected<std::vector<const Json*>, std::string> record_fields(const Json& v, std::initializer_list<const char*> names,
                                                                   std::string_view record) {
  // The pointers lead into v, which must outlive the result. Objects are checked in the order of
  // names, so the first missing field is the one reported.
  std::vector<const Json*> out;
  if (v.is_array()) {
    if (v.size() != names.size()) {
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(record) +
                             " with " + std::to_string(names.size()) + " elements");
    }
    for (const auto& e : v) out.push_back(&e);
    return out;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct " + std::string(record)));
  for (const char* n : names) {
    auto it = v.find(n);
    if (it == v.end()) return std::unexpected(missing_field(n));
    out.push_back(&*it);
  }
  return out;
}

std::expected<double, std::string> number(const Json& v, std::string_view path) {
  if (!v.is_number()) return std::unexpected(field_label(path) + invalid_type(v, "f64"));
  return v.get<double>();
}

std::expected<GenieColors, std::string> colors_from_json(const Json& v) {
  // The order of names fixes the indexes used below: 0 is bg, 1 is bgRgb, and 2 to 4 are the three
  // plain strings.
  auto f = record_fields(v, {"bg", "bgRgb", "ink", "muted", "line"}, "GenieColors");
  if (!f) return std::unexpected(field_label("colors") + f.error());
  GenieColors c;
  auto bg = in_field("colors.bg", read_string(*(*f)[0]));
  if (!bg) return std::unexpected(bg.error());
  c.bg = *bg;
  const Json& rgb = *(*f)[1];
  if (!rgb.is_array()) return std::unexpected(field_label("colors.bgRgb") + invalid_type(rgb, "an array of length 3"));
  if (rgb.size() != 3) {
    return std::unexpected(field_label("colors.bgRgb") + "invalid length " + std::to_string(rgb.size()) +
                           ", expected an array of length 3");
  }
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = in_field("colors.bgRgb", read_u8(rgb[i]));
    if (!n) return std::unexpected(n.error());
    c.bg_rgb[i] = *n;
  }
  std::string* dest[] = {&c.ink, &c.muted, &c.line};
  const char* paths[] = {"colors.ink", "colors.muted", "colors.line"};
  for (int i = 0; i < 3; ++i) {
    auto s = in_field(paths[i], read_string(*(*f)[2 + i]));
    if (!s) return std::unexpected(s.error());
    *dest[i] = std::move(*s);
  }
  return c;
}

// JSON has no NaN or infinity, so such a coordinate is sent as null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

std::expected<GenieRequest, std::string> genie_request_from_json(const Json& v) {
  auto f = record_fields(v, {"x", "y", "viewWidth", "colors", "values"}, "GenieRequest");
  if (!f) return std::unexpected(f.error());
  GenieRequest r;
  double* dest[] = {&r.x, &r.y, &r.view_width};
  const char* paths[] = {"x", "y", "viewWidth"};
  for (int i = 0; i < 3; ++i) {
    auto n = number(*(*f)[i], paths[i]);
    if (!n) return std::unexpected(n.error());
    *dest[i] = *n;
  }
  auto c = colors_from_json(*(*f)[3]);
  if (!c) return std::unexpected(c.error());
  r.colors = std::move(*c);
  // Taken unchecked and passed on to the overlay as it came.
  r.values = *(*f)[4];
  return r;
}

Json genie_play_payload(std::uint64_t seq, bool closing, const std::string& title, double sx, double sy, double tx,
                        double ty, double tw, double th, const GenieColors& colors, const Json& values) {
  Json p = Json::object();
  p["id"] = seq;
  p["closing"] = closing;
  p["title"] = title;
  p["source"] = Json{{"x", finite_or_null(sx)}, {"y", finite_or_null(sy)}};
  p["target"] = Json{{"x", finite_or_null(tx)},
                     {"y", finite_or_null(ty)},
                     {"width", finite_or_null(tw)},
                     {"height", finite_or_null(th)}};
  p["colors"] = Json{{"bg", colors.bg}, {"ink", colors.ink}, {"muted", colors.muted}, {"line", colors.line}};
  p["values"] = values;
  return p;
}

void GenieOverlay::finished(std::uint64_t seq) {
  // Only the animation with this number is released; a report for one already replaced does
  // nothing.
  w_.post([this, seq] { release(true, seq); });
}

std::optional<Point> GenieOverlay::source_point(const std::string& source, double x, double y, double view_width) {
  auto shown = w_.visible(source);
  if (!shown || !*shown) return std::nullopt;
  // A failed query counts as not minimized, whereas a failed visibility query above gives no
  // point.
  if (auto min = w_.minimized(source); min && *min) return std::nullopt;
  auto pos = w_.inner_position(source);
  auto width = w_.inner_width(source);
  if (!pos || !width) return std::nullopt;
  // Scales page units to window pixels: an inner width of 1600 over a view width of 800 gives 2,
  // so x = 100 lands 200 right of the window's inner edge. The floor of 1 prevents a division by
  // zero.
  double k = static_cast<double>(*width) / std::max(view_width, 1.0);
  // Cut toward zero; a product beyond the integer range saturates.
  auto cut = [](double v) -> std::int64_t {
    // NaN and infinities count as 0. The bounds below sit just under 2^63, because casting a
    // double outside the integer range is undefined.
    if (!std::isfinite(v)) return 0;
    v = std::trunc(v);
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(v);
  };
  return Point{pos->x + cut(x * k), pos->y + cut(y * k)};
}

bool GenieOverlay::play(const std::string& target, Point start, const std::string& title, const GenieColors& colors,
                        const Json& values, bool closing) {
  // The checks up to release() leave a running animation untouched; a failed move or resize comes
  // after it has been ended, with nothing pending.
  if (!ready()) return false;
  if (!w_.exists(kGenieLabel)) return false;
  auto pos = w_.outer_position(target);
  auto size = w_.outer_size(target);
  if (!pos || !size) return false;
  // Whatever animation is still pending ends now, so it never leaves a
  // window hidden.
  release(false, 0);

  const std::int64_t x = pos->x, y = pos->y, w = size->x, h = size->y;
  // The overlay covers window and start point with 60 to spare on each side. A 400 by 300 window
  // at (200, 100) and a start at (50, 500) give left -10, top 40, width 670 and height 520.
  const std::int64_t left = std::min(x, start.x) - 60;
  const std::int64_t top = std::min(y, start.y) - 60;
  if (!w_.move(kGenieLabel, Point{left, top})) return false;
  const std::int64_t width = std::max(x + w, start.x) - std::min(x, start.x) + 120;
  const std::int64_t height = std::max(y + h, start.y) - std::min(y, start.y) + 120;
  if (!w_.resize(kGenieLabel, Point{width, height})) return false;
  double s = w_.scale_factor(kGenieLabel).value_or(1.0);
  // Written this way round so that NaN falls back to 1 as well. Coordinates are sent relative to
  // the overlay and divided by s: with s = 2 the start above becomes (30, 230).
  if (!(s > 0)) s = 1.0;

  const std::uint64_t seq = counter_.fetch_add(1) + 1;
  auto d = [](std::int64_t v) { return static_cast<double>(v); };
  Json payload = genie_play_payload(seq, closing, title, d(start.x - left) / s, d(start.y - top) / s, d(x - left) / s,
                                    d(y - top) / s, d(w) / s, d(h) / s, colors, values);
  {
    // Recorded before the payload goes out; otherwise a quick finished() would find nothing to
    // release.
    std::lock_guard l(pending_mu_);
    pending_ = PendingGenie{target, seq, closing};
    last_play_ = payload;
  }
  w_.show(kGenieLabel);
  // If the page cannot be reached, the animation is released at once, and play() still returns
  // true.
  if (!w_.emit_to(kGenieLabel, "genie-play", payload)) {
    release(true, seq);
  } else {
    // Should the page never report back, this ends the animation; after a normal finish the number
    // no longer matches and it does nothing.
    w_.post_after(timings_.watchdog, [this, seq] { release(true, seq); });
  }
  return true;
}

void GenieOverlay::release(bool check, std::uint64_t seq) {
  std::optional<PendingGenie> entry;
  {
    // Taking the entry out under the lock lets only one of report, timeout and newer play act on
    // it; the window calls follow with the lock released.
    std::lock_guard l(pending_mu_);
    if (check && (!pending_ || pending_->seq != seq)) return;
    entry = std::move(pending_);
    pending_.reset();
  }
  if (!entry) return;
  if (entry->closing) {
    {
      std::lock_guard l(closing_mu_);
      closing_.erase(entry->label);
    }
    {
      std::lock_guard l(origins_mu_);
      origins_.erase(entry->label);
    }
    if (w_.exists(entry->label)) w_.destroy(entry->label);
    clear();
    return;
  }
  if (w_.exists(entry->label)) w_.show_and_focus(entry->label);
  // The overlay stays a moment longer so the revealed window has drawn;
  // a newer animation keeps it.
  w_.post_after(timings_.clear_after, [this] {
    if (!pending()) clear();
  });
}

void GenieOverlay::clear() {
  if (!w_.exists(kGenieLabel)) return;
  (void)w_.emit_to(kGenieLabel, "genie-clear", Json(nullptr));
  w_.hide(kGenieLabel);
}

bool GenieOverlay::on_close_requested(const std::string& label) {
  {
    std::lock_guard l(closing_mu_);
    // A second request during the closing animation is not held back.
    if (closing_.contains(label)) return false;  // the close goes ahead
  }
  std::optional<Point> end;
  ChipWindowOrigin origin;
  {
    std::lock_guard l(origins_mu_);
    auto it = origins_.find(label);
    if (it == origins_.end()) return false;
    if (!w_.exists(it->second.source_label)) return false;
    end = source_point(it->second.source_label, it->second.x, it->second.y, it->second.view_width);
    if (!end) return false;
    origin = it->second;
  }
  {
    // Marked before play(), which may release within the same call and erase the mark; set
    // afterwards, it would stay behind.
    std::lock_guard l(closing_mu_);
    closing_.insert(label);
  }
  if (play(label, *end, origin.title, origin.colors, origin.values, /*closing=*/true)) {
    w_.hide(label);
    return true;
  }
  // Without an animation the close goes ahead, so the mark must not linger for a later window with
  // this label.
  std::lock_guard l(closing_mu_);
  closing_.erase(label);
  return false;
}

void GenieOverlay::record_origin(const std::string& label, ChipWindowOrigin origin) {
  std::lock_guard l(origins_mu_);
  origins_[label] = std::move(origin);
}

bool GenieOverlay::abandon_close(const std::string& label) {
  {
    std::lock_guard l(closing_mu_);
    // Checked first, so an opening animation for the label is never cancelled here.
    if (!closing_.contains(label)) return false;
  }
  {
    std::lock_guard l(pending_mu_);
    if (!pending_ || pending_->label != label) return false;
    // A late report or timeout now finds no match and cannot destroy the window. Its origin stays
    // recorded, so a later close can animate again.
    pending_.reset();
  }
  {
    std::lock_guard l(closing_mu_);
    closing_.erase(label);
  }
  clear();
  return true;
}

std::optional<PendingGenie> GenieOverlay::pending() const {
  std::lock_guard l(pending_mu_);
  return pending_;
}

bool GenieOverlay::closing(const std::string& label) const {
  std::lock_guard l(closing_mu_);
  return closing_.contains(label);
}

bool GenieOverlay::has_origin(const std::string& label) const {
  std::lock_guard l(origins_mu_);
  return origins_.contains(label);
}

std::optional<ChipWindowOrigin> GenieOverlay::origin(const std::string& label) const {
  std::lock_guard l(origins_mu_);
  auto it = origins_.find(label);
  if (it == origins_.end()) return std::nullopt;
  return it->second;
}

std::optional<Json> GenieOverlay::last_play() const {
  // Guarded by pending_mu_ because play() sets it together with pending_; unlike that, it survives
  // the release.
  std::lock_guard l(pending_mu_);
  return last_play_;
}

}  // namespace tovel::chips
