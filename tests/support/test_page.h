#pragma once
// A test page on the application's own scheme, and the "test_report"
// command through which it hands its results back.
#include <memory>
#include <string>
#include <vector>

#include "app_context.h"
#include "command.h"
#include "handler.h"
#include "tovel/desktop/application.h"
#include "web_assets.h"

namespace tovel::testing {

// Serves `page` at `path` (such as "/drop-test.html") and the embedded
// interface at every other path, as the application serves it.
inline void serve_test_page(desktop::Application& d, std::string path, std::string page) {
  d.register_scheme(kAppScheme, [path = std::move(path), page = std::move(page)](
                                    const desktop::SchemeRequest& req, std::shared_ptr<desktop::SchemeResponder> out) {
    if (req.path != path) return serve_app_asset(tovel_web_assets(), req, out);
    out->respond(200, "text/html", {}, std::vector<std::uint8_t>(page.begin(), page.end()));
  });
}

// "test_report": keeps the page's results and ends the run with code 0.
inline void add_page_report(CommandTable& table, desktop::Application& d, Json& results) {
  table.add("test_report", CommandKind::Sync, [&d, &results](Call& c) -> Reply {
    if (auto r = c.arg<Json>("results")) results = *r;
    d.exit(0);
    return Json(nullptr);
  });
}

}  // namespace tovel::testing
