/*
 * Lets the application's services wait for panels, dialogs and webview clearing that run on the
 * main thread. A waiting method makes a promise, posts a job that starts the work, and blocks on
 * the future until the completion callback sets the value. Such calls therefore belong on other
 * threads: the main thread must stay free to run the job. The wipe's login and exit hooks do not
 * wait.
 */
#include "desktop_hosts.h"

#include <future>

#include "dialogs/dialogs.h"
#include "local_data/wipe.h"
#include "shell/shell_host.h"
#include "tovel/desktop/dialogs.h"

namespace tovel {

namespace {

class DesktopDialogs final : public DialogHost {
 public:
  explicit DesktopDialogs(desktop::Application& d) : d_(d) {}
  std::expected<std::vector<std::string>, std::string> pick(Kind kind,
                                                             const std::vector<DialogFilter>& filters) override {
    // Waiting here on the main thread would block the very thread that has to run the posted job,
    // so the answer could never come.
    if (d_.on_main_thread()) return std::unexpected("a panel cannot be awaited on the main thread");
    std::vector<desktop::FileFilter> f;
    for (const auto& x : filters) f.push_back({x.label, x.extensions});
    // Folder and Files are matched by name; any other kind opens the panel for a single file.
    auto kind_of = kind == Kind::Folder ? desktop::PanelKind::Folder
                   : kind == Kind::Files ? desktop::PanelKind::Files
                                         : desktop::PanelKind::OneFile;
    // A promise cannot be copied, so the posted job and the panel's callback share it through a
    // pointer.
    auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
    auto answer = promise->get_future();
    d_.post([kind_of, f, promise] {
      desktop::show_open_panel(kind_of, f, [promise](std::vector<std::string> chosen) {
        promise->set_value(std::move(chosen));
      });
    });
    return answer.get();
  }
  std::expected<std::optional<std::string>, std::string> save(const std::string& name,
                                                              const std::optional<std::string>& folder) override {
    if (d_.on_main_thread()) return std::unexpected("a panel cannot be awaited on the main thread");
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    // No folder is passed to the panel as an empty string.
    d_.post([name, dir = folder.value_or(""), promise] {
      desktop::show_save_panel(name, dir, [promise](std::string chosen) { promise->set_value(std::move(chosen)); });
    });
    std::string chosen = answer.get();
    // An empty path from the panel means nothing was chosen and becomes an empty optional, which
    // is a success and not an error.
    if (chosen.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(chosen));
  }

 private:
  desktop::Application& d_;
};

class DesktopConfirm final : public ConfirmHost {
 public:
  explicit DesktopConfirm(desktop::Application& d) : d_(d) {}
  std::expected<bool, std::string> confirm(const std::string& title, const std::string& message,
                                           const std::string& ok_label) override {
    if (d_.on_main_thread()) return std::unexpected("a dialog cannot be awaited on the main thread");
    auto promise = std::make_shared<std::promise<bool>>();
    auto answer = promise->get_future();
    // The job copies the texts and the promise pointer, so it does not depend on this function's
    // references.
    d_.post([=] { desktop::show_warning_confirm(title, message, ok_label, [promise](bool ok) { promise->set_value(ok); }); });
    return answer.get();
  }

 private:
  desktop::Application& d_;
};

class DesktopWipeHost final : public WipeHost {
 public:
  DesktopWipeHost(desktop::Application& d, App& app) : d_(d), app_(app) {}
  std::vector<WebviewOutcome> clear_webview_data() override {
    auto promise = std::make_shared<std::promise<std::vector<WebviewOutcome>>>();
    auto answer = promise->get_future();
    // Capturing this is sound because the caller stays blocked in this method until the outcomes
    // arrive. It must not be the main thread that waits.
    d_.post([this, promise] {
      d_.clear_website_data([promise](std::vector<desktop::WebsiteDataOutcome> out) {
        std::vector<WebviewOutcome> r;
        // Each framework outcome is converted to the service's own type, keeping the window and
        // its error.
        for (auto& o : out) r.push_back({o.window, o.error});
        promise->set_value(std::move(r));
      });
    });
    return answer.get();
  }
  void disable_launch_at_login() override {
    // Does nothing when no LaunchAtLogin service is registered. A failure to disable it is
    // dropped, as the method has no result to carry it.
    if (auto l = app_.get<LaunchAtLogin>()) (void)l->disable();
  }
  void exit_app(int code) override { d_.exit(code); }

 private:
  desktop::Application& d_;
  App& app_;
};

}  // namespace

// Registers the three hosts under their interface types, which is how services look them up. They
// keep references to desktop and app, so both must outlive them.
void install_desktop_hosts(desktop::Application& desktop, App& app) {
  app.manage<DialogHost>(std::make_shared<DesktopDialogs>(desktop));
  app.manage<ConfirmHost>(std::make_shared<DesktopConfirm>(desktop));
  app.manage<WipeHost>(std::make_shared<DesktopWipeHost>(desktop, app));
}

}  // namespace tovel
