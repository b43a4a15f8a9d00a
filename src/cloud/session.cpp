/*
 * Keeps the app's one cloud sign-in, in memory in CloudState and as a JSON bundle in the key
 * store. The slot is loaded at first use; ensure_fresh_session hands out the access token and
 * renews it near its expiry, while require_session renews at once. A renewal is persisted before
 * its token is returned, and a refused one clears the session and announces the change. Where
 * locks nest, the order is refresh_mu, then store_mu, then slot_mu.
 */
#include "cloud/session.h"

#include <exception>

#include "app.h"
#include "app_config.h"
#include "cloud/client.h"
#include "cloud/config.h"
#include "cloud/errors.h"
#include "cloud/file_stream.h"
#include "key_store_access.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/core/time.h"
#include "tovel/stores/record_reader.h"

namespace tovel {

namespace {

std::expected<std::optional<std::int64_t>, std::string> opt_i64(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::int64_t>{};
  // The JSON library holds non-negative integers as unsigned, so a value above INT64_MAX must be
  // refused here or it would turn negative. Fractions such as 3600.0 are refused too.
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
    return std::optional<std::int64_t>(it->get<std::int64_t>());
  }
  return std::unexpected(field_label(key) + invalid_type(*it, "i64"));
}

std::expected<AuthUser, std::string> read_auth_user(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "AuthUser"));
  TOVEL_TRY(id, r.req_string("id"));
  TOVEL_TRY(email, r.opt_string("email"));
  return AuthUser{std::move(id), std::move(email)};
}

}  // namespace

std::expected<AuthResponse, std::string> parse_auth_response(std::string_view text) {
  TOVEL_TRY(doc, parse_json_strict(text));
  TOVEL_TRY(r, RecordReader::open(doc, "AuthResponse"));
  AuthResponse out;
  TOVEL_TRY(access, r.req_string("access_token"));
  TOVEL_TRY(refresh, r.req_string("refresh_token"));
  TOVEL_TRY(expires_in, opt_i64(doc, "expires_in"));
  TOVEL_TRY(expires_at, opt_i64(doc, "expires_at"));
  out.access_token = std::move(access);
  out.refresh_token = std::move(refresh);
  out.expires_in = expires_in;
  out.expires_at = expires_at;
  // A missing or null user is allowed, since session_from_auth_response can take it from the
  // previous session; a malformed one fails the whole reply.
  if (const Json* u = r.find("user"); u != nullptr && !u->is_null()) {
    auto user = read_auth_user(*u);
    if (!user) return std::unexpected(field_label("user") + user.error());
    out.user = std::move(*user);
  }
  return out;
}

std::string bundle_json(const CloudSession& s) {
  Json j = Json::object();
  j["access"] = s.access;
  j["refresh"] = s.refresh;
  j["expiry"] = s.expiry;
  j["user_id"] = s.user_id;
  j["email"] = s.email ? Json(*s.email) : Json(nullptr);
  // With `replace`, invalid UTF-8 in a field is substituted; the default handler would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Reads what bundle_json writes, so the key names must match there. One missing or mistyped field
// discards the whole bundle, which then counts as signed out.
std::optional<CloudSession> session_from_bundle(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return std::nullopt;
  auto r = RecordReader::open(*doc, "Bundle");
  if (!r) return std::nullopt;
  auto access = r->req_string("access");
  auto refresh = r->req_string("refresh");
  auto expiry = r->req_u64("expiry");
  auto user_id = r->req_string("user_id");
  auto email = r->opt_string("email");
  if (!access || !refresh || !expiry || !user_id || !email) return std::nullopt;
  return CloudSession{*access, *refresh, *user_id, *email, *expiry};
}

std::string cloud_keychain_service() { return app_identifier() + "/cloud"; }

// FNV-1a over UTF-16 units, not bytes. A code point above 0xFFFF is fed as its surrogate pair: for
// U+1F600, v is 0xF600, giving 0xD83D and then 0xDE00.
std::uint32_t fnv1a_utf16(std::string_view utf8) {
  std::uint32_t h = 2166136261u;
  auto feed = [&h](std::uint32_t unit) { h = (h ^ unit) * 16777619u; };
  for (char32_t cp : utf8_code_points(utf8)) {
    if (cp >= 0x10000) {
      std::uint32_t v = cp - 0x10000;
      feed(0xD800 + (v >> 10));
      feed(0xDC00 + (v & 0x3FF));
    } else {
      feed(cp);
    }
  }
  return h;
}

// The remainder is 0 to 540, so the margin is 60 to 600 seconds. It is fixed for one token but
// differs between tokens, which spreads renewals over time.
std::uint64_t renewal_margin_secs(std::string_view access) { return 60 + fnv1a_utf16(access) % 541; }

bool session_needs_refresh(const CloudSession& s, std::uint64_t now) {
  return s.expiry <= now + renewal_margin_secs(s.access);
}

// The expiry comes from the absolute time if given, else from the lifetime counted from `now`,
// else it is one hour ahead.
std::expected<CloudSession, ApiError> session_from_auth_response(const AuthResponse& r, std::uint64_t now,
                                                                 const std::optional<CloudSession>& previous) {
  CloudSession s;
  s.access = r.access_token;
  s.refresh = r.refresh_token;
  if (r.user) {
    s.user_id = r.user->id;
    s.email = r.user->email;
  } else if (previous) {
    s.user_id = previous->user_id;
    s.email = previous->email;
  } else {
    return std::unexpected(cloud_failure(ApiErrorCode::Internal, "cloud: sign-in response had no user", false));
  }
  auto clamp = [](std::int64_t v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
  if (r.expires_at) {
    s.expiry = clamp(*r.expires_at);
  } else if (r.expires_in) {
    // A negative lifetime must not wrap below zero: with now = 1000, -200 gives 800 and -1500
    // gives 0.
    s.expiry = *r.expires_in < 0 && static_cast<std::uint64_t>(-*r.expires_in) > now ? 0 : now + *r.expires_in;
  } else {
    s.expiry = now + 3600;
  }
  return s;
}

CloudSessionInfo cloud_session_info(const std::optional<CloudSession>& s) {
  if (!s) return CloudSessionInfo{};
  return CloudSessionInfo{true, s->email, s->user_id};
}

CloudState& cloud_state(App& app) {
  static std::mutex create_mu;
  if (auto s = app.get<CloudState>()) return *s;
  std::lock_guard l(create_mu);
  // Looked up again under the lock; otherwise two first callers could each create a state, with
  // separate locks and slots.
  if (auto s = app.get<CloudState>()) return *s;
  auto s = std::make_shared<CloudState>();
  s->now = [] { return now_secs(); };
  app.manage<CloudState>(s);
  return *s;
}

void set_cloud_agent_hooks(App& app, CloudAgentHooks hooks) {
  CloudState& st = cloud_state(app);
  std::lock_guard l(st.hooks_mu);
  st.hooks = std::move(hooks);
}

namespace {

std::optional<CloudSession> load_stored_session(App& app) {
  auto keys = app_key_store(app);
  auto item = keys->read(cloud_keychain_service(), kCloudKeychainAccount);
  // A failed read counts as no session. As lock_slot then sets `loaded`, the key store is not
  // asked again.
  if (!item || !*item) return std::nullopt;
  auto s = session_from_bundle(**item);
  if (s) {
    register_secret(s->access);
    register_secret(s->refresh);
  }
  return s;
}

// The slot under its lock, loaded from the key store at the first use.
std::unique_lock<std::mutex> lock_slot(App& app, CloudState& st) {
  // The caller must keep the returned lock for as long as it uses the slot.
  std::unique_lock l(st.slot_mu);
  if (!st.loaded) {
    st.slot = load_stored_session(app);
    st.loaded = true;
  }
  return l;
}

CloudAgentHooks hooks_of(CloudState& st) {
  // Returns a copy so that a hook runs without hooks_mu held and may itself replace the hooks.
  std::lock_guard l(st.hooks_mu);
  return st.hooks;
}

void run_hook(App& app, const std::function<void(App&)>& hook) {
  if (!hook) return;
  try {
    hook(app);
  } catch (const std::exception& e) {
    log_warn("cloud", "agent access reaction failed", {{"error", std::string(e.what())}});
  } catch (...) {
    log_warn("cloud", "agent access reaction failed");
  }
}


}  // namespace

void notify_agent_signed_in(App& app) { run_hook(app, hooks_of(cloud_state(app)).on_signed_in); }

std::optional<CloudSession> current_cloud_session(App& app) {
  CloudState& st = cloud_state(app);
  auto l = lock_slot(app, st);
  return st.slot;
}

std::optional<std::pair<std::string, std::optional<std::string>>> cloud_signed_in_user(App& app) {
  auto s = current_cloud_session(app);
  if (!s) return std::nullopt;
  return std::make_pair(s->user_id, s->email);
}

std::expected<std::string, ApiError> cloud_user_id(App& app) {
  auto s = current_cloud_session(app);
  if (!s) return std::unexpected(not_signed_in_error());
  return s->user_id;
}

// store_mu covers both the key store and the slot, so two callers cannot leave them holding
// different sessions. slot_mu is taken only for the assignment, so readers of a loaded slot do not
// wait for the key store. If a write fails, the slot keeps its old session.
std::expected<void, ApiError> persist_cloud_session(App& app, const std::optional<CloudSession>& s) {
  CloudState& st = cloud_state(app);
  auto keys = app_key_store(app);
  std::lock_guard store(st.store_mu);
  if (s) {
    register_secret(s->access);
    register_secret(s->refresh);
    auto w = keys->write(cloud_keychain_service(), kCloudKeychainAccount, bundle_json(*s));
    if (!w) {
      std::string msg =
          w.error().stage == KeyStoreError::Stage::Open ? "keychain unavailable" : "keychain write: " + w.error().text;
      return std::unexpected(cloud_failure(ApiErrorCode::Internal, std::move(msg), false));
    }
    std::lock_guard slot(st.slot_mu);
    st.slot = *s;
    st.loaded = true;
    return {};
  }
  // No stream outlives the sign-in it was made under.
  clear_file_streams(app);
  auto removed = keys->remove(cloud_keychain_service(), kCloudKeychainAccount);
  if (!removed && removed.error().stage != KeyStoreError::Stage::Open) {
    log_warn("cloud", "keychain delete failed: " + removed.error().text);
  }
  std::lock_guard slot(st.slot_mu);
  st.slot.reset();
  // Marks the empty slot as known, so a bundle that could not be deleted is not loaded again in
  // this run.
  st.loaded = true;
  return {};
}

void announce_cloud_session(App& app) {
  CloudState& st = cloud_state(app);
  CloudSessionInfo info;
  {
    // The inner block frees slot_mu before the event and the hook run; a hook that reads the
    // session would otherwise deadlock.
    auto l = lock_slot(app, st);
    info = cloud_session_info(st.slot);
  }
  emit_engine_event(app, ev::CloudSessionChanged{info});
  run_hook(app, hooks_of(st).on_session_change);
}

// Both callers here hold refresh_mu, so the same refresh token is not sent by two threads at once.
std::expected<CloudSession, ApiError> refresh_cloud_session(App& app, const CloudSession& current) {
  CloudConfig cfg = cloud_config(app);
  auto client = cloud_http_client();
  if (!client) return std::unexpected(client.error());
  Json body = Json::object();
  body["refresh_token"] = current.refresh;
  HttpRequest req = cloud_request(cfg, "POST", "/auth/v1/token?grant_type=refresh_token", body);
  auto resp = client->send(req);
  if (!resp) return std::unexpected(network_error("refresh", resp.error().text));
  if (!is_success(resp->status)) {
    long st = resp->status;
    // Only a 4xx other than 408 and 429 signs the user out. A 400 does, while a 429 or 503 returns
    // an error and keeps the session.
    if (st < 400 || st >= 500 || st == 408 || st == 429) return std::unexpected(cloud_auth_error(st, resp->body));
    // The cloud refused the refresh token: the user is signed out.
    log_info("cloud", "session refused at renewal; signed out", {{"status", st}});
    (void)persist_cloud_session(app, std::nullopt);
    // The caller still holds refresh_mu here, so the session-change hook must not call
    // require_session on this thread.
    announce_cloud_session(app);
    return std::unexpected(not_signed_in_error());
  }
  auto parsed = parse_auth_response(resp->body);
  if (!parsed) {
    return std::unexpected(cloud_failure(ApiErrorCode::Internal, "cloud: refresh json: " + parsed.error(), false));
  }
  auto next = session_from_auth_response(*parsed, cloud_state(app).now(), current);
  if (!next) return std::unexpected(next.error());
  if (auto p = persist_cloud_session(app, *next); !p) return std::unexpected(p.error());
  return next;
}

std::expected<std::string, ApiError> ensure_fresh_session(App& app) {
  CloudState& st = cloud_state(app);
  auto copy = current_cloud_session(app);
  if (!copy) return std::unexpected(not_signed_in_error());
  if (!session_needs_refresh(*copy, st.now())) return copy->access;
  std::lock_guard refresh(st.refresh_mu);
  copy = current_cloud_session(app);
  if (!copy) return std::unexpected(not_signed_in_error());
  // Another caller may have renewed it while this one waited.
  if (!session_needs_refresh(*copy, st.now())) return copy->access;
  auto next = refresh_cloud_session(app, *copy);
  if (next) return next->access;
  // A refused renewal has signed the user out: never fall back then.
  const bool refused = next.error() == not_signed_in_error();
  // Renewal starts at least 60 seconds early, so after a passing failure the old token may still
  // work. It is used only with more than 5 seconds left: at now = 1000, an expiry of 1006 passes
  // and 1005 does not.
  if (!refused && next.error().retryable.value_or(false) && copy->expiry > st.now() + 5) return copy->access;
  return std::unexpected(next.error());
}

std::expected<std::string, ApiError> require_session(App& app) {
  CloudState& st = cloud_state(app);
  std::lock_guard refresh(st.refresh_mu);
  // Read under refresh_mu, so a caller that had to wait sends the refresh token stored by the
  // latest renewal, not an older one.
  auto copy = current_cloud_session(app);
  if (!copy) return std::unexpected(not_signed_in_error());
  auto next = refresh_cloud_session(app, *copy);
  if (!next) return std::unexpected(next.error());
  return next->access;
}

std::expected<void, ApiError> end_cloud_session(App& app) {
  if (auto s = current_cloud_session(app)) {
    // Best effort: the session ends here whatever the cloud answers.
    CloudConfig cfg = cloud_config(app);
    if (auto client = cloud_http_client()) {
      HttpRequest req = cloud_request(cfg, "POST", "/auth/v1/logout?scope=local");
      with_bearer(req, s->access);
      (void)client->send(req);
    }
  }
  auto forgotten = persist_cloud_session(app, std::nullopt);
  // Must follow the clearing above, because the announcement reads the slot to report who is
  // signed in.
  announce_cloud_session(app);
  return forgotten;
}

CloudSessionInfo cloud_sign_out_blocking(App& app) {
  (void)end_cloud_session(app);
  return CloudSessionInfo{};
}

std::expected<Json, ApiError> run_cloud_task(const std::function<std::expected<Json, ApiError>()>& job) {
  // Exceptions from the job end here and become errors marked as not retryable.
  try {
    return job();
  } catch (const std::exception& e) {
    return std::unexpected(cloud_failure(ApiErrorCode::Internal, std::string("cloud task: ") + e.what(), false));
  } catch (...) {
    return std::unexpected(cloud_failure(ApiErrorCode::Internal, "cloud task: unknown failure", false));
  }
}

}  // namespace tovel
