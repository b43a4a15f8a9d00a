#include "windows.h"

#include "plugins/plugins_app.h"
#include "tovel/caps/capability.h"

namespace tovel::chips {

namespace {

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

// The fields of a record given as an object (other keys ignored) or as an
// array of the values in field order.
std::expected<std::vector<const Json*>, std::string> record_fields(const Json& v, std::initializer_list<const char*> names,
                                                                   const char* what) {
  std::vector<const Json*> out;
  if (v.is_array()) {
    if (v.size() != names.size()) {
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + what + " with " +
                             std::to_string(names.size()) + " elements");
    }
    for (const auto& e : v) out.push_back(&e);
    return out;
  }
  if (!v.is_object()) return std::unexpected(std::string("invalid type, expected ") + what);
  for (const char* n : names) {
    auto it = v.find(n);
    if (it == v.end()) return std::unexpected(std::string("missing field `") + n + "`");
    out.push_back(&*it);
  }
  return out;
}

// The opening-animation request: x, y, viewWidth, colors, values.
std::expected<Json, std::string> read_genie(const Json& v) {
  auto f = record_fields(v, {"x", "y", "viewWidth", "colors", "values"}, "struct GenieRequest");
  if (!f) return std::unexpected(f.error());
  for (int i = 0; i < 3; ++i) {
    if (!(*f)[i]->is_number()) return std::unexpected(std::string("invalid type, expected f64"));
  }
  auto c = record_fields(*(*f)[3], {"bg", "bgRgb", "ink", "muted", "line"}, "struct GenieColors");
  if (!c) return std::unexpected(c.error());
  for (int i : {0, 2, 3, 4}) {
    if (!(*c)[i]->is_string()) return std::unexpected(std::string("invalid type, expected a string"));
  }
  const Json& rgb = *(*c)[1];
  bool rgb_ok = rgb.is_array() && rgb.size() == 3;
  for (std::size_t i = 0; rgb_ok && i < 3; ++i) {
    rgb_ok = rgb[i].is_number_integer() && rgb[i].get<std::int64_t>() >= 0 && rgb[i].get<std::int64_t>() <= 255;
  }
  if (!rgb_ok) return std::unexpected(std::string("invalid value, expected an array of 3 u8"));
  return v;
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
    if (c >= 0xC0) {  // skip the continuation bytes of one character
      while (i + 1 < label.size() && (static_cast<unsigned char>(label[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

std::string plugin_window_init_script(const Json& init) {
  return "window.__tovelPluginWin = " + init.dump(-1, ' ', false, Json::error_handler_t::replace) + ";";
}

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

void register_window_commands(CommandTable& t) {
  t.add("caps_window_open", CommandKind::Async, [](Call& call) -> Reply {
    auto id = call.arg<std::string>("pluginId");
    if (!id) return std::unexpected(id.error());
    auto req = call.arg<Json>("req");
    if (!req) return std::unexpected(req.error());
    if (auto gate = caps::check_capability(*plugin_registry(call.app()), *id, "window:open"); !gate) {
      return reject(gate.error());
    }
    if (auto r = dispatch(call.app(), caps_window_request(*id, *req)); !r) return reject(r.error());
    return Json(nullptr);
  });
  t.add("chip_window_open", CommandKind::Async, [](Call& call) -> Reply {
    auto id = call.arg<std::string>("chipId");
    if (!id) return std::unexpected(id.error());
    auto title = call.arg<std::string>("title");
    if (!title) return std::unexpected(title.error());
    auto route = call.opt<std::string>("route");
    if (!route) return std::unexpected(route.error());
    auto genie = call.opt_with<Json>("genie", &read_genie);
    if (!genie) return std::unexpected(genie.error());
    if (!call.invocation().webview_is_window) return reject_text("current webview is not a WebviewWindow");
    std::optional<std::string> use_route;
    if (*route && !(*route)->empty() && (*route)->size() <= 500) use_route = **route;
    PluginWindowRequest r;
    r.label = sanitize_window_label("pluginwin-" + *id + "-chip");
    r.title = *title;
    r.width = 1200;
    r.height = 800;
    r.min_width = 640;
    r.min_height = 480;
    Json params = Json::object();
    if (use_route) params["route"] = *use_route;
    r.init = Json{{"plugin", *id}, {"surface", "chip"}, {"params", params}};
    if (use_route) r.route_event = Json{{"chipId", *id}, {"route", *use_route}};
    // The opening animation belongs to the overlay window, which this
    // program does not have: a chip window opens at once, as it does while
    // the overlay has not reported ready.
    if (auto d = dispatch(call.app(), std::move(r)); !d) return reject(d.error());
    return Json(nullptr);
  });
}

}  // namespace tovel::chips
