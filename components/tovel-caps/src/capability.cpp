/*
 * Decides whether a plugin may use a capability, and holds the name check and error texts that go
 * with it. A capability is looked up first by its namespace in a fixed table, then as a whole
 * string in the plugin's grants. File-system errors keep their own kinds until they are converted
 * to text or to an API error here.
 */
#include "tovel/caps/capability.h"

#include <array>
#include <cstdio>
#include <span>

namespace tovel::caps {

namespace {

constexpr std::array<CapabilityNamespace, 32> kNamespaces{{
    {"fs", 1},         {"assets", 1},     {"blob", 1},       {"dialog", 1},     {"llm", 0},
    {"store", 1},      {"events", 1},     {"data", 1},       {"sync", 1},       {"bus", 1},
    {"knowledge", 3},  {"window", 1},     {"files", 4},      {"opener", 1},     {"localfs", 1},
    {"substance", 2},  {"media", 1},      {"secrets", 1},    {"http", 1},       {"oauth", 1},
    {"bridge", 2},     {"proc", 0},       {"mcp", 1},        {"mcp-export", 1}, {"tools", 0},
    {"realtime", 0},   {"serverData", 0}, {"schedule", 1},   {"webhooks", 1},   {"backup", 1},
    {"bookstack", 1},  {"notify", 0},
}};

ApiError not_retryable(ApiErrorCode code, std::string message) { return ApiError{code, std::move(message), false}; }

}  // namespace

std::span<const CapabilityNamespace> capability_namespaces() { return kNamespaces; }

// Zero is ambiguous: unknown names get it, but so do listed rows such as "llm". To learn whether a
// name is registered, search the table as check_capability does.
std::uint32_t namespace_version(std::string_view ns) {
  for (const auto& row : kNamespaces) {
    if (row.name == ns) return row.version;
  }
  return 0;
}

// Leaves a name usable as a single path component: separators are outside the accepted set, and
// the two dot names that would point at the current or parent folder are refused. Other dotted
// names such as "..." or ".x" pass. The limit of 128 counts bytes.
bool is_valid_segment(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, ApiError> check_capability(const GrantSource& grants, std::string_view plugin_id,
                                               std::string_view capability) {
  // Without a colon, find gives npos and the whole string is the namespace; "data:doc" gives
  // "data".
  std::string_view ns = capability.substr(0, capability.find(':'));
  bool registered = false;
  for (const auto& row : kNamespaces) registered = registered || row.name == ns;
  // Tested before the grants, so a misspelt namespace in the host is reported as an internal error
  // and not blamed on the plugin.
  if (!registered) {
    return std::unexpected(not_retryable(
        ApiErrorCode::Internal, "host bug: '" + std::string(capability) + "' is not a registered capability namespace"));
  }
  auto set = grants.usable_plugin_grants(plugin_id);
  if (!set) {
    return std::unexpected(not_retryable(ApiErrorCode::InvalidArgument,
                                         "plugin '" + std::string(plugin_id) + "' is not installed / not compatible"));
  }
  // The match is exact: a grant of "http:a.example" covers neither "http:b.example" nor plain
  // "http".
  if (!set->contains(std::string(capability))) {
    return std::unexpected(not_retryable(ApiErrorCode::PermissionDenied, "plugin '" + std::string(plugin_id) +
                                                                             "' did not declare the '" +
                                                                             std::string(capability) + "' capability"));
  }
  return {};
}

// The same two grant checks as check_capability for one fixed capability, without the table lookup
// and with its own denial wording.
std::expected<void, ApiError> require_data_doc(const GrantSource& grants, std::string_view plugin_id) {
  auto set = grants.usable_plugin_grants(plugin_id);
  if (!set) {
    return std::unexpected(not_retryable(ApiErrorCode::InvalidArgument,
                                         "plugin '" + std::string(plugin_id) + "' is not installed / not compatible"));
  }
  if (!set->contains("data:doc")) {
    return std::unexpected(not_retryable(ApiErrorCode::PermissionDenied,
                                         "plugin '" + std::string(plugin_id) + "' did not declare the data:doc capability"));
  }
  return {};
}

std::string to_text(const FsError& e) {
  switch (e.kind) {
    case FsError::Kind::NotBound:
      return "fs alias '" + e.detail + "' is not bound";
    case FsError::Kind::Denied:
      return "denied: " + e.detail;
    case FsError::Kind::Placeholder:
      return "'" + e.detail + "' is a cloud placeholder \u2014 reading would hydrate it";
    case FsError::Kind::Io:
      return "io: " + e.detail;
  }
  return "io: " + e.detail;
}

// Only a denial counts as the caller's bad argument; unbound aliases, placeholders and I/O
// failures all become internal errors.
ApiError fs_error_text(const FsError& e) {
  return not_retryable(e.kind == FsError::Kind::Denied ? ApiErrorCode::InvalidArgument : ApiErrorCode::Internal,
                       to_text(e));
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Reading bytes as unsigned matters: as negative chars, UTF-8 bytes would fall below 0x20 and be
  // escaped. As it is, they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace tovel::caps
