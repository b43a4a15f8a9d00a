#pragma once
// The signed-in cloud session: one slot per application, filled from the key
// store at its first use, renewed before it runs out (one renewal at a time),
// stored back after every change, announced to the interface and to agent
// access, and ended by signing out.
//
// Locks, always in this order: the refresh lock (held for a whole renewal,
// request included), the store lock (key store write and slot replacement
// together, so memory and key store never disagree), the slot lock (held
// only to copy in or out; never across a request).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tovel/core/api_error.h"
#include "tovel/core/engine_event.h"
#include "tovel/core/json.h"

namespace tovel {

class App;

struct CloudSession {
  std::string access;   // the access token (a JSON Web Token)
  std::string refresh;  // the refresh token
  std::string user_id;
  std::optional<std::string> email;
  std::uint64_t expiry = 0;  // when `access` expires, seconds since the epoch
  friend bool operator==(const CloudSession&, const CloudSession&) = default;
};

// The token reply of verification, second-factor verification and renewal.
struct AuthUser {
  std::string id;
  std::optional<std::string> email;
};
struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::int64_t> expires_at;
  std::optional<AuthUser> user;
};

// Strict: a missing required key or a key given twice fails with the
// reader's text.
std::expected<AuthResponse, std::string> parse_auth_response(std::string_view text);

// The key store copy ("Bundle"): compact JSON with the keys access, refresh,
// expiry, user_id, email (null when absent).
std::string bundle_json(const CloudSession& s);
// nullopt for anything that is not such an object; "email" may be missing.
std::optional<CloudSession> session_from_bundle(std::string_view text);

// Service "{identifier}/cloud", account "session".
std::string cloud_keychain_service();
inline constexpr const char* kCloudKeychainAccount = "session";

// 32-bit FNV-1a over the UTF-16 code units of a UTF-8 text.
std::uint32_t fnv1a_utf16(std::string_view utf8);
// The renewal margin, 60 to 600 s, fixed for a given access token.
std::uint64_t renewal_margin_secs(std::string_view access);
// True when `expiry` is at most now + margin.
bool session_needs_refresh(const CloudSession& s, std::uint64_t now);

// Tokens from the reply; the user from the reply, else from `previous`, else
// internal "cloud: sign-in response had no user"; the expiry from
// "expires_at", else now + "expires_in", else now + 3600.
std::expected<CloudSession, ApiError> session_from_auth_response(const AuthResponse& r, std::uint64_t now,
                                                                 const std::optional<CloudSession>& previous);

CloudSessionInfo cloud_session_info(const std::optional<CloudSession>& s);

// What agent access does when the session changes. The cloud client calls
// these when set and otherwise does nothing; agent access registers its own
// with set_cloud_agent_hooks at start-up. Their failures never reach the
// cloud client. A hook may run while a renewal holds the refresh lock, so it
// must not renew the session on the calling thread (hand such work to a
// task).
struct CloudAgentHooks {
  // After every announced change (sign-in, sign-out, second-factor
  // verification, refused renewal); never after a routine renewal.
  std::function<void(App&)> on_session_change;
  // When cloud_session finds a user signed in (starts agent access if it is
  // enabled and not running).
  std::function<void(App&)> on_signed_in;
};
void set_cloud_agent_hooks(App& app, CloudAgentHooks hooks);
// Runs the on_signed_in hook, if any.
void notify_agent_signed_in(App& app);

// The session state of one application (created on first use).
struct CloudState {
  std::mutex refresh_mu;
  std::mutex store_mu;
  std::mutex slot_mu;
  bool loaded = false;
  std::optional<CloudSession> slot;
  std::mutex hooks_mu;
  CloudAgentHooks hooks;
  // The clock of renewal decisions (seconds since the epoch); tests set it.
  std::function<std::uint64_t()> now;
};
CloudState& cloud_state(App& app);

// A copy of the slot (the first use loads the key store copy: an absent,
// unreadable or unparsable item means signed out, silently).
std::optional<CloudSession> current_cloud_session(App& app);
// The signed-in user's id and e-mail; never touches the network.
std::optional<std::pair<std::string, std::optional<std::string>>> cloud_signed_in_user(App& app);
// The signed-in user's id, or not_signed_in_error.
std::expected<std::string, ApiError> cloud_user_id(App& app);

// With a session: registers its tokens with the log redaction, writes the
// key store copy ("keychain unavailable", "keychain write: {}"; memory then
// unchanged), then fills the slot. Without one: deletes the item (a failure
// other than absence is only logged) and empties the slot; never fails.
std::expected<void, ApiError> persist_cloud_session(App& app, const std::optional<CloudSession>& s);

// Emits cloudSessionChanged with the slot's CloudSessionInfo, then lets
// agent access react.
void announce_cloud_session(App& app);

// POST "token?grant_type=refresh_token". A transport failure, 408, 429 and
// 5xx keep the session; any other 4xx signs the user out here and in the key
// store, announces it and answers not_signed_in_error.
std::expected<CloudSession, ApiError> refresh_cloud_session(App& app, const CloudSession& current);

// The access token to use now, renewed first when due. A retryable renewal
// failure while the old token is valid for more than 5 s more answers the
// old token.
std::expected<std::string, ApiError> ensure_fresh_session(App& app);
// A forced renewal (after a 401); no fallback to the old token.
std::expected<std::string, ApiError> require_session(App& app);

// The sign-out: a best-effort logout request (its outcome ignored), then the
// session is forgotten (in memory and in the key store) and the change
// announced. The error is the key store's, when it could not forget it.
std::expected<void, ApiError> end_cloud_session(App& app);
// cloud_sign_out: end_cloud_session, whatever it met. Always {"signedIn": false}.
CloudSessionInfo cloud_sign_out_blocking(App& app);

// Runs one blocking cloud job (cloud commands are already on the blocking
// pool) and turns a job that fails to complete into internal
// "cloud task: {}", retryable false.
std::expected<Json, ApiError> run_cloud_task(const std::function<std::expected<Json, ApiError>()>& job);

}  // namespace tovel
