/*
 * Trims and checks vault scope names; check_vault_scope builds on validate_scope and adds the
 * refusal of the main scope for plugin ids.
 */
#include "tovel/core/vault_scope.h"

#include "tovel/core/text.h"

namespace tovel {

std::expected<std::string, std::string> validate_scope(std::string_view name) {
  std::string_view t = trim_unicode_ws(name);
  // Blank input means the main scope, which is why check_vault_scope refuses a blank id too.
  if (t.empty() || t == kMainScope) return std::string(kMainScope);
  bool ok = t.size() <= 64;
  // Capital letters are refused, not folded to lower case.
  for (char c : t) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  if (!ok) return std::unexpected("invalid vault scope " + std::string(t) + " — want 1-64 chars of [a-z0-9_-]");
  return std::string(t);
}

std::expected<std::string, ApiError> check_vault_scope(std::string_view plugin_id) {
  auto scope = validate_scope(plugin_id);
  if (!scope) return std::unexpected(ApiError{ApiErrorCode::InvalidArgument, scope.error(), false});
  if (*scope == kMainScope) {
    return std::unexpected(ApiError{ApiErrorCode::InvalidArgument,
                                    "'" + std::string(plugin_id) + "' cannot address the reserved 'main' scope", false});
  }
  return std::move(*scope);
}

}  // namespace tovel
