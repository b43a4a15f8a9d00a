#pragma once
// Which of the framework's built-in operations a page may call: one entry per
// allowed operation with the window-label patterns it is allowed for. Pages
// that are not local content may call none of them.
#include <string>
#include <string_view>
#include <vector>

namespace tovel::desktop {

struct PermissionEntry {
  std::string op;                    // "group|name", e.g. "event|listen"
  std::vector<std::string> windows;  // glob patterns over window labels
};

struct Permissions {
  std::vector<PermissionEntry> entries;
  // URLs the opener may open; "*" matches any remainder.
  std::vector<std::string> opener_scope;
};

// "*" matches any run of characters (also none); every other character
// matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

bool permission_allows(const Permissions& p, std::string_view op, std::string_view window_label, bool local_origin);
bool opener_scope_allows(const Permissions& p, std::string_view url);

// The refusal texts pages receive.
std::string not_allowed_by_acl(std::string_view op);
std::string not_allowed_to_open(std::string_view url);

}  // namespace tovel::desktop
