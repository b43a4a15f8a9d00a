/*
 * Keeps the app's two sign-in sessions, one for the team server and one for storage, and posts
 * notifications to a server. Each setter replaces its session whole under that session's mutex,
 * and an empty address or blank token clears it. set_server_session also records the address in
 * the settings and then informs agent access and the network. send_notification uses the session
 * it is given and doesn't read the shared ones.
 */
#include "sessions.h"

#include "agent_mcp/lifecycle.h"
#include "net/net_host.h"
#include "tovel/core/ids.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/http/http_client.h"

namespace tovel {

namespace {

const char* reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

void set_server_session(App& app, const std::string& server_url, const std::string& token) {
  const std::string url = normalize_base_url(server_url);
  // An empty address clears the session below but leaves the saved serverUrl as it was.
  if (!url.empty()) {
    AppCore& core = app.core();
    std::lock_guard lock(core.settings_mu);
    if (core.settings.value.serverUrl != url) {
      Settings next = core.settings.value;
      next.serverUrl = url;
      // The server stays recorded in memory even when the file cannot be
      // written; the next change of settings writes it again.
      if (!replace_settings(core.settings, next)) core.settings.value = std::move(next);
    }
  }
  std::optional<ServerSession> next;
  if (!url.empty() && !is_blank(token)) next = ServerSession{url, token};
  // Registered before the session is published, so no reader can get a token that isn't registered
  // yet.
  if (next) register_secret(next->token);
  {
    // The block ends the lock before the two calls below, which therefore run with the new session
    // in place and its mutex free.
    std::lock_guard lock(*app.state().server_session_mu);
    *app.state().server_session = std::move(next);
  }
  // Agent access follows the signed-in account (also when it signs out).
  mcp_on_session_change(app);
  // The studio network follows the team server to its new address.
  net_team_server_changed(app, url);
}

void set_storage_session(App& app, const std::string& server_url, const std::string& token) {
  const std::string url = normalize_base_url(server_url);
  std::optional<ServerSession> next;
  if (!url.empty() && !is_blank(token)) {
    register_secret(token);
    next = ServerSession{url, token};
  }
  std::lock_guard lock(*app.state().storage_session_mu);
  *app.state().storage_session = std::move(next);
}

// Anything malformed or missing falls back to "self", the narrowest scope. " @team " is trimmed
// and gives "team"; other non-empty text gives "targeted".
std::string notification_scope(const Json& request) {
  if (!request.is_object()) return "self";
  auto it = request.find("to");
  if (it == request.end() || !it->is_string()) return "self";
  std::string_view to = trim_unicode_ws(it->get_ref<const std::string&>());
  if (to.empty() || to == "@me") return "self";
  if (to == "@team") return "team";
  return "targeted";
}

std::expected<void, std::string> send_notification(const ServerSession& session, const std::string& plugin_id,
                                                   const Json& request) {
  // Needed before the assignment below, because indexing a JSON array or string by key throws.
  if (!request.is_object()) return std::unexpected("notify request must be a JSON object");
  Json body = request;
  // Written after the copy, so a pluginId supplied in the request is replaced by the caller's real
  // one.
  body["pluginId"] = plugin_id;
  auto client = make_http_client(30);
  if (!client) return std::unexpected("building HTTP client: Internal: " + client.error());
  HttpRequest req;
  req.method = "POST";
  req.url = normalize_base_url(session.server_url) + "/v1/notifications";
  req.headers.emplace_back("Content-Type", "application/json");
  // Invalid UTF-8 is replaced in the output; the default handler would throw.
  req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  with_bearer_header(req, session.token);
  auto resp = client->send(req);
  if (!resp) return std::unexpected("notify send: " + resp.error().text);
  if (resp->status < 200 || resp->status > 299) {
    std::string status = std::to_string(resp->status);
    // 404 reads "404 Not Found", while a code without a phrase, such as 418, stands alone.
    if (const char* phrase = reason_phrase(resp->status); *phrase) status += std::string(" ") + phrase;
    return std::unexpected("notify send failed (" + status + "): " + resp->body);
  }
  return {};
}

void register_session_commands(CommandTable& t) {
  auto body = [](void (*set)(App&, const std::string&, const std::string&)) {
    // set is captured by value because it is a parameter of the outer lambda, which has returned
    // long before a command runs. The setter is called only once both arguments have been read.
    return [set](Call& call) -> Reply {
      auto url = call.arg<std::string>("serverUrl");
      if (!url) return std::unexpected(url.error());
      auto token = call.arg<std::string>("token");
      if (!token) return std::unexpected(token.error());
      set(call.app(), *url, *token);
      return Json(nullptr);
    };
  };
  t.add("set_server_session", CommandKind::Sync, body(&set_server_session));
  t.add("set_storage_session", CommandKind::Sync, body(&set_storage_session));
}

}  // namespace tovel
