/*
 * Turns a network error's kind into a code and a message, both taken from one table. A kind whose
 * text has no "{}" carries no detail: building an error drops it and comparison ignores it. The
 * JSON form is put together from the same code and message functions that callers can use
 * directly.
 */
#include "tovel/net/net_error.h"

namespace tovel::net {

namespace {

struct KindText {
  std::string_view code;
  std::string_view text;  // "{}" marks the detail
};

// The texts name Windows on purpose: callers match them as they are.
constexpr KindText kTexts[] = {
    {"notConfigured", "no studio VPN config on this device"},
    {"confInvalid", "this VPN file can't be used: {}"},
    {"tunnelUnavailable", "the studio VPN is not connected ({})"},
    {"serverUnreachable", "the VPN is connected but the Tovel server didn't respond ({})"},
    {"notAllowed", "that address is outside the studio VPN"},
    {"dialFailed", "connection failed: {}"},
    {"helperMissing", "Tovel's VPN component is missing or was blocked: {}"},
    {"helperCrashed", "Tovel's VPN component stopped: {}"},
    {"keyStoreUnavailable", "can't access this device's VPN key in Windows Credential Manager: {}"},
};

// The kind's value is the row number, so the rows must keep the enum's order.
const KindText& texts(NetErrorKind k) { return kTexts[static_cast<int>(k)]; }

}  // namespace

// Must name exactly the kinds whose rows lack "{}".
bool has_detail(NetErrorKind kind) { return kind != NetErrorKind::NotConfigured && kind != NetErrorKind::NotAllowed; }

NetError net_error(NetErrorKind kind, std::string detail) {
  if (!has_detail(kind)) detail.clear();
  return NetError{kind, std::move(detail)};
}

bool NetError::operator==(const NetError& other) const {
  if (kind != other.kind) return false;
  return !has_detail(kind) || detail == other.detail;
}

std::string_view net_error_code(NetErrorKind kind) { return texts(kind).code; }

std::string describe_net_error(const NetError& e) {
  std::string_view t = texts(e.kind).text;
  auto at = t.find("{}");
  if (at == std::string_view::npos) return std::string(t);
  std::string out(t.substr(0, at));
  out += e.detail;
  // The search is not repeated, so a "{}" inside the detail stays as it is.
  out += t.substr(at + 2);
  return out;
}

Json net_error_json(const NetError& e) {
  Json j = Json::object();
  j["code"] = std::string(net_error_code(e.kind));
  j["message"] = describe_net_error(e);
  return j;
}

}  // namespace tovel::net
