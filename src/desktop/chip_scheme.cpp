#include "chip_scheme.h"

#include "app_context.h"
#include "chips/chips.h"

namespace tovel {

void register_chip_scheme(desktop::Application& desktop, App& app) {
  App* a = &app;
  desktop.register_scheme("tovel-plugin", [a](const desktop::SchemeRequest& req,
                                              std::shared_ptr<desktop::SchemeResponder> out) {
    chips::SchemeReply r = chips::serve_plugin_scheme(*a, req.uri);
    if (r.status != 200) {
      out->respond(404, "", {}, {});
      return;
    }
    out->respond_file(200, std::move(r.mime), std::move(r.headers), r.file.string());
  });
}

}  // namespace tovel
