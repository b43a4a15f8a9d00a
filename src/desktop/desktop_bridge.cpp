/*
 * Carries page calls into the command table and sends the program's events and channel messages
 * back to the pages. A call is first matched by command name, then its arguments are read and any
 * chip they name is checked against the calling window. What passes becomes an Invocation whose
 * responder wraps the framework's reply; what fails is rejected on that reply directly.
 */
#include "desktop_bridge.h"

#include "app_context.h"
#include "chips/window_owners.h"
#include "app_config.h"
#include "cloud/realtime.h"
#include "menu_tray.h"
#include "server_deploy/deploy_frame.h"
#include "tovel/core/engine_event.h"
#include "tovel/desktop/drops.h"

namespace tovel {

namespace {

// When to_compact gives no text, the fallback writes the value with invalid UTF-8 replaced, so an
// answer or event still goes out.
std::string json_text(const Json& v) {
  auto t = to_compact(v);
  if (t) return *t;
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Hands a command's one answer to the page's call.
class BridgeResponder : public Responder {
 public:
  explicit BridgeResponder(std::shared_ptr<desktop::IpcReply> reply) : reply_(std::move(reply)) {}

 protected:
  // Results arrive as finished JSON text and pass straight through; rejections arrive as values
  // and are serialised here.
  void on_resolve(std::string json_text) override { reply_->resolve(std::move(json_text)); }
  void on_reject(Json value) override { reply_->reject(tovel::json_text(value)); }
  void on_resolve_bytes(std::vector<std::uint8_t> bytes) override { reply_->resolve_bytes(std::move(bytes)); }

 private:
  std::shared_ptr<desktop::IpcReply> reply_;
};

// A chip window naming another chip's id.
ApiError not_this_chip(const std::string& window, const std::string& named) {
  ApiError e =
      command_error(ApiErrorCode::PermissionDenied, "window '" + window + "' may not act for chip '" + named + "'");
  // The same window naming the same chip would be refused again, so a retry is pointless.
  e.retryable = false;
  return e;
}

}  // namespace

void DesktopEventSink::emit(const std::string& event, const Json& payload) { app_.emit_all(event, json_text(payload)); }

void DesktopEventSink::emit_to(const std::string& webview, const std::string& event, const Json& payload) {
  app_.emit_to(webview, event, json_text(payload));
}

void DesktopEventSink::channel_send(std::uint32_t channel_id, const Json& message) {
  app_.channel_send(channel_id, json_text(message));
}

void DesktopShellHost::focus_main_window() {
  // Already on the main thread, the window is focused at once; otherwise the work is queued. The
  // job captures the application and not this host. The tovel:: prefix is needed because the plain
  // name would find this member function.
  if (app_.on_main_thread()) {
    tovel::focus_main_window(app_);
    return;
  }
  auto* a = &app_;
  app_.post([a] { tovel::focus_main_window(*a); });
}

std::set<std::string> app_native_events() {
  return {kEngineEventName,   deploy::kProgressEvent, kRealtimeEvent, app_config().appUpdateProgressEvent,
          "net-status",       "tovel-chip-route", "genie-play", "genie-clear",
          kEditCommandEvent, desktop::kDragDropEvent};
}

desktop::InvokeHandler make_invoke_handler(std::shared_ptr<CommandTable> table, App& app) {
  App* a = &app;
  return [table, a](desktop::IpcRequest req, std::shared_ptr<desktop::IpcReply> reply) -> bool {
    // Returning false leaves the reply untouched for the framework to answer. From here on, true
    // means the call was taken, even when it is rejected.
    if (!table->contains(req.command)) return false;
    Invocation inv;
    inv.command = req.command;
    inv.webview = req.window;
    inv.webview_is_window = true;
    inv.headers = std::move(req.headers);
    if (req.raw) {
      // A raw body names its chip in a header.
      if (auto it = inv.headers.find("x-tovel-plugin"); it != inv.headers.end() &&
                                                         !chips::window_may_name_chip(req.window, it->second)) {
        reply->reject(json_text(serialize_api_error(not_this_chip(req.window, it->second))));
        return true;
      }
      inv.payload = RawBody{std::move(req.body)};
    } else {
      // Strict reading: a key named twice is refused, not silently merged.
      auto parsed = parse_json_strict(req.json);
      if (!parsed) {
        reply->reject(json_text(Json("invalid args for command `" + req.command + "`: " + parsed.error())));
        return true;
      }
      // A chip window speaks only for its own chip.
      if (auto it = parsed->find("pluginId"); parsed->is_object() && it != parsed->end() && it->is_string()) {
        const auto& named = it->get_ref<const std::string&>();
        if (!chips::window_may_name_chip(req.window, named)) {
          reply->reject(json_text(serialize_api_error(not_this_chip(req.window, named))));
          return true;
        }
      }
      // This move must follow the check above, because the chip's name there is a reference into
      // the parsed value.
      inv.payload = std::move(*parsed);
    }
    // The reply is moved into the responder, so from here the call can be answered only through
    // the Invocation.
    inv.responder = std::make_shared<BridgeResponder>(std::move(reply));
    return handler_invoke(*table, *a, std::move(inv));
  };
}

}  // namespace tovel
