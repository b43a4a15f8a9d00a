/*
 * Turns two-step sign-in on and off through the cloud's authentication service. Enrolling,
 * verifying and removing each begin by fetching the user afresh and choose the factor from that
 * reply, so nothing has to be remembered between calls. Enrolling creates a factor that mfa_verify
 * then has to prove with a code. The digits passed to mfa_verify and mfa_unenroll are expected to
 * come from check_mfa_code, as neither checks them again.
 */
#include "cloud/mfa.h"

#include "app_config.h"
#include "cloud/account.h"
#include "cloud/errors.h"
#include "cloud/sign_in.h"

namespace tovel {

namespace {

ApiError refusal(std::string message) {
  return cloud_failure(ApiErrorCode::InvalidArgument, std::move(message), false);
}

// Falls back to a fixed name, so the issuer sent to the service is not empty when the app has no
// product name.
std::string issuer_name() {
  const std::string& name = app_config().productName;
  return name.empty() ? "Tovel" : name;
}

// Answering null for a non-object lets lookups be chained: without "totp" in the reply, the later
// lookups of "uri" and "secret" give null too.
Json member_or_null(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

}  // namespace

// Separators are dropped before counting, so "123 456" passes as "123456" while five or seven
// digits are refused.
std::expected<std::string, ApiError> check_mfa_code(std::string_view code) {
  std::string digits = digits_only(code);
  if (digits.size() != 6) return std::unexpected(refusal("cloud:mfa_invalid_code: enter the 6-digit code from your app"));
  return digits;
}

std::expected<Json, ApiError> mfa_enroll(App& app) {
  auto user = cloud_auth_json(app, "GET", "user");
  if (!user) return std::unexpected(user.error());
  // Tested before the deletions below, so a refused enrolment changes nothing.
  if (verified_totp_factor_id(*user)) return std::unexpected(refusal("cloud:mfa_already_on: two-step sign-in is already on"));
  for (const std::string& id : unverified_totp_factor_ids(*user)) {
    (void)cloud_auth_request(app, "DELETE", "factors/" + id);
  }
  const std::string issuer = issuer_name();
  Json account = member_or_null(*user, "email");
  Json body = Json::object();
  body["factor_type"] = "totp";
  body["friendly_name"] = issuer + " authenticator";
  body["issuer"] = issuer;
  auto created = cloud_auth_json(app, "POST", "factors", body);
  if (!created) return std::unexpected(created.error());
  Json totp = member_or_null(*created, "totp");
  Json out = Json::object();
  // A user without an email is shown as an empty string, not null.
  out["account"] = account.is_string() ? account : Json("");
  out["issuer"] = issuer;
  out["otpauthUri"] = member_or_null(totp, "uri");
  out["secret"] = member_or_null(totp, "secret");
  return out;
}

std::expected<Json, ApiError> mfa_verify(App& app, const std::string& digits) {
  auto user = cloud_auth_json(app, "GET", "user");
  if (!user) return std::unexpected(user.error());
  std::optional<std::string> factor;
  std::vector<Json> unverified;
  bool verified_seen = false;
  for (const Json& f : totp_factors(*user)) {
    if (is_verified_factor(f)) {
      // The first verified factor decides and later ones are ignored. If its id is not a string,
      // the choice falls through to the unverified factors.
      if (!verified_seen) {
        verified_seen = true;
        auto id = f.find("id");
        if (id != f.end() && id->is_string()) factor = id->get<std::string>();
      }
    } else {
      unverified.push_back(f);
    }
  }
  if (!factor && !unverified.empty()) {
    // Sorting puts the newest last, which is why back() is taken.
    sort_factors_by_created_at(unverified);
    auto id = unverified.back().find("id");
    if (id != unverified.back().end() && id->is_string()) factor = id->get<std::string>();
  }
  if (!factor) return std::unexpected(refusal("cloud:mfa_not_set_up: set up two-step sign-in first"));
  if (auto v = mfa_challenge_and_verify(app, *factor, digits); !v) return std::unexpected(v.error());
  return read_mfa_status(app);
}

std::expected<Json, ApiError> mfa_unenroll(App& app, const std::string& digits) {
  auto user = cloud_auth_json(app, "GET", "user");
  if (!user) return std::unexpected(user.error());
  auto factor = verified_totp_factor_id(*user);
  if (!factor) return std::unexpected(refusal("cloud:mfa_not_set_up: two-step sign-in is already off"));
  // A wrong code returns here, before the DELETE, so two-step sign-in stays on.
  if (auto v = mfa_challenge_and_verify(app, *factor, digits); !v) return std::unexpected(v.error());
  if (auto d = cloud_auth_json(app, "DELETE", "factors/" + *factor); !d) return std::unexpected(d.error());
  return read_mfa_status(app);
}

}  // namespace tovel
