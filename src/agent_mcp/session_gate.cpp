/*
 * Decides whether an agent request may act as the signed-in user. The session mode picks the
 * studio or the cloud check; each tries the one cached confirmation first, then asks its server
 * and turns the answer into an outcome. A refusal clears the cache and schedules a stop of the
 * running host, while a failure to get a usable answer goes through offline(), which may still
 * answer from the cache. The cache, the running host and the cloud company each have their own
 * mutex in the shared state, and none of them is held during a request.
 */
#include "session_gate.h"

#include "session.h"
#include "tovel/core/ids.h"
#include "tovel/core/text.h"
#include "tovel/http/http_client.h"

namespace tovel {

namespace {

constexpr std::size_t kExcerptChars = 120;
constexpr std::uint64_t kStudioTimeoutSecs = 10;

// Reuses a confirmation only for the same account and while its age is below the limit. Confirmed
// at 100000, it serves the 45000 ms limit up to 144999 and the 90000 ms limit up to 189999.
std::optional<McpCaller> cache_lookup(McpState& st, const SessionMode& mode, std::uint64_t now, std::uint64_t limit) {
  std::lock_guard lock(st.gate_mu);
  const GateCache& c = st.gate_cache;
  if (!c.caller || !c.key.signed_in() || !c.key.same_account(mode)) return std::nullopt;
  // The subtraction is unsigned, so a clock reading earlier than confirmedAt would wrap to a huge
  // age; it counts as age 0 instead.
  std::uint64_t age = now > c.confirmedAt ? now - c.confirmedAt : 0;
  if (age >= limit) return std::nullopt;
  return c.caller;
}

void cache_store(McpState& st, const SessionMode& mode, const McpCaller& caller, std::uint64_t now) {
  std::lock_guard lock(st.gate_mu);
  st.gate_cache = GateCache{mode, caller, now};
}

std::string excerpt(const std::string& body) { return first_chars(trim_unicode_ws(body), kExcerptChars); }

// The pointer refers into obj and is valid only while that document lives unchanged. Null covers a
// non-object, an absent key, a non-string and an empty string alike.
const std::string* nonempty_string(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

GateOutcome refuse(App& app, McpState& st, const SessionMode& mode, long status, const std::string& message) {
  // Cleared first, so that a network failure on a later request cannot bring the refused session
  // back through the grace period.
  clear_gate_cache(st);
  std::string reason = std::string(mode.kind == SessionMode::Kind::Cloud ? "Tovel Cloud" : "server") +
                       " refused the session (HTTP " + std::to_string(status) + ")";
  // Not run here: the gate may be serving a request of the very listener
  // that the stop shuts down. Only the host running now is stopped, so a
  // stop that runs late cannot end (or clear the confirmation of) a host
  // started afterwards for a new session.
  std::optional<std::uint16_t> port;
  {
    std::lock_guard lock(st.running_mu);
    if (st.running) port = st.running->port;
  }
  if (port) {
    App* a = &app;
    app.runtime().spawn([a, reason, p = *port] { app_mcp_stop_port(*a, p, reason); });
  }
  return gate::Refused{"HTTP " + std::to_string(status) + " " + message};
}

// Used where the server gave no verdict: a transport error, an unexpected status or an unreadable
// body. It does not renew confirmedAt, so repeated failures cannot stretch the grace past 90 s
// from the last positive answer.
GateOutcome offline(McpState& st, const SessionMode& mode, std::uint64_t now, std::string message) {
  if (auto c = cache_lookup(st, mode, now, kGateGraceMs)) return gate::Confirmed{std::move(*c)};
  return gate::Offline{std::move(message)};
}

// Works on the copy handed to the caller, after the cache has been read or written, so the cached
// entry carries no company and a change of company shows at once. The userId check keeps another
// account's company out.
void attach_company(McpState& st, const SessionMode& mode, McpCaller& caller) {
  std::lock_guard lock(st.company_mu);
  if (st.cloud_company && st.cloud_company->userId == mode.text) {
    caller.company = CallerCompany{st.cloud_company->orgId, st.cloud_company->name, st.cloud_company->role};
  }
}

GateOutcome studio_gate(App& app, McpState& st, const SessionMode& mode) {
  // Read before the cache on each call, so a sign-out takes effect even while a confirmation is
  // still fresh.
  auto session = require_server_session(app.state());
  if (!session) return gate::NotSignedIn{};
  // Taken before the request, so the time spent waiting counts towards the age: after an 8 s
  // answer, 37 s of freshness remain.
  const std::uint64_t now = st.clock();
  if (auto c = cache_lookup(st, mode, now, kGateFreshMs)) return gate::Confirmed{std::move(*c)};
  auto client = make_http_client(kStudioTimeoutSecs);
  if (!client) return offline(st, mode, now, client.error());
  HttpRequest req;
  req.url = normalize_base_url(session->server_url) + "/v1/me";
  with_bearer_header(req, session->token);
  auto resp = client->send(req);
  if (!resp) return offline(st, mode, now, resp.error().text);
  if (resp->status == 401 || resp->status == 403) return refuse(app, st, mode, resp->status, excerpt(resp->body));
  if (resp->status < 200 || resp->status > 299) return offline(st, mode, now, "HTTP " + std::to_string(resp->status));
  auto body = parse_json_strict(resp->body);
  if (!body) return offline(st, mode, now, "me body: " + body.error());
  const std::string* id = nonempty_string(*body, "id");
  if (id == nullptr) return offline(st, mode, now, "me body carried no id");
  McpCaller caller;
  caller.username = *id;
  const std::string* display = nonempty_string(*body, "displayName");
  caller.displayName = display ? *display : *id;
  cache_store(st, mode, caller, now);
  return gate::Confirmed{std::move(caller)};
}

GateOutcome cloud_gate(App& app, McpState& st, const SessionMode& mode) {
  const std::uint64_t now = st.clock();
  auto with_company = [&](GateOutcome o) {
    if (auto* c = std::get_if<gate::Confirmed>(&o)) attach_company(st, mode, c->caller);
    return o;
  };
  if (auto c = cache_lookup(st, mode, now, kGateFreshMs)) return with_company(gate::Confirmed{std::move(*c)});
  auto link = app.get<CloudLink>();
  std::expected<CloudAnswer, std::string> resp =
      link ? link->fetch_user("user") : std::expected<CloudAnswer, std::string>(std::unexpected("no cloud session"));
  if (!resp) {
    // A failed fetch can mean that the network is down or that the session has ended. If no cloud
    // user is linked any more it is the latter, and going through offline() would let the cached
    // confirmation live on.
    if (!linked_cloud_user(app)) return refuse(app, st, mode, 401, "Tovel Cloud session ended");
    return with_company(offline(st, mode, now, resp.error()));
  }
  if (resp->status == 401 || resp->status == 403) return refuse(app, st, mode, resp->status, excerpt(resp->body));
  if (resp->status < 200 || resp->status > 299) {
    return with_company(offline(st, mode, now, "HTTP " + std::to_string(resp->status)));
  }
  auto body = parse_json_strict(resp->body);
  if (!body) return with_company(offline(st, mode, now, "user body: " + body.error()));
  const std::string* id = nonempty_string(*body, "id");
  if (id == nullptr) return with_company(offline(st, mode, now, "user body carried no id"));
  // The answer must be about the account this mode was read for, because the cache entry is stored
  // under that mode.
  if (*id != mode.text) return refuse(app, st, mode, 403, "cloud session belongs to a different account");
  McpCaller caller;
  caller.cloud = true;
  if (const std::string* email = nonempty_string(*body, "email")) caller.email = *email;
  caller.username = caller.email ? *caller.email : *id;
  std::optional<std::string> display;
  // The id found above proves that the body is an object, so find is valid here. The first
  // non-blank string wins: a full_name of spaces with the name "Ann" gives "Ann", and with none
  // the username is shown.
  if (auto meta = body->find("user_metadata"); meta != body->end() && meta->is_object()) {
    for (const char* key : {"full_name", "name", "display_name"}) {
      auto it = meta->find(key);
      if (it != meta->end() && it->is_string() && !is_blank(it->get_ref<const std::string&>())) {
        display = it->get<std::string>();
        break;
      }
    }
  }
  caller.displayName = display ? *display : caller.username;
  cache_store(st, mode, caller, now);
  return with_company(gate::Confirmed{std::move(caller)});
}

}  // namespace

GateOutcome mcp_session_gate(App& app) {
  auto st = mcp_state(app);
  if (!st) return gate::NotSignedIn{};
  SessionMode mode = session_mode(app);
  switch (mode.kind) {
    case SessionMode::Kind::Studio: return studio_gate(app, *st, mode);
    case SessionMode::Kind::Cloud: return cloud_gate(app, *st, mode);
    default: return gate::NotSignedIn{};
  }
}

}  // namespace tovel
