#pragma once
// The nine kinds of failure of the studio network and their display texts.
#include <string>
#include <string_view>

#include "tovel/core/json.h"

namespace tovel::net {

enum class NetErrorKind {
  NotConfigured,
  ConfInvalid,
  TunnelUnavailable,
  ServerUnreachable,
  NotAllowed,
  DialFailed,
  HelperMissing,
  HelperCrashed,
  KeyStoreUnavailable,
};

struct NetError {
  NetErrorKind kind = NetErrorKind::NotConfigured;
  std::string detail;  // empty (and ignored) for kinds without one

  // Codes equal and, for kinds with a detail, details equal byte for byte.
  bool operator==(const NetError& other) const;
};

NetError net_error(NetErrorKind kind, std::string detail = {});
bool has_detail(NetErrorKind kind);
// The code string: "notConfigured", "confInvalid", ...
std::string_view net_error_code(NetErrorKind kind);
std::string describe_net_error(const NetError& e);
// {"code": ..., "message": ...}
Json net_error_json(const NetError& e);

}  // namespace tovel::net
