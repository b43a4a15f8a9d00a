#include "chip_scheme.h"

#include "app_context.h"
#include "chips/chips.h"
#include "chips/windows.h"
#include "tovel/core/log.h"

namespace tovel {

namespace {

class DesktopChipWindows final : public chips::ChipWindowHost {
 public:
  explicit DesktopChipWindows(desktop::Application& d) : d_(d) {}
  std::expected<void, std::string> open(chips::PluginWindowRequest r) override {
    desktop::Application* d = &d_;
    d_.post([d, r = std::move(r)] {
      // The label is the window's identity: an open one comes forward as it is.
      if (d->has_window(r.label)) {
        if (r.route_event) {
          d->emit_to(r.label, "tovel-chip-route", r.route_event->dump(-1, ' ', false, Json::error_handler_t::replace));
        }
        d->focus_window(r.label);
        return;
      }
      desktop::WindowSpec spec;
      spec.label = r.label;
      spec.title = r.title;
      spec.url = std::string(kAppScheme) + "://localhost/index.html";
      spec.width = static_cast<int>(r.width);
      spec.height = static_cast<int>(r.height);
      spec.min_width = static_cast<int>(r.min_width);
      spec.min_height = static_cast<int>(r.min_height);
      spec.init_script = chips::plugin_window_init_script(r.init);
      if (auto w = d->create_window(spec); !w) log_error("plugins", "window open failed: " + w.error());
    });
    return {};
  }

 private:
  desktop::Application& d_;
};

}  // namespace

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
  app.manage<chips::ChipWindowHost>(std::make_shared<DesktopChipWindows>(desktop));
}

}  // namespace tovel
