// Chips' webhooks at the team server's relay and the BookStack routes of the
// team server, both with the user's session; the chip never sees its token.
#include <algorithm>

#include "app_config.h"
#include "key_store_access.h"
#include "chip_services.h"
#include "local_data/wipe.h"
#include "plugins/plugins_app.h"
#include "schedules.h"
#include "session.h"
#include "tovel/caps/capability.h"
#include "tovel/caps/secrets.h"
#include "tovel/core/ids.h"
#include "tovel/http/http_client.h"
#include "tovel/keystore/key_store.h"

namespace tovel {

// Registers handlers that take a chip's JSON arguments, check them and send an HTTP request to the
// team server with the signed-in user's bearer token. The webhook handlers share one secret per
// hook: register creates it, keeps it in the chip's keychain and tells the relay, list reads it
// back to rebuild the hook's address, and revoke drops it. The BookStack handler vets method and
// path, forwards the request and hands back status and parsed body. relay_request builds the
// webhook calls, and the last function here gathers this file's commands with the schedule and
// local file ones.
void register_localfs_commands(CommandTable& t);

namespace {

ApiError internal(std::string message) { return ApiError{ApiErrorCode::Internal, std::move(message), false}; }

// Returns an empty string, not null, for a code outside the table, because status_text
// dereferences the pointer to see whether there is a phrase to add.
const char* reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Used in error messages: 404 gives "404 Not Found", while a code without a phrase, such as 418,
// gives just "418" with no trailing space.
std::string status_text(long status) {
  std::string s = std::to_string(status);
  if (const char* p = reason_phrase(status); *p) s += std::string(" ") + p;
  return s;
}

bool ok_status(long s) { return s >= 200 && s <= 299; }

// Encodes a query value by the form rules, where a space becomes a plus sign and bytes outside the
// kept set become percent escapes. "a b/c" turns into "a+b%2Fc".
std::string form_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable has to be unsigned: std::isalnum is undefined for negative values, and a
  // signed byte above 127 would also index the digit table out of range.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first, then low half: '/' is 0x2F, so the digits are at 2 and 15, giving "2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Two random UUIDs as 64 lower-case hexadecimal digits.
std::string new_webhook_token() {
  std::string t = new_uuid() + new_uuid();
  // A UUID is 36 characters with 4 dashes, so the joined 72 characters lose 8 and 64 remain.
  t.erase(std::remove(t.begin(), t.end(), '-'), t.end());
  return t;
}

// The token is the last part of the address, so whoever holds the address can use the hook; treat
// it as a secret too. The hook's name does not appear in it.
std::string webhook_url(const std::string& base, const std::string& plugin, const std::string& token) {
  return base + "/v1/hooks/" + plugin + "/" + token;
}

// Register, list and revoke must build the keychain account the same way, or a stored token would
// not be found again. A hook named "build" is kept under "webhook:build".
std::string account(const std::string& name) { return "webhook:" + name; }

// Builds a request that carries the user's token. The path must bring its own leading slash, and a
// null body means neither a body nor a Content-Type header is set.
HttpRequest relay_request(const ServerSession& s, std::string method, std::string path, const Json* body) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = normalize_base_url(s.server_url) + path;
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
    // would throw out of the command.
    req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  with_bearer_header(req, s.token);
  return req;
}

// The handlers read their arguments first and then ask for a session under the "webhooks"
// capability, so a refused chip reaches neither the keychain nor the relay.
void register_webhooks(CommandTable& t) {
  t.add("caps_webhooks_register", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto name = call.arg<std::string>("name");
    if (!name) return std::unexpected(name.error());
    // Checked before the name is used as a keychain account and sent to the relay.
    if (!caps::is_valid_segment(*name)) {
      return reject(ApiError{ApiErrorCode::InvalidArgument, "invalid webhook name (1..=128 of [A-Za-z0-9._-])", false});
    }
    App& app = call.app();
    auto session = server_session_for_cap(app, *plugin, "webhooks");
    if (!session) return reject(session.error());
    auto keys = app_key_store(app);
    caps::PluginKeychain kc{*keys, keychain_service_prefix(app_identifier())};
    std::string token = new_webhook_token();
    // Stored before the relay hears of the hook, so a keychain failure ends the command with
    // nothing registered. If the send fails or the relay refuses, the entry is deleted again
    // below.
    if (auto w = caps::plugin_keychain_write(kc, *plugin, account(*name), token); !w) return reject(w.error());
    auto client = make_http_client(30);
    if (!client) return reject(internal_error(client.error()));
    Json body = Json::object();
    body["pluginId"] = *plugin;
    body["name"] = *name;
    body["token"] = token;
    auto resp = client->send(relay_request(*session, "POST", "/v1/hooks/register", &body));
    if (!resp) {
      (void)caps::plugin_keychain_delete(kc, *plugin, account(*name));
      return reject(internal("webhook register: " + resp.error().text));
    }
    // A reply arrived but the relay refused, for example with 409. The error text then carries the
    // status and the relay's own body.
    if (!ok_status(resp->status)) {
      (void)caps::plugin_keychain_delete(kc, *plugin, account(*name));
      return reject(internal("webhook register failed (" + status_text(resp->status) + "): " + resp->body));
    }
    Json out = Json::object();
    out["name"] = *name;
    out["url"] = webhook_url(normalize_base_url(session->server_url), *plugin, token);
    out["token"] = token;
    return out;
  });
  t.add("caps_webhooks_list", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    App& app = call.app();
    auto session = server_session_for_cap(app, *plugin, "webhooks");
    if (!session) return reject(session.error());
    auto client = make_http_client(30);
    if (!client) return reject(internal_error(client.error()));
    // The id goes into a query string, so it is encoded; an '&' or '=' in it would otherwise be
    // read as query syntax.
    auto resp = client->send(relay_request(*session, "GET", "/v1/hooks?pluginId=" + form_encode(*plugin), nullptr));
    if (!resp) return reject(internal("webhook list: " + resp.error().text));
    if (!ok_status(resp->status)) return reject(internal("webhook list failed (" + status_text(resp->status) + ")"));
    auto parsed = parse_json_strict(resp->body);
    if (!parsed) return reject(internal("webhook list json: " + parsed.error()));
    auto keys = app_key_store(app);
    caps::PluginKeychain kc{*keys, keychain_service_prefix(app_identifier())};
    std::string base = normalize_base_url(session->server_url);
    Json out = Json::array();
    // A reply without an "items" array counts as no hooks and gives an empty list, whereas a reply
    // that is not JSON was already reported as an error.
    const Json* items = parsed->is_object() && parsed->contains("items") ? &(*parsed)["items"] : nullptr;
    if (items == nullptr || !items->is_array()) return out;
    for (const auto& item : *items) {
      // One malformed entry is passed over and the rest of the list is still returned.
      if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
      std::string name = item["name"].get<std::string>();
      // Stays 0 when the time is missing or is not an integer, for example a string or 1.5.
      std::int64_t created = 0;
      if (auto it = item.find("createdAt"); it != item.end()) {
        if (it->is_number_integer()) created = it->get<std::int64_t>();
        // The JSON library counts unsigned numbers as integers too, so the line above has already
        // converted the value. One such as 9223372036854775808 does not fit a signed 64-bit
        // integer and is put back to 0.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) created = 0;
      }
      Json info = Json::object();
      info["name"] = name;
      // The address can be rebuilt only if this keychain holds the token. A hook the relay knows
      // but this keychain does not is still listed, without "url".
      if (auto token = caps::plugin_keychain_read(kc, *plugin, account(name))) {
        info["url"] = webhook_url(base, *plugin, *token);
      }
      info["createdAt"] = created;
      out.push_back(std::move(info));
    }
    return out;
  });
  t.add("caps_webhooks_revoke", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto name = call.arg<std::string>("name");
    if (!name) return std::unexpected(name.error());
    App& app = call.app();
    auto session = server_session_for_cap(app, *plugin, "webhooks");
    if (!session) return reject(session.error());
    auto client = make_http_client(30);
    if (!client) return reject(internal_error(client.error()));
    Json body = Json::object();
    body["pluginId"] = *plugin;
    body["name"] = *name;
    auto resp = client->send(relay_request(*session, "POST", "/v1/hooks/revoke", &body));
    if (!resp) return reject(internal("webhook revoke: " + resp.error().text));
    // The token goes only once the relay has let go of the hook, so a
    // refused revoke can be tried again.
    if (!ok_status(resp->status)) return reject(internal("webhook revoke failed (" + status_text(resp->status) + ")"));
    // The result of the delete is ignored: the relay has already revoked the hook, so the command
    // succeeds even if the keychain entry was not there.
    auto keys = app_key_store(app);
    caps::PluginKeychain kc{*keys, keychain_service_prefix(app_identifier())};
    (void)caps::plugin_keychain_delete(kc, *plugin, account(*name));
    return Json(nullptr);
  });
}

// Traversal written with percent escapes counts like the plain form: the
// server would decode it. Only the path part is decoded; a query value may
// carry an encoded address.
bool bookstack_path_ok(std::string_view path) {
  // The path is appended to "/v1/bookstack/", so it must be relative and not empty.
  if (path.empty() || path.front() == '/') return false;
  if (path.find("..") != std::string_view::npos || path.find("://") != std::string_view::npos ||
      path.find("//") != std::string_view::npos) {
    return false;
  }
  std::string part;
  // Lower-casing lets one comparison match both "%2F" and "%2f". Without a '?' the whole string is
  // taken.
  for (char c : path.substr(0, path.find('?'))) part += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (part.find("%2f") != std::string::npos || part.find("%5c") != std::string::npos ||
      part.find('\\') != std::string::npos) {
    return false;
  }
  std::string dots;
  // Decodes just the escaped dots, so mixed spellings meet in one form: "a/.%2E/b" becomes
  // "a/../b" and is refused, while "books%2Ejson" becomes "books.json" and passes. The extra step
  // of 2 plus the loop's own step skips the three characters of the escape.
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part.compare(i, 3, "%2e") == 0) {
      dots += '.';
      i += 2;
    } else {
      dots += part[i];
    }
  }
  return dots.find("..") == std::string::npos;
}

void register_bookstack(CommandTable& t) {
  // Waits on the team server: off the window's thread, in call order.
  t.add("caps_bookstack_request", CommandKind::Ordered, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto req = call.arg<Json>("req");
    if (!req) return std::unexpected(req.error());
    App& app = call.app();
    // The capability is checked before the request object is looked at, so a chip without it gets
    // that error whatever it sent.
    if (auto g = caps::check_capability(*plugin_registry(app), *plugin, "bookstack"); !g) return reject(g.error());
    auto bad = [](const std::string& why) {
      return reject(ApiError{ApiErrorCode::InvalidArgument, "bad bookstack request: " + why, false});
    };
    if (!req->is_object()) return bad(invalid_type(*req, "struct BookstackRequest"));
    std::string method = "GET";
    // A missing or null method means GET; one that read_string rejects is an error, not a
    // fallback.
    if (auto it = req->find("method"); it != req->end() && !it->is_null()) {
      auto m = read_string(*it);
      if (!m) return bad(m.error());
      method = *m;
    }
    auto pit = req->find("path");
    if (pit == req->end()) return bad(missing_field("path"));
    auto path = read_string(*pit);
    if (!path) return bad(path.error());
    // Points into req, which lives until the handler returns, so nothing is copied. A null body is
    // treated like a missing one.
    const Json* body = nullptr;
    if (auto it = req->find("body"); it != req->end() && !it->is_null()) body = &*it;
    if (!bookstack_path_ok(*path)) {
      return reject(ApiError{ApiErrorCode::InvalidArgument, "invalid bookstack path", false});
    }
    // Changes ASCII letters only and does not depend on the locale, so "post" is accepted as
    // "POST".
    for (auto& c : method) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
      return reject(ApiError{ApiErrorCode::InvalidArgument, "unsupported method " + method, false});
    }
    // The session is looked up after the request has been checked, so a malformed request is
    // reported as such even when nobody is signed in.
    auto session = require_server_session(app.state());
    if (!session) return reject(session.error());
    auto client = make_http_client(30);
    if (!client) return reject(internal_error(client.error()));
    client->options().accept_encoding = false;  // the proxy sends only what the chip's request names
    HttpRequest hr;
    hr.method = method;
    hr.url = normalize_base_url(session->server_url) + "/v1/bookstack/" + *path;
    with_bearer_header(hr, session->token);
    if (body != nullptr) {
      hr.headers.emplace_back("Content-Type", "application/json");
      hr.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    auto resp = client->send(hr);
    if (!resp) return reject(internal("bookstack proxy send: " + resp.error().text));
    // An HTTP error status is not a command error here: a 404 comes back as status 404 for the
    // chip to handle. A body that does not parse as JSON, such as an HTML page, becomes null.
    Json out = Json::object();
    out["status"] = resp->status;
    auto parsed = parse_json_strict(resp->body);
    out["body"] = parsed ? *parsed : Json(nullptr);
    return out;
  });
}

}  // namespace

// The local file commands are defined in another source file and reach the table through the
// declaration at the top, so the signatures must stay the same.
void register_chip_services_commands(CommandTable& t) {
  register_schedule_commands(t);
  register_webhooks(t);
  register_bookstack(t);
  register_localfs_commands(t);
}

}  // namespace tovel
