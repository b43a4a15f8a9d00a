/*
 * Calls named procedures on the cloud's REST service and turns each reply into JSON or an
 * ApiError. call_cloud_rpc checks the name against a fixed table, takes an access token from the
 * session code, posts the arguments through rpc_send, and repeats the request once with a renewed
 * token after a 401. Failing replies go through rpc_failure, which combines the HTTP status with
 * the error fields in the body. Nothing here changes between calls; the sign-in state belongs to
 * the session code.
 */
#include "cloud/rpc.h"

#include <algorithm>
#include <array>

#include "cloud/client.h"
#include "cloud/config.h"
#include "cloud/errors.h"
#include "cloud/session.h"
#include "tovel/core/text.h"

namespace tovel {

namespace {

// The size must be kept equal to the number of names. One name too many fails to compile, but a
// size too large fills the rest with empty strings, and is_allowed_rpc would then accept an empty
// name.
constexpr std::array<std::string_view, 165> kAllowList = {
    "slug_available",
    "create_company",
    "my_companies",
    "set_active_org",
    "get_setup",
    "save_setup_step",
    "complete_setup",
    "update_company",
    "update_my_profile",
    "upsert_teams",
    "set_org_chips",
    "add_domain",
    "create_invites",
    "revoke_invite",
    "accept_invite",
    "remove_member",
    "set_member_role",
    "get_me",
    "list_profiles",
    "list_directory",
    "team_directory",
    "update_my_details",
    "my_skills",
    "admin_update_person",
    "remove_person",
    "read_person_private",
    "list_functions",
    "set_functions",
    "admin_list_teams",
    "list_sub_teams",
    "create_team",
    "update_team",
    "delete_team",
    "attach_sub_team",
    "detach_sub_team",
    "set_team_lead",
    "list_categories",
    "create_category",
    "update_category",
    "delete_category",
    "add_default_categories",
    "list_ranks",
    "create_rank",
    "update_rank",
    "delete_rank",
    "reorder_ranks",
    "list_skill_categories",
    "create_skill_category",
    "update_skill_category",
    "delete_skill_category",
    "list_tags",
    "create_tag",
    "delete_tag",
    "list_all_skills",
    "set_person_skill",
    "set_person_skill_tier",
    "remove_person_skill",
    "get_my_chips",
    "set_my_chip",
    "set_my_chip_config",
    "admin_list_chips",
    "admin_set_chip",
    "admin_set_chip_grants",
    "admin_demo_group",
    "admin_set_demo_member",
    "pd_revision",
    "pd_list",
    "pd_get",
    "pd_put",
    "pd_delete",
    "pd_set_acl",
    "notif_list",
    "notif_mark_read",
    "notif_read_one",
    "notif_dismiss",
    "notif_clear",
    "notif_send",
    "notif_mutes_get",
    "notif_mutes_set",
    "flow_http",
    "pf_upload_check",
    "pf_register",
    "pf_list",
    "pf_versions",
    "pf_download",
    "pf_restore",
    "pf_delete",
    "pf_set_acl",
    "pf_get_config",
    "pf_set_config",
    "pf_gc",
    "bk_http",
    "papers_http",
    "employee_list",
    "employee_file",
    "employee_contract_download",
    "hr_update_person",
    "hr_set_photo",
    "person_record_save",
    "person_record_delete",
    "person_record_verify",
    "person_record_acknowledge",
    "person_record_history",
    "benefit_plans_list",
    "benefit_plan_save",
    "person_benefit_save",
    "benefit_costs",
    "pay_change_raise",
    "pay_change_list",
    "pay_change_decide",
    "pay_change_cancel",
    "pay_details_call",
    "letter_templates_list",
    "letter_template_save",
    "inv_http",
    "get_flow_owner",
    "transfer_flow_owner",
    "my_account_state",
    "my_self_service",
    "my_billing",
    "my_billing_profile_set",
    "my_billing_checkout",
    "report_client_state",
    "report_client_error",
    "support_create_ticket",
    "support_send_diagnostics",
    "my_support_tickets",
    "my_support_ticket",
    "support_reply",
    "support_rate",
    "support_attach",
    "support_attachment",
    "support_set_status",
    "support_desk_info",
    "help_books",
    "help_page",
    "help_search",
    "support_whatsapp_consent",
    "get_company_profile",
    "save_company_profile",
    "get_app_appearance",
    "admin_set_company_background",
    "company_letterhead",
    "company_letterhead_save",
    "admin_set_company_logo",
    "set_company_legal_form",
    "compliance_calendar",
    "agent_settings",
    "agent_settings_set",
    "agent_connections_list",
    "agent_connection_revoke",
    "agent_audit_list",
    "agent_my_apps",
    "agent_my_app_revoke",
    "gov_forms_current",
    "gov_form_template",
    "gov_form_company_facts",
    "gov_form_save_company_facts",
    "gov_form_person",
    "gov_form_save_person",
    "gov_form_save_overrides",
    "chip_trash",
    "chip_trash_restore",
    "company_requests",
    "company_request_decide",
};

struct DbCode {
  std::string_view code;
  ApiErrorCode api;
};
// A code found here replaces the class chosen from the HTTP status. For example, a 403 with
// "42501" becomes PermissionDenied, while a 403 with an unlisted code stays InvalidArgument.
constexpr DbCode kDbCodes[] = {
    {"42501", ApiErrorCode::PermissionDenied}, {"28000", ApiErrorCode::InvalidState},
    {"22023", ApiErrorCode::InvalidArgument},  {"23505", ApiErrorCode::InvalidArgument},
    {"23514", ApiErrorCode::InvalidArgument},  {"22P02", ApiErrorCode::InvalidArgument},
    {"54000", ApiErrorCode::InvalidArgument},
};

// Tab and printable ASCII only: anything else is not kept.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

// Strips spaces and tabs only. A blank value comes out empty, which rpc_failure treats as no delay
// given.
std::string trim_ascii_ws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

// Makes one attempt. Only a transport failure is an error here; a reply with a failing status is
// returned as a response so that the caller can act on a 401. The name goes into the path
// unescaped, so it must have passed the allow-list first.
std::expected<HttpResponse, ApiError> rpc_send(const HttpClient& client, const CloudConfig& cfg,
                                               std::string_view name, const Json& args, const std::string& token) {
  HttpRequest req = cloud_request(cfg, "POST", "/rest/v1/rpc/" + std::string(name), args);
  with_bearer(req, token);
  auto resp = client.send(req);
  if (!resp) return std::unexpected(network_error(name, resp.error().text));
  return std::move(*resp);
}

}  // namespace

// The span views the static table, so it stays valid for the whole run and needs no copy.
std::span<const std::string_view> rpc_allow_list() { return kAllowList; }

bool is_allowed_rpc(std::string_view name) {
  return std::find(kAllowList.begin(), kAllowList.end(), name) != kAllowList.end();
}

ApiError rpc_not_allowed(std::string_view name) {
  return cloud_failure(ApiErrorCode::PermissionDenied,
                       "cloud: `" + std::string(name) + "` is not an allowed Tovel Cloud call", false);
}

// Works with whatever the body offers. Status 409 with code "23505" and message "taken" gives
// "pg:23505: taken". Status 503 with neither field and a retry_after of " 30 " gives "pg:http_503:
// HTTP 503 (retry after 30s)".
ApiError rpc_failure(long status, std::string_view body, const std::optional<std::string>& retry_after) {
  Json obj = body_object(body);
  std::string code;
  if (auto it = obj.find("code"); it != obj.end() && it->is_string()) code = it->get<std::string>();
  std::string message = "HTTP " + std::to_string(status);
  if (auto it = obj.find("message"); it != obj.end() && it->is_string()) message = it->get<std::string>();
  std::string suffix;
  if (retry_after) {
    std::string v = trim_ascii_ws(*retry_after);
    // Only a plain number of seconds is shown; the header's date form, or any other text, leaves
    // the suffix empty.
    if (!v.empty() && std::all_of(v.begin(), v.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
      suffix = " (retry after " + v + "s)";
    }
  }
  ApiErrorCode api = status >= 500 ? ApiErrorCode::Internal : ApiErrorCode::InvalidArgument;
  // This overrides the class even for a 5xx, but not the retry flag, which follows the status
  // alone: a 500 with "23505" is InvalidArgument and still retryable.
  for (const auto& d : kDbCodes) {
    if (code == d.code) api = d.api;
  }
  if (code.empty()) code = "http_" + std::to_string(status);
  return cloud_failure(api, "pg:" + code + ": " + message + suffix, status == 429 || status >= 500);
}

// The name is checked before anything else, so a refused call neither renews the session nor
// reaches the network.
std::expected<Json, ApiError> call_cloud_rpc(App& app, std::string_view name, const Json& args) {
  if (!is_allowed_rpc(name)) return std::unexpected(rpc_not_allowed(name));
  CloudConfig cfg = cloud_config(app);
  auto client = cloud_http_client();
  if (!client) return std::unexpected(client.error());
  auto token = ensure_fresh_session(app);
  if (!token) return std::unexpected(token.error());
  auto resp = rpc_send(*client, cfg, name, args, *token);
  if (resp && resp->status == 401) {
    // The server refused a token that looked fresh by its expiry, so this renews without looking
    // at the expiry. If renewal fails, its error replaces the 401; a second 401 is not retried and
    // becomes an ordinary failure below.
    auto renewed = require_session(app);
    if (!renewed) return std::unexpected(renewed.error());
    resp = rpc_send(*client, cfg, name, args, *renewed);
  }
  if (!resp) return std::unexpected(resp.error());
  if (!is_success(resp->status)) {
    std::optional<std::string> retry_after = resp->header("retry-after");
    if (retry_after && !visible_ascii(*retry_after)) retry_after.reset();
    return std::unexpected(rpc_failure(resp->status, resp->body, retry_after));
  }
  // An empty body is not valid JSON, so it has to be answered before the strict parser sees it.
  if (is_blank(resp->body)) return Json(nullptr);
  auto parsed = parse_json_strict(resp->body);
  if (!parsed) {
    return std::unexpected(cloud_failure(ApiErrorCode::Internal,
                                         "cloud: " + std::string(name) + " json: " + parsed.error(), false));
  }
  return std::move(*parsed);
}

}  // namespace tovel
