#pragma once
// The shell's own interface page with a test's script put in before its
// end, so a window test drives the real interface from inside it.
#include <optional>
#include <string>

#include "web_assets.h"

namespace tovel::testing {

// Empty when the build's interface has no page to put it in.
inline std::optional<std::string> shell_page_with(const std::string& script) {
  auto index = tovel_web_assets().get("/index.html");
  if (!index) return std::nullopt;
  std::string page(index->begin(), index->end());
  const auto body_end = page.rfind("</body>");
  if (body_end == std::string::npos) return std::nullopt;
  page.insert(body_end, script);
  return page;
}

}  // namespace tovel::testing
