// GTK 3 + WebKitGTK 4.1 implementation of the desktop framework.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge_script.h"
#include "tovel/desktop/application.h"
#include "tovel/desktop/downloads.h"
#include "tovel/desktop/drops.h"
#include "tovel/desktop/window_policy.h"

namespace tovel::desktop {

namespace {

using nlohmann::json;

// Channel ids carry the webview's index in their upper bits, so that a
// progress message finds its page without a registry.
constexpr unsigned kChannelBits = 20;
constexpr std::uint32_t kMaxWebviews = (1u << (32 - kChannelBits)) - 1;

std::string js_string(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) continue;
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// "CmdOrCtrl+Shift+Z" -> "<Primary><Shift>z".
std::string gtk_accelerator(const std::string& spec) {
  std::string out;
  std::size_t start = 0;
  while (start <= spec.size()) {
    auto plus = spec.find('+', start);
    std::string part = spec.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    bool last = plus == std::string::npos;
    if (!last) {
      if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control" || part == "Cmd") {
        out += "<Primary>";
      } else if (part == "Shift") {
        out += "<Shift>";
      } else if (part == "Alt" || part == "Option") {
        out += "<Alt>";
      } else if (part == "Super" || part == "Meta") {
        out += "<Super>";
      }
      start = plus + 1;
    } else {
      if (part.size() == 1) {
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(part[0])));
      } else {
        out += part;
      }
      break;
    }
  }
  return out;
}

}  // namespace

struct WindowRec {
  std::string label;
  std::uint32_t index = 0;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::function<bool()> close_veto;
  std::set<std::string> events;  // events the page listens for
  std::string init_script;       // the window's own, with the bridge's
  std::string token;             // proves a message comes from this page load's bridge
  std::string committed_uri;     // the document the window shows
  // The scheme of the window's own pages (that of the address it was made
  // with): the only documents its main frame may show.
  std::string home_scheme;
  // An address of that scheme the program itself is loading into the
  // window; the one such navigation no page started.
  std::string app_load;
  // Addresses a person's click led to, newest last: a download of anything
  // but local content needs one.
  std::deque<std::string> clicked;
  // Until then (monotonic microseconds) the window follows no navigation:
  // a dropped link is never opened.
  gint64 drop_refuse_until = 0;
  // The drag over the view: its file paths once known, and a drop that
  // waits for them.
  GdkDragContext* drag = nullptr;
  std::vector<std::string> drag_paths;
  bool drag_known = false;
  bool drop_waiting = false;
  double drop_x = 0, drop_y = 0;
  bool alive = true;
  Application::Impl* app = nullptr;
};

struct Application::Impl {
  AppInfo info;
  Application* self = nullptr;
  std::thread::id main_id;
  WebKitWebContext* context = nullptr;
  std::set<std::string> local_schemes;
  std::set<std::string> native_events;  // pages may not send these
  std::function<bool(const std::string&)> url_opener;  // replaces the system's, when set
  Application::RefusalObserver refusal_observer;      // a test's, when set
  std::map<std::string, SchemeHandler> schemes;
  InvokeHandler invoke;
  Permissions permissions;
  std::optional<Menu> menu;
  std::function<void(const std::string&)> on_menu_event;
  std::vector<std::unique_ptr<WindowRec>> windows;  // creation order; dead ones stay, marked
  std::uint32_t next_index = 1;
  AppIndicator* tray = nullptr;
  std::function<void(const std::string&)> on_tray_event;
  bool notify_ready = false;
  std::vector<std::string> argv;
  std::string exe_path;  // where the program was started from (for a restart)

  std::mutex jobs_mu;
  std::deque<std::function<void()>> jobs;
  bool drain_scheduled = false;

  std::atomic<int> exit_code{0};
  std::atomic<bool> restart_pending{false};
  bool loop_running = false;

  WindowRec* find(const std::string& label) const {
    for (const auto& w : windows) {
      if (w->alive && w->label == label) return w.get();
    }
    return nullptr;
  }
  WindowRec* find_index(std::uint32_t index) const {
    for (const auto& w : windows) {
      if (w->alive && w->index == index) return w.get();
    }
    return nullptr;
  }

  void post(std::function<void()> job) {
    bool schedule = false;
    {
      std::lock_guard lock(jobs_mu);
      jobs.push_back(std::move(job));
      if (!drain_scheduled) {
        drain_scheduled = true;
        schedule = true;
      }
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->jobs_mu);
      batch.swap(self->jobs);
      self->drain_scheduled = false;
    }
    for (auto& job : batch) {
      try {
        job();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[tovel-desktop] main-thread job failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "[tovel-desktop] main-thread job failed\n");
      }
    }
    return G_SOURCE_REMOVE;
  }

  void eval(WindowRec* w, const std::string& script) {
    if (w == nullptr || !w->alive || w->view == nullptr) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // Local content: a document of one of the application's own schemes, or
  // a blob that such a document made ("blob:tovel://localhost/…").
  bool is_local(const std::string& uri) const {
    std::string s = take_string(g_uri_parse_scheme(uri.c_str()));
    if (s == "blob") return is_local(uri.substr(5));
    return !s.empty() && local_schemes.contains(s);
  }

  // Hands a URL to the system's opener (or the stand-in set for it) when
  // the opener's scope allows it; false otherwise.
  bool open_outside(const std::string& uri) {
    if (!opener_scope_allows(permissions, uri)) return false;
    if (url_opener) return url_opener(uri);
    GError* err = nullptr;
    bool ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err);
    if (err) {
      std::fprintf(stderr, "[tovel-desktop] could not open %s: %s\n", uri.c_str(), err->message);
      g_error_free(err);
    }
    return ok;
  }

  // A page load gets a new token and the bridge's scripts carrying it; the
  // scripts run only in documents of the application's own schemes.
  void install_scripts(WindowRec* w) {
    w->token = random_token();
    std::vector<std::string> schemes(local_schemes.begin(), local_schemes.end());
    std::vector<std::string> allow;
    for (const auto& s : schemes) allow.push_back(s + "://*/*");
    std::vector<const char*> allow_list;
    for (const auto& a : allow) allow_list.push_back(a.c_str());
    allow_list.push_back(nullptr);
    webkit_user_content_manager_remove_all_scripts(w->ucm);
    std::string guard = frame_guard_script(schemes);
    WebKitUserScript* g = webkit_user_script_new(guard.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
    webkit_user_content_manager_add_script(w->ucm, g);
    webkit_user_script_unref(g);
    std::string messenger = bridge_messenger_script(w->token, schemes);
    WebKitUserScript* m = webkit_user_script_new_for_world(messenger.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
                                                           allow_list.data(), nullptr);
    webkit_user_content_manager_add_script(w->ucm, m);
    webkit_user_script_unref(m);
    std::string page = bridge_script(w->index << kChannelBits, schemes);
    for (const std::string* text : {&page, &w->init_script}) {
      if (text->empty()) continue;
      WebKitUserScript* us = webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
      webkit_user_content_manager_add_script(w->ucm, us);
      webkit_user_script_unref(us);
    }
  }

  void deliver_event(WindowRec* w, const std::string& event, const std::string& payload) {
    if (w == nullptr || !w->events.contains(event)) return;
    eval(w, "window.__TOVEL__&&window.__TOVEL__._event(" + js_string(event) + "," + payload + ")");
  }

  void emit_all(const std::string& event, const std::string& payload) {
    for (const auto& w : windows) {
      if (w->alive) deliver_event(w.get(), event, payload);
    }
  }

  void quit_loop() {
    if (loop_running) {
      loop_running = false;
      gtk_main_quit();
    }
  }

  void cleanup() {
    if (tray != nullptr) {
      g_object_unref(tray);
      tray = nullptr;
    }
    if (notify_ready) {
      notify_uninit();
      notify_ready = false;
    }
  }

  [[noreturn]] void exec_self() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The program's path as it started: an update may have put a new program
    // there, which /proc/self/exe (the file now running) would miss.
    if (!exe_path.empty()) ::execv(exe_path.c_str(), args.data());
    ::execv("/proc/self/exe", args.data());
    std::fprintf(stderr, "[tovel-desktop] restart failed: %s\n", std::strerror(errno));
    ::_exit(1);
  }

  void handle_message(WindowRec* w, JSCValue* value);
  void run_builtin(WindowRec* w, const std::string& op, const std::string& payload, std::shared_ptr<IpcReply> reply);
  GtkWidget* build_menubar(WindowRec* w, GtkAccelGroup* accel);
};

void IpcReply::resolve_bytes(std::vector<std::uint8_t> bytes) {
  gchar* b64 = g_base64_encode(bytes.data(), bytes.size());
  std::string text = std::string("\"") + b64 + "\"";
  g_free(b64);
  resolve(std::move(text));
}

namespace {

// Answers one call of a page by evaluating script in its webview.
class PageReply : public IpcReply {
 public:
  PageReply(Application::Impl* app, std::uint32_t window_index, double id)
      : app_(app), window_index_(window_index), id_(id) {}
  void resolve(std::string json_text) override { finish(true, std::move(json_text)); }
  void reject(std::string json_text) override { finish(false, std::move(json_text)); }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    if (done_.exchange(true)) return;
    gchar* b64 = g_base64_encode(bytes.data(), bytes.size());
    std::string script = std::string("window.__TOVEL__&&window.__TOVEL__._answerBytes(") + id_text() + ",\"" + b64 +
                         "\")";
    g_free(b64);
    post(std::move(script));
  }

 private:
  std::string id_text() const {
    char id[32];
    std::snprintf(id, sizeof id, "%.0f", id_);
    return id;
  }
  void finish(bool ok, std::string json_text) {
    if (done_.exchange(true)) return;
    std::string script = std::string("window.__TOVEL__&&window.__TOVEL__._answer(") + id_text() + "," +
                         (ok ? "true" : "false") + "," + (json_text.empty() ? "null" : json_text) + ")";
    post(std::move(script));
  }
  void post(std::string script) {
    auto* app = app_;
    auto index = window_index_;
    app->post([app, index, script = std::move(script)] { app->eval(app->find_index(index), script); });
  }

  Application::Impl* app_;
  std::uint32_t window_index_;
  double id_;
  std::atomic<bool> done_{false};
};

// Finishes a scheme request with a stream (consumes the request's reference).
void finish(WebKitURISchemeRequest* req, int status, const std::string& mime,
            const std::map<std::string, std::string>& headers, GInputStream* stream, gint64 size) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!mime.empty()) {
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    // The type is also sent as a header: fetch() readers (streaming
    // WebAssembly compilation among them) see only the headers.
    soup_message_headers_replace(h, "Content-Type", mime.c_str());
  }
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(req);
}

class GioSchemeResponder : public SchemeResponder {
 public:
  GioSchemeResponder(Application::Impl* app, WebKitURISchemeRequest* request)
      : app_(app), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~GioSchemeResponder() override {
    if (!done_.exchange(true)) {
      // Dropped without an answer: fail the request rather than leave the
      // page waiting.
      auto* req = request_;
      app_->post([req] {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no response");
        webkit_uri_scheme_request_finish_error(req, err);
        g_error_free(err);
        g_object_unref(req);
      });
      return;
    }
  }
  void respond(int status, std::string mime, std::map<std::string, std::string> headers,
               std::vector<std::uint8_t> body) override {
    if (done_.exchange(true)) return;
    auto* req = request_;
    app_->post([req, status, mime = std::move(mime), headers = std::move(headers), body = std::move(body)]() mutable {
      auto* vec = new std::vector<std::uint8_t>(std::move(body));
      GBytes* bytes = g_bytes_new_with_free_func(
          vec->data(), vec->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, vec);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      finish(req, status, mime, headers, stream, static_cast<gint64>(g_bytes_get_size(bytes)));
      g_object_unref(stream);
      g_bytes_unref(bytes);
    });
  }
  // WebKit reads the file's stream as the page consumes it, so a large file
  // never sits in memory whole. A file that cannot be opened answers 404.
  void respond_file(int status, std::string mime, std::map<std::string, std::string> headers,
                    std::string path) override {
    if (done_.exchange(true)) return;
    auto* req = request_;
    app_->post([req, status, mime = std::move(mime), headers = std::move(headers), path = std::move(path)] {
      GFile* file = g_file_new_for_path(path.c_str());
      GFileInputStream* in = g_file_read(file, nullptr, nullptr);
      GFileInfo* info = in ? g_file_input_stream_query_info(in, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)
                           : nullptr;
      if (info != nullptr) {
        finish(req, status, mime, headers, G_INPUT_STREAM(in), static_cast<gint64>(g_file_info_get_size(info)));
        g_object_unref(info);
      } else {
        GInputStream* empty = g_memory_input_stream_new();
        finish(req, 404, "", {}, empty, 0);
        g_object_unref(empty);
      }
      if (in != nullptr) g_object_unref(in);
      g_object_unref(file);
    });
  }
  void fail(std::string message) override {
    if (done_.exchange(true)) return;
    auto* req = request_;
    app_->post([req, message = std::move(message)] {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      g_object_unref(req);
    });
  }

 private:
  Application::Impl* app_;
  WebKitURISchemeRequest* request_;
  std::atomic<bool> done_{false};
};

struct SchemeData {
  Application::Impl* app;
  std::string scheme;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* sd = static_cast<SchemeData*>(data);
  SchemeRequest r;
  r.uri = webkit_uri_scheme_request_get_uri(request) ? webkit_uri_scheme_request_get_uri(request) : "";
  r.path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method ? method : "GET";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h,
        +[](const char* name, const char* value, gpointer out) {
          std::string key = name;
          for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          static_cast<std::map<std::string, std::string>*>(out)->emplace(std::move(key), value);
        },
        &r.headers);
  }
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    for (const auto& w : sd->app->windows) {
      if (w->alive && w->view == view) r.window = w->label;
    }
  }
  auto it = sd->app->schemes.find(sd->scheme);
  auto responder = std::make_shared<GioSchemeResponder>(sd->app, request);
  if (it == sd->app->schemes.end() || !it->second) {
    responder->fail("no handler for scheme " + sd->scheme);
    return;
  }
  try {
    it->second(r, responder);
  } catch (const std::exception& e) {
    responder->fail(e.what());
  }
}

// The 4.1 interface hands the message over wrapped in a JavaScript result.
// The handler is registered in the bridge's script world only, so every
// message comes from the messenger of the window's top frame.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (!w->alive || result == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value != nullptr) w->app->handle_message(w, value);
}

// The colour GTK paints behind the page while it loads.
void set_window_background(GtkWidget* window, const GdkRGBA& c) {
  GtkCssProvider* css = gtk_css_provider_new();
  char rule[128];
  std::snprintf(rule, sizeof rule, "window { background-color: rgba(%d,%d,%d,%.3f); }", static_cast<int>(c.red * 255),
                static_cast<int>(c.green * 255), static_cast<int>(c.blue * 255), c.alpha);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (w->close_veto) {
    try {
      return w->close_veto() ? TRUE : FALSE;
    } catch (...) {
      return FALSE;
    }
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->alive = false;
  w->view = nullptr;
  w->window = nullptr;
  if (w->drag != nullptr) g_object_unref(w->drag);
  w->drag = nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (ev == WEBKIT_LOAD_COMMITTED) {
    // A new document starts without listeners.
    w->events.clear();
    const char* uri = webkit_web_view_get_uri(view);
    w->committed_uri = uri ? uri : "";
  }
}

std::string uri_scheme(const std::string& uri) { return take_string(g_uri_parse_scheme(uri.c_str())); }

// The address without its fragment.
std::string document_part(const std::string& uri) { return uri.substr(0, uri.find('#')); }

// The address as logged: its query may hold a session, so only its path.
std::string logged_part(const std::string& uri) { return uri.substr(0, uri.find_first_of("?#")); }

std::string request_uri(WebKitURIRequest* req) {
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  return uri ? uri : "";
}

Origin origin_of(const WindowRec* w, const std::string& uri) { return classify_address(uri, w->home_scheme); }

// A refusal is logged when it concerns the interface's own documents or a
// document's answer (frames' about: and other navigations are routine).
void refused(const WindowRec* w, Origin origin, Road road, const std::string& uri) {
  if (origin == Origin::Interface || road == Road::FrameAnswer || road == Road::MainFrameAnswer) {
    std::fprintf(stderr, "[tovel-desktop] window %s refused %s (%s, %s)\n", w->label.c_str(),
                 logged_part(uri).c_str(), std::string(origin_name(origin)).c_str(),
                 std::string(road_name(road)).c_str());
  }
  if (w->app->refusal_observer) w->app->refusal_observer(w->label, uri, origin_name(origin), road_name(road));
}

// The road a navigation takes, as far as WebKit tells it: it says the
// address, whether it is a redirect and whether it is a reload, but not
// which frame it is for nor which page started it. So the program's own
// load, a reload of the shown address and a move within the shown document
// are told by the address alone; the answer's decision (below) then tells
// the main frame from the others.
Road navigation_road(WindowRec* w, WebKitNavigationAction* action, const std::string& uri) {
  if (g_get_monotonic_time() < w->drop_refuse_until) return Road::AfterDrop;
  if (webkit_navigation_action_is_redirect(action)) return Road::Redirect;
  if (!w->app_load.empty() && uri == w->app_load) {
    w->app_load.clear();
    return Road::ProgramLoad;
  }
  const char* current = w->view ? webkit_web_view_get_uri(w->view) : nullptr;
  if (current != nullptr && document_part(uri) == document_part(current)) {
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD) return Road::Reload;
    if (uri.find('#') != std::string::npos) return Road::SameDocument;
  }
  return Road::Navigation;
}

// Acts on the policy's verdict for a decision; true when it was refused.
bool apply_verdict(WindowRec* w, WebKitPolicyDecision* decision, Origin origin, Road road, const std::string& uri) {
  Verdict v = decide(origin, road);
  if (v == Verdict::Follow) return false;
  if (v == Verdict::Opener) {
    w->app->open_outside(uri);
  } else {
    refused(w, origin, road, uri);
  }
  webkit_policy_decision_ignore(decision);
  return true;
}

gboolean decide_navigation(WindowRec* w, WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  std::string uri = request_uri(webkit_navigation_action_get_request(action));
  if (webkit_navigation_action_is_user_gesture(action)) {
    w->clicked.push_back(uri);
    if (w->clicked.size() > 16) w->clicked.pop_front();
  }
  Road road = navigation_road(w, action, uri);
  return apply_verdict(w, WEBKIT_POLICY_DECISION(decision), origin_of(w, uri), road, uri) ? TRUE : FALSE;
}

// The main frame's document: only a page of the window's own scheme (or a
// document such a page made) is shown; a web answer's address goes to the
// opener; anything else (a vault file, a streamed file, a web page's
// document) is refused and the interface stays as it was. A local page
// about to be shown gets the bridge's scripts with a new token.
gboolean decide_response(WindowRec* w, WebKitResponsePolicyDecision* r) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(r)) return FALSE;
  WebKitURIRequest* req = webkit_response_policy_decision_get_request(r);
  std::string uri = request_uri(req);
  std::string scheme = uri_scheme(uri);
  const bool own_page = scheme == w->home_scheme || (scheme == "blob" && w->app->is_local(uri));
  if (!own_page) {
    if (scheme == "http" || scheme == "https") w->app->open_outside(uri);
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(r));
    return TRUE;
  }
  // A download leaves the page as it is, with its token.
  if (webkit_response_policy_decision_is_mime_type_supported(r)) w->app->install_scripts(w);
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return decide_navigation(w, WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decide_response(w, WEBKIT_RESPONSE_POLICY_DECISION(decision));
  return FALSE;
}

// A refused or failed load leaves the interface as it was, without an
// error page; only a window that never showed a page may show WebKit's.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (!w->committed_uri.empty()) return TRUE;
  return w->app->is_local(uri ? uri : "") ? FALSE : TRUE;
}

// A page that opens a new browsing context (window.open, a link with a
// target) gets no second webview: an address the opener scope allows goes
// to the person's own browser, anything else is dropped.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (uri != nullptr) w->app->open_outside(uri);
  return nullptr;
}

// Files dropped on a window go to its page as one event with their paths,
// and the webview does not open them. Other drags (text, in-page moves)
// stay the webview's own.
// A new drag forgets the last one; the context is held so that its address
// cannot come back as a different drag.
void begin_drag(WindowRec* w, GdkDragContext* ctx) {
  if (w->drag == ctx) return;
  if (w->drag != nullptr) g_object_unref(w->drag);
  w->drag = GDK_DRAG_CONTEXT(g_object_ref(ctx));
  w->drag_paths.clear();
  w->drag_known = false;
  w->drop_waiting = false;
}

void remember_drag(WindowRec* w, GdkDragContext* ctx, GtkSelectionData* data) {
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(data)) {
    for (gchar** u = list; *u != nullptr; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  begin_drag(w, ctx);
  w->drag_paths = dropped_paths(uris);
  w->drag_known = true;
}

void deliver_drop(WindowRec* w) {
  w->app->deliver_event(w, kDragDropEvent, drop_payload(w->drag_paths, w->drop_x, w->drop_y));
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint, gpointer data) {
  begin_drag(static_cast<WindowRec*>(data), ctx);
  return FALSE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                           gpointer user) {
  auto* w = static_cast<WindowRec*>(user);
  remember_drag(w, ctx, data);
  if (!w->drop_waiting) return;
  w->drop_waiting = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  if (!w->drag_paths.empty()) deliver_drop(w);
  gtk_drag_finish(ctx, !w->drag_paths.empty(), FALSE, time);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->drop_x = x;
  w->drop_y = y;
  // The page hears every drop, but a dropped link (or text the webview
  // would take as an address) is never followed.
  w->drop_refuse_until = g_get_monotonic_time() + G_USEC_PER_SEC;
  if (w->drag == ctx && w->drag_known) {
    if (w->drag_paths.empty()) return FALSE;
    deliver_drop(w);
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    return TRUE;
  }
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  bool offers_files = false;
  for (GList* t = gdk_drag_context_list_targets(ctx); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) offers_files = true;
  }
  if (!offers_files) return FALSE;
  begin_drag(w, ctx);
  w->drop_waiting = true;
  gtk_drag_get_data(widget, ctx, uri_list, time);
  return TRUE;
}

// Downloads of the pages land in the downloads folder under a free name and
// never replace a file.
std::filesystem::path downloads_dir() {
  if (const char* env = std::getenv("XDG_DOWNLOAD_DIR"); env && *env) return env;
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && *d) return d;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  std::filesystem::path dir = downloads_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path target = free_download_path(dir, suggested ? suggested : "");
  webkit_download_set_allow_overwrite(download, FALSE);
  if (gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr)) {
    webkit_download_set_destination(download, uri);
    g_free(uri);
  }
  return TRUE;
}

// A download of local content is the program's own (a page saving what it
// made); any other needs a person's click that led to its address, so a
// frame of another origin cannot drop files into the downloads folder.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* app = static_cast<Application::Impl*>(data);
  WebKitURIRequest* req = webkit_download_get_request(download);
  std::string uri = request_uri(req);
  bool allowed = app->is_local(uri);
  if (!allowed) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    for (const auto& w : app->windows) {
      if (!w->alive || w->view != view) continue;
      auto hit = std::find(w->clicked.begin(), w->clicked.end(), uri);
      if (hit != w->clicked.end()) {
        w->clicked.erase(hit);
        allowed = true;
      }
    }
  }
  if (!allowed) {
    std::fprintf(stderr, "[tovel-desktop] refused a download no click started: %s\n",
                 logged_part(uri).c_str());
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

std::optional<std::string> prop_string(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::optional<std::string> out;
  if (v != nullptr && jsc_value_is_string(v)) out = take_string(jsc_value_to_string(v));
  if (v != nullptr) g_object_unref(v);
  return out;
}

}  // namespace

void Application::Impl::handle_message(WindowRec* w, JSCValue* value) {
  if (!jsc_value_is_object(value)) return;
  // The token of the window's current page load: a message of an earlier
  // load (or of anything that is not the messenger) is ignored.
  auto token_v = prop_string(value, "token");
  if (!token_v || w->token.empty() || *token_v != w->token) return;
  auto call_text = prop_string(value, "call");
  if (!call_text) return;
  json call = json::parse(*call_text, nullptr, false);
  if (call.is_discarded() || !call.is_object()) return;
  auto idv = call.find("id");
  double id = (idv != call.end() && idv->is_number()) ? idv->get<double>() : -1;
  if (id < 0) return;
  auto reply = std::make_shared<PageReply>(this, w->index, id);
  auto text = [&call](const char* key) -> std::optional<std::string> {
    auto it = call.find(key);
    if (it == call.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  IpcRequest req;
  req.command = text("cmd").value_or("");
  req.window = w->label;
  req.page_uri = w->committed_uri;
  if (auto raw = text("raw")) {
    req.raw = true;
    gsize len = 0;
    guchar* bytes = g_base64_decode(raw->c_str(), &len);
    req.body.assign(bytes, bytes + len);
    g_free(bytes);
  } else {
    req.json = text("json").value_or("{}");
  }
  if (auto hv = call.find("headers"); hv != call.end() && hv->is_object()) {
    for (const auto& [name, v] : hv->items()) {
      if (!v.is_string()) continue;
      std::string key = name;
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req.headers[key] = v.get<std::string>();
    }
  }

  // Pages that are not the application's own content call nothing.
  if (!is_local(req.page_uri)) {
    reply->reject(js_string(not_allowed_by_acl(req.command)));
    return;
  }
  if (req.command.starts_with("plugin:")) {
    std::string op = req.command.substr(7);
    if (!permission_allows(permissions, op, w->label, true)) {
      reply->reject(js_string(not_allowed_by_acl(req.command)));
      return;
    }
    run_builtin(w, op, req.raw ? std::string("{}") : req.json, reply);
    return;
  }
  std::string name = req.command;
  bool handled = false;
  if (invoke) {
    try {
      handled = invoke(std::move(req), reply);
    } catch (const std::exception& e) {
      reply->reject(js_string(std::string("internal error: ") + e.what()));
      return;
    }
  }
  if (!handled) reply->reject(js_string("Command " + name + " not found"));
}

void Application::Impl::run_builtin(WindowRec* w, const std::string& op, const std::string& payload,
                                    std::shared_ptr<IpcReply> reply) {
  json args = json::parse(payload, nullptr, false);
  if (args.is_discarded() || !args.is_object()) args = json::object();
  auto str = [&args](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto missing = [&](const char* key) {
    reply->reject(js_string("command plugin:" + op + " missing required key " + key));
  };
  if (op == "event|listen" || op == "event|unlisten") {
    auto ev = str("event");
    if (!ev) return missing("event");
    if (op == "event|listen") {
      w->events.insert(*ev);
    } else {
      w->events.erase(*ev);
    }
    reply->resolve("null");
  } else if (op == "event|emit") {
    auto ev = str("event");
    if (!ev) return missing("event");
    if (native_events.contains(*ev)) return reply->reject(js_string("event " + *ev + " is sent by the application only"));
    emit_all(*ev, args.contains("payload") ? args["payload"].dump() : "null");
    reply->resolve("null");
  } else if (op == "event|emit_to") {
    auto ev = str("event");
    auto target = str("target");
    if (!ev) return missing("event");
    if (!target) return missing("target");
    if (native_events.contains(*ev)) return reply->reject(js_string("event " + *ev + " is sent by the application only"));
    deliver_event(find(*target), *ev, args.contains("payload") ? args["payload"].dump() : "null");
    reply->resolve("null");
  } else if (op == "app|name") {
    reply->resolve(js_string(info.name));
  } else if (op == "app|version") {
    reply->resolve(js_string(info.version));
  } else if (op == "app|identifier") {
    reply->resolve(js_string(info.identifier));
  } else if (op == "window|close") {
    // Without a label a window closes itself. Naming another window is for
    // the main window only (it closes the chip windows on a company
    // switch); a chip window cannot close the main window or its peers.
    WindowRec* target = w;
    if (auto label = str("label"); label && *label != w->label) {
      if (w->label != "main") {
        reply->reject(js_string("only the main window closes other windows"));
        return;
      }
      target = find(*label);
    }
    if (target != nullptr) gtk_window_close(GTK_WINDOW(target->window));
    reply->resolve("null");
  } else if (op == "window|list") {
    json labels = json::array();
    for (const auto& rec : windows) {
      if (rec->alive) labels.push_back(rec->label);
    }
    reply->resolve(labels.dump());
  } else if (op == "window|is_visible") {
    reply->resolve(gtk_widget_get_visible(w->window) ? "true" : "false");
  } else if (op == "window|is_focused") {
    reply->resolve(gtk_window_is_active(GTK_WINDOW(w->window)) ? "true" : "false");
  } else if (op == "window|title") {
    const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
    reply->resolve(js_string(t ? t : ""));
  } else if (op == "window|inner_size") {
    int scale = gtk_widget_get_scale_factor(w->window);
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(w->view)) * scale;
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(w->view)) * scale;
    reply->resolve(json{{"width", width}, {"height", height}}.dump());
  } else if (op == "window|scale_factor") {
    reply->resolve(std::to_string(gtk_widget_get_scale_factor(w->window)));
  } else if (op == "webview|set_zoom") {
    // The page's display scale: WebKit's zoom level of this window's view.
    auto it = args.find("value");
    if (it == args.end() || !it->is_number()) return missing("value");
    double value = it->get<double>();
    if (!std::isfinite(value) || value < 0.1 || value > 10) {
      reply->reject(js_string("command plugin:webview|set_zoom: value out of range"));
      return;
    }
    webkit_web_view_set_zoom_level(w->view, value);
    reply->resolve("null");
  } else if (op == "process|restart") {
    reply->resolve("null");
    self->restart();
  } else if (op == "opener|open_url") {
    auto url = str("url");
    if (!url) return missing("url");
    if (!opener_scope_allows(permissions, *url)) {
      reply->reject(js_string(not_allowed_to_open(*url)));
      return;
    }
    if (!open_outside(*url)) {
      reply->reject(js_string("the system could not open " + *url));
      return;
    }
    reply->resolve("null");
  } else if (op == "notification|is_permission_granted") {
    reply->resolve("true");
  } else if (op == "notification|notify") {
    auto r = self->notify(str("title").value_or(""), str("body").value_or(""));
    if (!r) {
      reply->reject(js_string(r.error()));
      return;
    }
    reply->resolve("null");
  } else {
    // Allowed by the table but not provided by this framework.
    reply->reject(js_string("Command plugin:" + op + " not found"));
  }
}

GtkWidget* Application::Impl::build_menubar(WindowRec* w, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu->submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
    GtkWidget* m = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(m), accel);
    for (const auto& item : sub.items) {
      if (item.predefined == Predefined::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(m), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(mi, item.enabled);
      if (!item.accelerator.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(gtk_accelerator(item.accelerator).c_str(), &key, &mods);
        if (key != 0) gtk_widget_add_accelerator(mi, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      }
      struct Hit {
        Impl* app;
        WindowRec* w;
        MenuItem item;
      };
      auto* hit = new Hit{this, w, item};
      g_signal_connect_data(
          mi, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* h = static_cast<Hit*>(data);
            WindowRec* w = h->w;
            const char* edit = nullptr;
            switch (h->item.predefined) {
              case Predefined::None:
                if (h->app->on_menu_event) h->app->on_menu_event(h->item.id);
                return;
              case Predefined::Undo: edit = WEBKIT_EDITING_COMMAND_UNDO; break;
              case Predefined::Redo: edit = WEBKIT_EDITING_COMMAND_REDO; break;
              case Predefined::Cut: edit = WEBKIT_EDITING_COMMAND_CUT; break;
              case Predefined::Copy: edit = WEBKIT_EDITING_COMMAND_COPY; break;
              case Predefined::Paste: edit = WEBKIT_EDITING_COMMAND_PASTE; break;
              case Predefined::SelectAll: edit = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
              case Predefined::CloseWindow:
                if (w->alive) gtk_window_close(GTK_WINDOW(w->window));
                return;
              case Predefined::Quit: h->app->self->exit(0); return;
              case Predefined::Minimize:
                if (w->alive) gtk_window_iconify(GTK_WINDOW(w->window));
                return;
              case Predefined::Fullscreen:
                if (w->alive) {
                  GdkWindow* gw = gtk_widget_get_window(w->window);
                  if (gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)) {
                    gtk_window_unfullscreen(GTK_WINDOW(w->window));
                  } else {
                    gtk_window_fullscreen(GTK_WINDOW(w->window));
                  }
                }
                return;
              case Predefined::Separator: return;
            }
            if (edit != nullptr && w->alive && w->view != nullptr) webkit_web_view_execute_editing_command(w->view, edit);
          }),
          hit, +[](gpointer data, GClosure*) { delete static_cast<Hit*>(data); }, GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(m), mi);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), m);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

Menu default_menu(const std::string& app_name) {
  Menu m;
  m.submenus.push_back({"File",
                        {{"close-window", "Close Window", "CmdOrCtrl+W", Predefined::CloseWindow},
                         {"", "", "", Predefined::Separator},
                         {"quit", "Quit " + app_name, "CmdOrCtrl+Q", Predefined::Quit}}});
  m.submenus.push_back({"Edit",
                        {{"undo", "Undo", "", Predefined::Undo},
                         {"redo", "Redo", "", Predefined::Redo},
                         {"", "", "", Predefined::Separator},
                         {"cut", "Cut", "", Predefined::Cut},
                         {"copy", "Copy", "", Predefined::Copy},
                         {"paste", "Paste", "", Predefined::Paste},
                         {"", "", "", Predefined::Separator},
                         {"select-all", "Select All", "", Predefined::SelectAll}}});
  m.submenus.push_back({"View", {{"fullscreen", "Toggle Full Screen", "F11", Predefined::Fullscreen}}});
  m.submenus.push_back({"Window", {{"minimize", "Minimize", "", Predefined::Minimize}}});
  return m;
}

std::expected<std::unique_ptr<Application>, std::string> Application::create(AppInfo info, int& argc, char**& argv) {
  auto impl = std::make_unique<Impl>();
  for (int i = 0; i < argc; ++i) impl->argv.emplace_back(argv[i]);
  {
    std::error_code ec;
    impl->exe_path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  if (!gtk_init_check(&argc, &argv)) {
    return std::unexpected("cannot open a display (DISPLAY is " +
                           std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "not set") + ")");
  }
  impl->info = std::move(info);
  impl->main_id = std::this_thread::get_id();
  // Website data and caches live in the application's own folders (named by
  // its identifier), where a wipe of local data finds them.
  std::string data_base = std::string(g_get_user_data_dir()) + "/" + impl->info.identifier + "/webkit";
  std::string cache_base = std::string(g_get_user_cache_dir()) + "/" + impl->info.identifier + "/webkit";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_base.c_str(), "base-cache-directory", cache_base.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  g_signal_connect(impl->context, "download-started", G_CALLBACK(on_download_started), impl.get());
  g_set_prgname(impl->info.name.c_str());
  g_set_application_name(impl->info.name.c_str());
  auto app = std::unique_ptr<Application>(new Application(std::move(impl)));
  app->impl_->self = app.get();
  return app;
}

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Application::~Application() { impl_->cleanup(); }

const AppInfo& Application::info() const { return impl_->info; }

void Application::register_scheme(const std::string& scheme, SchemeHandler handler) {
  bool fresh = !impl_->schemes.contains(scheme);
  impl_->schemes[scheme] = std::move(handler);
  impl_->local_schemes.insert(scheme);
  if (!fresh) return;
  webkit_web_context_register_uri_scheme(
      impl_->context, scheme.c_str(), on_scheme_request, new SchemeData{impl_.get(), scheme},
      +[](gpointer p) { delete static_cast<SchemeData*>(p); });
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl_->context);
  // Module scripts and fetches between the application's own pages need the
  // scheme to count as secure and to allow CORS.
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
}

void Application::clear_website_data(std::function<void(std::vector<WebsiteDataOutcome>)> done) {
  std::vector<std::string> labels;
  for (const auto& w : impl_->windows) {
    if (w->alive) labels.push_back(w->label);
  }
  struct Pending {
    std::vector<std::string> labels;
    std::function<void(std::vector<WebsiteDataOutcome>)> done;
  };
  auto* pending = new Pending{std::move(labels), std::move(done)};
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(impl_->context);
  webkit_website_data_manager_clear(
      manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* err = nullptr;
        gboolean ok = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &err);
        std::optional<std::string> error;
        if (!ok) error = err && err->message ? err->message : "the webview refused";
        if (err) g_error_free(err);
        std::vector<WebsiteDataOutcome> out;
        for (auto& l : p->labels) out.push_back({l, error});
        p->done(std::move(out));
      },
      pending);
}

void Application::set_invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }
void Application::set_native_events(std::set<std::string> events) { impl_->native_events = std::move(events); }
void Application::set_url_opener(std::function<bool(const std::string& url)> opener) {
  impl_->url_opener = std::move(opener);
}
void Application::set_refusal_observer(RefusalObserver observer) { impl_->refusal_observer = std::move(observer); }
void Application::set_permissions(Permissions permissions) { impl_->permissions = std::move(permissions); }

void Application::set_network_proxy(const std::string& proxy_url, const std::vector<std::string>& ignore_hosts) {
  std::vector<const char*> ignore;
  for (const auto& h : ignore_hosts) ignore.push_back(h.c_str());
  ignore.push_back(nullptr);
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy_url.c_str(), ignore.data());
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(impl_->context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}
void Application::set_menu(Menu menu, std::function<void(const std::string&)> on_event) {
  impl_->menu = std::move(menu);
  impl_->on_menu_event = std::move(on_event);
}

std::expected<void, std::string> Application::create_window(const WindowSpec& spec) {
  if (spec.label.empty()) return std::unexpected("a window needs a label");
  if (impl_->find(spec.label) != nullptr) return std::unexpected("a window labelled " + spec.label + " already exists");
  if (impl_->next_index > kMaxWebviews) return std::unexpected("too many webviews");
  auto rec = std::make_unique<WindowRec>();
  WindowRec* w = rec.get();
  w->label = spec.label;
  w->index = impl_->next_index++;
  w->app = impl_.get();

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
  gtk_window_set_resizable(GTK_WINDOW(w->window), spec.resizable);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry g{};
    g.min_width = spec.min_width;
    g.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_role(GTK_WINDOW(w->window), spec.label.c_str());
  // Centred by GTK when the window is first placed; until then its position
  // already reads as the centred one.
  if (spec.centered) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(w->window), spec.decorated);
  gtk_window_set_keep_above(GTK_WINDOW(w->window), spec.always_on_top);
  if (!spec.focusable) {
    gtk_window_set_accept_focus(GTK_WINDOW(w->window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
  }
  if (spec.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w->window), TRUE);
  }
  if (spec.transparent) {
    // An RGBA visual where the screen has one; without a compositor the
    // area shows what the X server leaves there, which is all X offers.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window))) {
      gtk_widget_set_visual(w->window, rgba);
    }
    gtk_widget_set_app_paintable(w->window, TRUE);
  }

  w->ucm = webkit_user_content_manager_new();
  w->init_script = spec.init_script;
  impl_->install_scripts(w);
  g_signal_connect(w->ucm, "script-message-received::tovel", G_CALLBACK(on_script_message), w);
  // Only the bridge's own world sees the handler: the main world of the
  // page and of every frame in it has no way to post.
  webkit_user_content_manager_register_script_message_handler_in_world(w->ucm, "tovel", kBridgeWorld);

  WebKitWebView* related = nullptr;
  if (!spec.share_process_with.empty()) {
    if (WindowRec* other = impl_->find(spec.share_process_with)) related = other->view;
  }
  if (related) {
    // A related view runs in the other view's web process; it keeps its own
    // content manager, so its bridge and scripts stay its own.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                           w->ucm, nullptr));
  } else {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                           "user-content-manager", w->ucm, nullptr));
  }
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  } else if (spec.background) {
    GdkRGBA c{spec.background->r / 255.0, spec.background->g / 255.0, spec.background->b / 255.0,
              spec.background->a / 255.0};
    webkit_web_view_set_background_color(w->view, &c);
    set_window_background(w->window, c);
  }
  // No page of the window runs a service worker: the interface has none,
  // and a web page in a frame keeps none in the program's website data.
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    if (std::strcmp(webkit_feature_get_identifier(f), "ServiceWorkers") == 0) {
      webkit_settings_set_feature_enabled(settings, f, FALSE);
    }
  }
  webkit_feature_list_unref(features);
#ifndef NDEBUG
  // Developer tools in debug builds only.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w->view), TRUE);
#endif

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (impl_->menu && spec.with_menu) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w->window), accel);
    gtk_box_pack_start(GTK_BOX(box), impl_->build_menubar(w, accel), FALSE, FALSE, 0);
    g_object_unref(accel);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), box);

  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create_view), w);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);

  impl_->windows.push_back(std::move(rec));
  w->home_scheme = uri_scheme(spec.url);
  w->app_load = spec.url;
  webkit_web_view_load_uri(w->view, spec.url.c_str());
  gtk_widget_show_all(box);
  if (spec.visible) gtk_widget_show(w->window);
  return {};
}

bool Application::has_window(const std::string& label) const { return impl_->find(label) != nullptr; }

std::vector<std::string> Application::window_labels() const {
  std::vector<std::string> out;
  for (const auto& w : impl_->windows) {
    if (w->alive) out.push_back(w->label);
  }
  return out;
}

std::optional<std::string> Application::focused_window() const {
  for (const auto& w : impl_->windows) {
    if (w->alive && gtk_window_is_active(GTK_WINDOW(w->window))) return w->label;
  }
  return std::nullopt;
}

void Application::focus_window(const std::string& label) {
  WindowRec* w = impl_->find(label);
  if (w == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  gtk_widget_show(w->window);
  gtk_window_present(GTK_WINDOW(w->window));
}

void Application::hide_window(const std::string& label) {
  if (WindowRec* w = impl_->find(label)) gtk_widget_hide(w->window);
}

bool Application::window_visible(const std::string& label) const {
  WindowRec* w = impl_->find(label);
  return w != nullptr && gtk_widget_get_visible(w->window);
}

void Application::show_window(const std::string& label) {
  if (WindowRec* w = impl_->find(label)) gtk_widget_show(w->window);
}

void Application::destroy_window(const std::string& label) {
  if (WindowRec* w = impl_->find(label)) gtk_widget_destroy(w->window);  // on_destroy marks it dead
}

std::optional<bool> Application::window_minimized(const std::string& label) const {
  WindowRec* w = impl_->find(label);
  if (w == nullptr) return std::nullopt;
  GdkWindow* gw = gtk_widget_get_window(w->window);
  if (gw == nullptr) return false;  // never shown, so never minimised
  return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::optional<int> Application::scale_factor(const std::string& label) const {
  WindowRec* w = impl_->find(label);
  if (w == nullptr) return std::nullopt;
  return gtk_widget_get_scale_factor(w->window);
}

std::optional<ScreenPoint> Application::inner_position(const std::string& label) const {
  WindowRec* w = impl_->find(label);
  if (w == nullptr || !gtk_widget_get_realized(w->window)) return std::nullopt;
  GdkWindow* gw = gtk_widget_get_window(w->window);
  int ox = 0, oy = 0, vx = 0, vy = 0;
  gdk_window_get_origin(gw, &ox, &oy);
  if (!gtk_widget_translate_coordinates(GTK_WIDGET(w->view), w->window, 0, 0, &vx, &vy)) return std::nullopt;
  int s = gtk_widget_get_scale_factor(w->window);
  return ScreenPoint{(ox + vx) * s, (oy + vy) * s};
}

std::optional<ScreenSize> Application::inner_size(const std::string& label) const {
  WindowRec* w = impl_->find(label);
  if (w == nullptr || !gtk_widget_get_realized(GTK_WIDGET(w->view))) return std::nullopt;
  int s = gtk_widget_get_scale_factor(w->window);
  return ScreenSize{gtk_widget_get_allocated_width(GTK_WIDGET(w->view)) * s,
                    gtk_widget_get_allocated_height(GTK_WIDGET(w->view)) * s};
}

std::optional<ScreenPoint> Application::outer_position(const std::string& label) const {
  WindowRec* w = impl_->find(label);
  if (w == nullptr) return std::nullopt;
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  int s = gtk_widget_get_scale_factor(w->window);
  return ScreenPoint{x * s, y * s};
}

std::optional<ScreenSize> Application::outer_size(const std::string& label) const {
  WindowRec* w = impl_->find(label);
  if (w == nullptr) return std::nullopt;
  int s = gtk_widget_get_scale_factor(w->window);
  GdkWindow* gw = gtk_widget_get_window(w->window);
  if (gw != nullptr && gtk_widget_get_mapped(w->window)) {
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    return ScreenSize{r.width * s, r.height * s};
  }
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  return ScreenSize{width * s, height * s};
}

bool Application::move_window(const std::string& label, ScreenPoint at) {
  WindowRec* w = impl_->find(label);
  if (w == nullptr) return false;
  int s = std::max(1, gtk_widget_get_scale_factor(w->window));
  gtk_window_move(GTK_WINDOW(w->window), at.x / s, at.y / s);
  return true;
}

bool Application::resize_window(const std::string& label, ScreenSize size) {
  WindowRec* w = impl_->find(label);
  if (w == nullptr || size.width <= 0 || size.height <= 0) return false;
  int s = std::max(1, gtk_widget_get_scale_factor(w->window));
  int width = std::max(1, size.width / s), height = std::max(1, size.height / s);
  // A window the user may not resize keeps its requested size, so the
  // request is what changes; the default size covers the resizable case.
  if (!gtk_window_get_resizable(GTK_WINDOW(w->window))) gtk_widget_set_size_request(w->window, width, height);
  gtk_window_resize(GTK_WINDOW(w->window), width, height);
  return true;
}

bool Application::can_place_windows() const {
  GdkDisplay* display = gdk_display_get_default();
  // Named rather than type-checked, so no backend header is needed.
  return display != nullptr && std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") != 0;
}

bool Application::set_ignore_mouse(const std::string& label) {
  WindowRec* w = impl_->find(label);
  if (w == nullptr) return false;
  // An empty input shape: the X server hands every pointer event to the
  // window below. GTK keeps the shape across hiding and showing.
  cairo_region_t* none = cairo_region_create();
  gtk_widget_input_shape_combine_region(w->window, none);
  cairo_region_destroy(none);
  return true;
}

void Application::on_close_requested(const std::string& label, std::function<bool()> veto) {
  if (WindowRec* w = impl_->find(label)) w->close_veto = std::move(veto);
}

void Application::emit_all(const std::string& event, const std::string& payload_json) {
  auto* impl = impl_.get();
  impl->post([impl, event, payload_json] { impl->emit_all(event, payload_json); });
}

void Application::emit_to(const std::string& label, const std::string& event, const std::string& payload_json) {
  auto* impl = impl_.get();
  impl->post([impl, label, event, payload_json] { impl->deliver_event(impl->find(label), event, payload_json); });
}

void Application::channel_send(std::uint32_t channel_id, const std::string& message_json) {
  auto* impl = impl_.get();
  impl->post([impl, channel_id, message_json] {
    impl->eval(impl->find_index(channel_id >> kChannelBits),
               "window.__TOVEL__&&window.__TOVEL__._channel(" + std::to_string(channel_id) + "," + message_json + ")");
  });
}

std::expected<void, std::string> Application::create_tray(const std::string& id, const std::string& icon,
                                                          const std::vector<TrayItem>& items,
                                                          std::function<void(const std::string&)> on_event) {
  if (impl_->tray != nullptr) return std::unexpected("a tray icon exists already");
  impl_->on_tray_event = std::move(on_event);
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    struct Hit {
      Impl* app;
      std::string id;
    };
    g_signal_connect_data(
        mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* h = static_cast<Hit*>(data);
          if (h->app->on_tray_event) h->app->on_tray_event(h->id);
        }),
        new Hit{impl_.get(), item.id}, +[](gpointer data, GClosure*) { delete static_cast<Hit*>(data); },
        GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  AppIndicator* ind = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (ind == nullptr) return std::unexpected("the tray icon could not be created");
  app_indicator_set_title(ind, impl_->info.name.c_str());
  app_indicator_set_menu(ind, GTK_MENU(menu));
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  impl_->tray = ind;
  return {};
}

std::expected<void, std::string> Application::notify(const std::string& title, const std::string& body) {
  if (!impl_->notify_ready) {
    if (!notify_init(impl_->info.name.c_str())) return std::unexpected("notifications are not available");
    impl_->notify_ready = true;
  }
  // The title is plain text to every server; the body is markup to a server
  // that says so, where a "<a href=…>" of a streamed notification would be
  // a link: the text is escaped for it. The server is asked every time (it
  // may start, stop or change between two notifications), and a body whose
  // server cannot be asked is escaped too.
  bool markup = true;
  if (GList* caps = notify_get_server_caps()) {
    markup = false;
    for (GList* c = caps; c != nullptr; c = c->next) {
      if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    }
    g_list_free_full(caps, g_free);
  }
  std::string shown = body;
  if (markup) shown = take_string(g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size())));
  NotifyNotification* n = notify_notification_new(title.c_str(), shown.empty() ? nullptr : shown.c_str(), nullptr);
  GError* err = nullptr;
  bool ok = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!ok) {
    std::string msg = err ? err->message : "the notification could not be shown";
    if (err) g_error_free(err);
    return std::unexpected(msg);
  }
  return {};
}

void Application::post(std::function<void()> job) { impl_->post(std::move(job)); }

void Application::post_after(std::chrono::milliseconds delay, std::function<void()> job) {
  auto* held = new std::function<void()>(std::move(job));
  auto ms = static_cast<guint>(std::clamp<std::int64_t>(delay.count(), 0, std::numeric_limits<guint>::max()));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      +[](gpointer p) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(p))();
        } catch (...) {
        }
        return G_SOURCE_REMOVE;
      },
      held, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool Application::on_main_thread() const { return std::this_thread::get_id() == impl_->main_id; }

int Application::run(std::function<void()> on_ready, std::function<void()> on_exit) {
  impl_->loop_running = true;
  if (on_ready) impl_->post(std::move(on_ready));
  gtk_main();
  impl_->loop_running = false;
  if (on_exit) {
    try {
      on_exit();
    } catch (...) {
    }
  }
  impl_->cleanup();
  if (impl_->restart_pending.load()) impl_->exec_self();
  return impl_->exit_code.load();
}

void Application::exit(int code) {
  impl_->exit_code.store(code);
  auto* impl = impl_.get();
  impl->post([impl] { impl->quit_loop(); });
}

void Application::restart() {
  if (on_main_thread()) {
    impl_->cleanup();
    impl_->exec_self();
  }
  impl_->restart_pending.store(true);
  exit(0);
}

}  // namespace tovel::desktop

namespace tovel::desktop {

void SchemeResponder::respond_file(int status, std::string mime, std::map<std::string, std::string> headers,
                                   std::string path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    respond(404, "", {}, {});
    return;
  }
  std::vector<std::uint8_t> body;
  std::uint8_t buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) body.insert(body.end(), buf, buf + n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    respond(404, "", {}, {});
    return;
  }
  respond(status, std::move(mime), std::move(headers), std::move(body));
}

}  // namespace tovel::desktop
