/*
 * Decides by glob patterns which window may run an operation and which addresses may be opened;
 * without a matching entry the answer is no.
 */
#include "tovel/desktop/permissions.h"

namespace tovel::desktop {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point per star.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the latest star take one more character and retries. For "a*c" on "abcbc", the first
      // 'c' matches too early, so the star grows until it covers "bcb".
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match nothing, but other leftover pattern text means no match.
  return p == pattern.size();
}

bool permission_allows(const Permissions& p, std::string_view op, std::string_view window_label, bool local_origin) {
  if (!local_origin) return false;
  for (const auto& e : p.entries) {
    // An operation may have several entries; one matching window pattern in any of them is enough.
    if (e.op != op) continue;
    for (const auto& w : e.windows) {
      if (glob_match(w, window_label)) return true;
    }
  }
  return false;
}

bool opener_scope_allows(const Permissions& p, std::string_view url) {
  for (const auto& s : p.opener_scope) {
    if (glob_match(s, url)) return true;
  }
  return false;
}

std::string not_allowed_by_acl(std::string_view op) { return "Command " + std::string(op) + " not allowed by ACL"; }

std::string not_allowed_to_open(std::string_view url) { return "Not allowed to open url " + std::string(url); }

}  // namespace tovel::desktop
