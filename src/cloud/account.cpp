/*
 * Sends signed-in requests to the cloud's auth endpoints and works out two-factor state from the
 * replies. Requests pass from cloud_auth_json through cloud_auth_request to send_auth, which adds
 * the token; status and JSON are judged on the way back. The factor helpers take the user object
 * such a request returns and tolerate missing or mistyped fields. mfa_challenge_and_verify also
 * replaces the stored session, so a token obtained before it should not be kept in use afterwards.
 */
#include "cloud/account.h"

#include <algorithm>

#include "cloud/client.h"
#include "cloud/config.h"
#include "cloud/errors.h"
#include "cloud/session.h"
#include "tovel/core/base64.h"
#include "tovel/core/json.h"
#include "tovel/core/text.h"
#include "tovel/core/time.h"

namespace tovel {

namespace {


// Only a transport failure is an error here; an HTTP error status comes back as a normal response
// for the caller to judge.
std::expected<HttpResponse, ApiError> send_auth(const HttpClient& client, const CloudConfig& cfg,
                                                const std::string& method, const std::string& path,
                                                const std::optional<Json>& body, const std::string& token) {
  HttpRequest req = cloud_request(cfg, method, "/auth/v1/" + path, body);
  with_bearer(req, token);
  auto resp = client.send(req);
  if (!resp) return std::unexpected(network_error(path, resp.error().text));
  return std::move(*resp);
}

std::string created_at_key(const Json& factor) {
  auto it = factor.find("created_at");
  return it != factor.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> text_id(const Json& factor) {
  auto it = factor.find("id");
  if (it == factor.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

// Sends at most twice. A 401 leads to one more attempt with the token from require_session, and
// the second answer is returned whatever its status. Transport errors are not retried.
std::expected<HttpResponse, ApiError> cloud_auth_request(App& app, const std::string& method, const std::string& path,
                                                         const std::optional<Json>& body) {
  CloudConfig cfg = cloud_config(app);
  auto client = cloud_http_client();
  if (!client) return std::unexpected(client.error());
  auto token = ensure_fresh_session(app);
  if (!token) return std::unexpected(token.error());
  auto resp = send_auth(*client, cfg, method, path, body, *token);
  if (!resp || resp->status != 401) return resp;
  auto renewed = require_session(app);
  if (!renewed) return std::unexpected(renewed.error());
  return send_auth(*client, cfg, method, path, body, *renewed);
}

// A blank body on success becomes JSON null, so callers must check for an object before looking up
// fields.
std::expected<Json, ApiError> cloud_auth_json(App& app, const std::string& method, const std::string& path,
                                              const std::optional<Json>& body) {
  auto resp = cloud_auth_request(app, method, path, body);
  if (!resp) return std::unexpected(resp.error());
  if (!is_success(resp->status)) return std::unexpected(cloud_auth_error(resp->status, resp->body));
  if (is_blank(resp->body)) return Json(nullptr);
  auto parsed = parse_json_strict(resp->body);
  if (!parsed) {
    return std::unexpected(
        cloud_failure(ApiErrorCode::Internal, "cloud: " + path + " json: " + parsed.error(), false));
  }
  return std::move(*parsed);
}

// Returns copies in the order the user object lists them; the functions below that pick the first
// verified factor depend on that order.
std::vector<Json> totp_factors(const Json& user) {
  std::vector<Json> out;
  if (!user.is_object()) return out;
  auto it = user.find("factors");
  if (it == user.end() || !it->is_array()) return out;
  for (const Json& f : *it) {
    if (!f.is_object()) continue;
    auto t = f.find("factor_type");
    if (t != f.end() && t->is_string() && t->get_ref<const std::string&>() == "totp") out.push_back(f);
  }
  return out;
}

bool is_verified_factor(const Json& factor) {
  auto it = factor.find("status");
  return it != factor.end() && it->is_string() && it->get_ref<const std::string&>() == "verified";
}

// Empty both when no factor is verified and when the first verified one has no text id.
std::optional<std::string> verified_totp_factor_id(const Json& user) {
  for (const Json& f : totp_factors(user)) {
    if (is_verified_factor(f)) return text_id(f);
  }
  return std::nullopt;
}

// Factors without a text id are left out, as there is nothing to address them by.
std::vector<std::string> unverified_totp_factor_ids(const Json& user) {
  std::vector<std::string> out;
  for (const Json& f : totp_factors(user)) {
    if (is_verified_factor(f)) continue;
    if (auto id = text_id(f)) out.push_back(*id);
  }
  return out;
}

// Compares the timestamps as text, which matches time order as long as they share one ISO 8601
// format and offset. Factors without a date have an empty key and come first; equal keys keep
// their order.
void sort_factors_by_created_at(std::vector<Json>& factors) {
  std::stable_sort(factors.begin(), factors.end(),
                   [](const Json& a, const Json& b) { return created_at_key(a) < created_at_key(b); });
}

// Takes the part between the first and second dot: "h.p.s" gives "p". A token with a single dot is
// read to its end. The signature is not verified, so the claims must not be used to grant access.
std::optional<Json> token_claims(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(first + 1);
  std::string_view segment = rest.substr(0, rest.find('.'));
  auto bytes = base64url_decode(segment);
  if (!bytes) return std::nullopt;
  auto claims = parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims || !claims->is_object()) return std::nullopt;
  return std::move(*claims);
}

// `now` and the token's timestamps are in seconds, the times in the result in milliseconds. With a
// latest check at 1000000 and `now` 1040000, the difference 40000 is below 43200 (12 hours), so
// verifiedRecently is true, verifiedAt is 1000000000 and validUntil is 1043200000. At a difference
// of exactly 43200 it is no longer recent and validUntil is null.
Json mfa_status_from(const Json& user, std::string_view access_token, std::uint64_t now) {
  std::optional<std::int64_t> enrolled_at;
  bool enrolled = false;
  for (const Json& f : totp_factors(user)) {
    if (!is_verified_factor(f)) continue;
    enrolled = true;
    auto it = f.find("created_at");
    if (it != f.end() && it->is_string()) {
      if (auto t = parse_iso8601(it->get_ref<const std::string&>())) enrolled_at = t->secs * 1000;
    }
    // The first verified factor decides, even if its date is missing or unreadable; enrolledAt is
    // then null while enrolled stays true.
    break;
  }
  // Display only: the token's claims are decoded here without any check.
  std::optional<std::int64_t> latest;
  if (auto claims = token_claims(access_token)) {
    auto aal = claims->find("aal");
    bool aal2 = aal != claims->end() && aal->is_string() && aal->get_ref<const std::string&>() == "aal2";
    auto amr = claims->find("amr");
    // Without the "aal2" level the list of methods is ignored, and the session counts as not
    // verified.
    if (aal2 && amr != claims->end() && amr->is_array()) {
      for (const Json& e : *amr) {
        if (!e.is_object()) continue;
        auto m = e.find("method");
        auto ts = e.find("timestamp");
        if (m == e.end() || !m->is_string() || m->get_ref<const std::string&>() != "totp") continue;
        if (ts == e.end() || !ts->is_number_integer()) continue;
        // A larger value would not fit the signed type read below, so the entry is skipped.
        if (ts->is_number_unsigned() && ts->get<std::uint64_t>() > INT64_MAX) continue;
        std::int64_t t = ts->get<std::int64_t>();
        // Keeps the greatest timestamp, so the order of the entries does not matter.
        if (!latest || t > *latest) latest = t;
      }
    }
  }
  const bool recent = latest && static_cast<std::int64_t>(now) - *latest < 43200;
  Json j = Json::object();
  j["enrolled"] = enrolled;
  j["enrolledAt"] = enrolled_at ? Json(*enrolled_at) : Json(nullptr);
  j["graceEndsAt"] = nullptr;
  j["recoveryCodesLeft"] = 0;
  j["required"] = false;  // never learned here; see the comment above
  j["validUntil"] = recent ? Json(*latest * 1000 + 43200000) : Json(nullptr);
  j["verifiedAt"] = latest ? Json(*latest * 1000) : Json(nullptr);
  j["verifiedRecently"] = recent;
  return j;
}

std::expected<Json, ApiError> read_mfa_status(App& app) {
  auto user = cloud_auth_json(app, "GET", "user");
  if (!user) return std::unexpected(user.error());
  // Asked for after the request, because a 401 on the way may have led to another token.
  auto token = ensure_fresh_session(app);
  if (!token) return std::unexpected(token.error());
  return mfa_status_from(*user, *token, cloud_state(app).now());
}

// Two requests: the first creates a challenge, the second answers it with the user's code and
// returns a new session. An error at one step ends the call before the stored session is replaced.
std::expected<void, ApiError> mfa_challenge_and_verify(App& app, const std::string& factor_id,
                                                       const std::string& code) {
  auto challenge = cloud_auth_json(app, "POST", "factors/" + factor_id + "/challenge", Json::object());
  if (!challenge) return std::unexpected(challenge.error());
  auto cid = challenge->is_object() ? challenge->find("id") : challenge->end();
  // The order of the tests matters: `cid` may be the end iterator and must not be read until the
  // first two have passed.
  if (!challenge->is_object() || cid == challenge->end() || !cid->is_string()) {
    return std::unexpected(cloud_failure(ApiErrorCode::Internal, "cloud: no challenge id", false));
  }
  Json body = Json::object();
  body["challenge_id"] = cid->get<std::string>();
  body["code"] = code;
  auto reply = cloud_auth_json(app, "POST", "factors/" + factor_id + "/verify", body);
  if (!reply) return std::unexpected(reply.error());
  // Read only now, since the requests above can themselves change the stored session.
  auto previous = current_cloud_session(app);
  // parse_auth_response takes text, so the parsed reply is written out again.
  auto parsed = parse_auth_response(reply->dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!parsed) {
    return std::unexpected(
        cloud_failure(ApiErrorCode::Internal, "cloud: mfa session json: " + parsed.error(), false));
  }
  auto next = session_from_auth_response(*parsed, cloud_state(app).now(), previous);
  if (!next) return std::unexpected(next.error());
  // Saved before it is announced, so listeners are not told of a session that could not be stored.
  if (auto p = persist_cloud_session(app, *next); !p) return std::unexpected(p.error());
  announce_cloud_session(app);
  return {};
}

}  // namespace tovel
