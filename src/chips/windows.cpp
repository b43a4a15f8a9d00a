/*
 * Turns window commands into a PluginWindowRequest, and such a request into a window on the main
 * thread. A command handler reads its arguments, fills in the request and passes it to the
 * ChipWindowHost registered with the app; without a host the command fails. The reply tells only
 * whether the request was handed over, so a window that then cannot be created shows up in the
 * log. The label built from the chip id decides whether build_plugin_window raises an existing
 * window or creates one.
 */
#include "windows.h"

#include "window_owners.h"

#include "plugins/plugins_app.h"
#include "tovel/core/log.h"
#include "tovel/caps/capability.h"

namespace tovel::chips {

namespace {

// Null for a non-object, a missing key or a value of another type, so callers treat a wrong type
// like an absent field: {"title": 5} gets the default title. The pointer leads into `req` and must
// not outlive it.
const Json* field(const Json& req, const char* key, bool (Json::*is)() const noexcept) {
  if (!req.is_object()) return nullptr;
  auto it = req.find(key);
  if (it == req.end() || !((*it).*is)()) return nullptr;
  return &*it;
}

std::string text_or(const Json& req, const char* key, const char* fallback) {
  const Json* v = field(req, key, &Json::is_string);
  return v ? v->get<std::string>() : fallback;
}

double number_or(const Json& req, const char* key, double fallback) {
  const Json* v = field(req, key, &Json::is_number);
  return v ? v->get<double>() : fallback;
}

std::expected<void, ApiError> dispatch(App& app, PluginWindowRequest request) {
  auto host = app.get<ChipWindowHost>();
  if (!host) return std::unexpected(ApiError{ApiErrorCode::Internal, "failed to dispatch window open: no windows", false});
  if (auto r = host->open(std::move(request)); !r) {
    return std::unexpected(ApiError{ApiErrorCode::Internal, "failed to dispatch window open: " + r.error(), false});
  }
  return {};
}

}  // namespace

std::string sanitize_window_label(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(label[i]);
    if (std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('_');
    // "é" is the two bytes C3 A9 and yields one "_". A stray continuation byte is below C0, so it
    // skips nothing and gets a "_" of its own.
    if (c >= 0xC0) {  // skip the continuation bytes of one character
      while (i + 1 < label.size() && (static_cast<unsigned char>(label[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

// The replace handler keeps dump from throwing on text that is not valid UTF-8.
std::string plugin_window_init_script(const Json& init) {
  return "window.__tovelPluginWin = " + init.dump(-1, ' ', false, Json::error_handler_t::replace) + ";";
}

// Chip "notes" with key "a b" gets the label "pluginwin-notes-a_b"; asking again with that key
// reaches the same window. `params` is passed on whatever its type, and is an empty object when
// absent.
PluginWindowRequest caps_window_request(const std::string& plugin_id, const Json& req) {
  PluginWindowRequest r;
  r.label = sanitize_window_label("pluginwin-" + plugin_id + "-" + text_or(req, "key", "main"));
  r.title = text_or(req, "title", "Tovel");
  r.width = number_or(req, "width", 560);
  r.height = number_or(req, "height", 640);
  r.min_width = 360;
  r.min_height = 420;
  Json params = Json::object();
  if (req.is_object() && req.contains("params")) params = req["params"];
  r.init = Json{{"plugin", plugin_id}, {"surface", text_or(req, "surface", "main")}, {"params", params}};
  return r;
}

void build_plugin_window(ChipWindowToolkit& tk, GenieOverlay* overlay, PluginWindowRequest r) {
  // The label is the window's identity: an open one comes forward as it is.
  if (tk.exists(r.label)) {
    // The open window was given its init data when it was created, so a new route can reach it
    // only as an event.
    if (r.route_event) (void)tk.emit_to(r.label, "tovel-chip-route", *r.route_event);
    if (overlay) (void)overlay->abandon_close(r.label);
    tk.bring_forward(r.label);
    return;
  }
  std::optional<std::array<std::uint8_t, 3>> background;
  if (r.source) background = r.source->genie.colors.bg_rgb;
  // A window with a source starts hidden so that it is not seen before the animation. From here on
  // each path must either start the animation or show the window.
  if (auto c = tk.create(r, /*hidden=*/r.source.has_value(), background); !c) {
    log_error("plugins", "window open failed: " + c.error());
    return;
  }
  // Recorded only once the window exists, and with the id as given: for chip "a.b" the label holds
  // "a_b", so its form alone would not match the id.
  if (r.init.is_object() && r.init.contains("plugin") && r.init["plugin"].is_string()) {
    record_window_owner(r.label, r.init["plugin"].get<std::string>());
  }
  if (!r.source) return;
  const GenieRequest& g = r.source->genie;
  std::optional<Point> start;
  if (overlay) start = overlay->source_point(r.source->window, g.x, g.y, g.view_width);
  // Without an overlay `start` stays empty, so the first test also guards the call through the
  // pointer.
  if (!start || !overlay->play(r.label, *start, r.title, g.colors, g.values, /*closing=*/false)) {
    // Never left hidden because of the overlay.
    tk.show_and_focus(r.label);
    return;
  }
  // Kept only after the opening animation has started, so a window shown plainly has no origin and
  // no close handler from here.
  overlay->record_origin(r.label, ChipWindowOrigin{r.source->window, r.title, g.colors, g.values, g.x, g.y, g.view_width});
  std::string label = r.label;
  // The handler runs long after this function returns, so it holds its own copy of the label. It
  // holds the overlay as a bare pointer, which must stay valid as long as the handler can be
  // called.
  tk.on_close_requested(label, [overlay, label] { return overlay->on_close_requested(label); });
}

void register_window_commands(CommandTable& t) {
  t.add("caps_window_open", CommandKind::Async, [](Call& call) -> Reply {
    auto id = call.arg<std::string>("pluginId");
    if (!id) return std::unexpected(id.error());
    auto req = call.arg<Json>("req");
    if (!req) return std::unexpected(req.error());
    // Checked before the request is built, so a chip without the capability never reaches the
    // host.
    if (auto gate = caps::check_capability(*plugin_registry(call.app()), *id, "window:open"); !gate) {
      return reject(gate.error());
    }
    if (auto r = dispatch(call.app(), caps_window_request(*id, *req)); !r) return reject(r.error());
    return Json(nullptr);
  });
  // Without a registered overlay both genie commands do nothing and still succeed.
  t.add("genie_ready", CommandKind::Sync, [](Call& call) -> Reply {
    if (auto overlay = call.app().get<GenieOverlay>()) overlay->set_ready();
    return Json(nullptr);
  });
  t.add("genie_finished", CommandKind::Sync, [](Call& call) -> Reply {
    auto id = call.arg<std::uint64_t>("id");
    if (!id) return std::unexpected(id.error());
    if (auto overlay = call.app().get<GenieOverlay>()) overlay->finished(*id);
    return Json(nullptr);
  });
  t.add("chip_window_open", CommandKind::Async, [](Call& call) -> Reply {
    auto id = call.arg<std::string>("chipId");
    if (!id) return std::unexpected(id.error());
    auto title = call.arg<std::string>("title");
    if (!title) return std::unexpected(title.error());
    auto route = call.opt<std::string>("route");
    if (!route) return std::unexpected(route.error());
    auto genie = call.opt_with<GenieRequest>("genie", &genie_request_from_json);
    if (!genie) return std::unexpected(genie.error());
    // The calling window becomes the source that the animation starts from, so the caller has to
    // be a window itself.
    if (!call.invocation().webview_is_window) return reject_text("current webview is not a WebviewWindow");
    std::optional<std::string> use_route;
    // An empty route or one over 500 bytes is dropped without an error; the chip still opens, just
    // without a route.
    if (*route && !(*route)->empty() && (*route)->size() <= 500) use_route = **route;
    PluginWindowRequest r;
    // The fixed "-chip" ending gives repeated opens of a chip the same label, hence one window.
    r.label = sanitize_window_label("pluginwin-" + *id + "-chip");
    r.title = *title;
    r.width = 1200;
    r.height = 800;
    r.min_width = 640;
    r.min_height = 480;
    Json params = Json::object();
    if (use_route) params["route"] = *use_route;
    r.init = Json{{"plugin", *id}, {"surface", "chip"}, {"params", params}};
    // The route travels twice: in `params` for a window yet to be created, and as this event for
    // one already open.
    if (use_route) r.route_event = Json{{"chipId", *id}, {"route", *use_route}};
    if (*genie) r.source = PluginWindowRequest::Source{call.invocation().webview, std::move(**genie)};
    if (auto d = dispatch(call.app(), std::move(r)); !d) return reject(d.error());
    return Json(nullptr);
  });
}

}  // namespace tovel::chips
