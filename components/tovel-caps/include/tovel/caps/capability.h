#pragma once
// The capability gate that every chip service stands behind, the name rule
// for anything that becomes a file name or key, and the error value the file
// and store services share.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"

namespace tovel::caps {

struct CapabilityNamespace {
  std::string_view name;
  std::uint32_t version;
};

// The registered namespaces in their fixed order.
std::span<const CapabilityNamespace> capability_namespaces();
// The namespace's version, 0 when no row names it (exact, case-sensitive).
std::uint32_t namespace_version(std::string_view ns);

// 1 to 128 ASCII letters, digits, "-", "." or "_"; never "." or "..".
bool is_valid_segment(std::string_view name);

// Tells the gate what an installed chip may do, without the gate knowing the
// plug-in engine: the registry implements it.
class GrantSource {
 public:
  virtual ~GrantSource() = default;
  // The grant set of the plug-in when it is installed and usable (loaded
  // without error); nullopt otherwise.
  virtual std::optional<std::set<std::string>> usable_plugin_grants(std::string_view plugin_id) const = 0;
};

// Namespace registered, plug-in installed and usable, capability declared;
// the first failing check answers.
std::expected<void, ApiError> check_capability(const GrantSource& grants, std::string_view plugin_id,
                                               std::string_view capability);
// The document commands' gate: installed and usable, then "data:doc".
std::expected<void, ApiError> require_data_doc(const GrantSource& grants, std::string_view plugin_id);

struct FsError {
  enum class Kind { NotBound, Denied, Placeholder, Io } kind = Kind::Io;
  std::string detail;

  static FsError not_bound(std::string alias) { return {Kind::NotBound, std::move(alias)}; }
  static FsError denied(std::string why) { return {Kind::Denied, std::move(why)}; }
  static FsError placeholder(std::string path) { return {Kind::Placeholder, std::move(path)}; }
  static FsError io(std::string why) { return {Kind::Io, std::move(why)}; }
};

std::string to_text(const FsError& e);
// invalidArgument for denied, internal otherwise; retryable false.
ApiError fs_error_text(const FsError& e);

// A text in double quotes with a quote, a backslash and control characters
// escaped, as names appear inside error messages.
std::string quoted(std::string_view s);

}  // namespace tovel::caps
