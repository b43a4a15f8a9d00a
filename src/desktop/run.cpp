#include "run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app_config.h"
#include "app_context.h"
#include "chip_scheme.h"
#include "desktop_bridge.h"
#include "handler.h"
#include "desktop_hosts.h"
#include "file_scheme.h"
#include "glib_log.h"
#include "local_data/wipe.h"
#include "mcp_host/discovery.h"
#include "menu_tray.h"
#include "net/net_host.h"
#include "setup_app.h"
#include "shell/shell_services.h"
#include "startup.h"
#include "tovel/core/log.h"
#include "tovel/stores/store_io.h"
#include "web_assets.h"

namespace tovel {

namespace {

[[noreturn]] void fatal(const std::string& message, int status = 1) {
  std::fprintf(stderr, "tovel: %s\n", message.c_str());
  std::fflush(stderr);
  ::_exit(status);
}

// The built-in configuration is built on a thread of its own with an 8 MiB
// stack, as the program's one large construction.
AppContext build_context_on_big_stack() {
  struct Job {
    AppContext context;
    bool ok = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = +[](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      j->context = build_app_context(tovel_web_assets());
      j->ok = true;
    } catch (...) {
      j->ok = false;
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.ok) fatal("the built-in context failed during its creation", 101);
  return std::move(job.context);
}

}  // namespace

void run(int argc, char** argv) {
  // 1. Built-in configuration.
  AppContext context = build_context_on_big_stack();

  // 2. The post-exit wiper mode; no other argument is read.
  if (auto status = run_wiper_if_asked(argc, argv, app_identifier())) {
    std::fflush(stdout);
    ::_exit(*status);
  }

  // 3. Logging.
  init_logging();
  forward_glib_log();

  // 4. Single instance first: a second launch hands over before it opens a
  //    store or a window, so it changes nothing of the running one.
  desktop::Application* desktop_slot = nullptr;
  auto role = desktop::claim_single_instance(app_identifier(), [&desktop_slot] {
    if (desktop_slot != nullptr) focus_main_window(*desktop_slot);
  });
  if (!role) {
    std::fprintf(stderr, "tovel: single instance unavailable (%s); starting anyway\n", role.error().c_str());
    log_warn("host", "single instance unavailable: " + role.error());
  } else if (*role == desktop::InstanceRole::HandedOver) {
    ::_exit(0);
  }

  auto created = desktop::Application::create(context.info, argc, argv);
  if (!created) fatal("building the application failed: " + created.error());
  std::unique_ptr<desktop::Application> desktop = std::move(*created);
  desktop_slot = desktop.get();
  if (auto icon = apply_default_window_icon(); !icon) log_warn("host", "no window icon: " + icon.error());
  desktop->set_permissions(context.permissions);
  desktop->set_native_events(app_native_events());
  const desktop::AssetTable* assets = context.assets;
  desktop->register_scheme(kAppScheme, [assets](const desktop::SchemeRequest& req,
                                                std::shared_ptr<desktop::SchemeResponder> out) {
    serve_app_asset(*assets, req, out);
  });
  // The "tovel-plugin" and "tovel-file" schemes once the application handle
  // exists (below).
  // Launch at login is an XDG autostart entry (registered with the shell's
  // services below).

  // 5.-10. The stores, in their order.
  std::shared_ptr<AppCore> core = open_app_core();

  // 13. Device profile capture.
  start_device_profile_capture(core);

  // 14.-15. State objects and the services of every area.
  auto state = std::make_shared<AppState>();
  state->core = core;
  auto runtime = std::make_shared<Runtime>();
  App app(state, std::make_shared<DesktopEventSink>(*desktop), std::make_shared<DesktopMainThread>(*desktop), runtime);
  app.manage<ShellHost>(std::make_shared<DesktopShellHost>(*desktop));
  install_app_services(app);
  // 11. The studio network's local gateway (it needs the runtime and the key
  //     store); the webview sends its traffic through it too.
  start_studio_network(app, [d = desktop.get()](const std::string& proxy) {
    d->set_network_proxy(proxy, {"localhost", "127.0.0.1", "::1", "*.localhost"});
  });
  install_desktop_hosts(*desktop, app);
  register_chip_scheme(*desktop, app);
  register_file_stream_scheme(*desktop, app);
  register_chip_windows(*desktop, app);

  // The demo studio (scripts/run --demo) names itself in the window's title
  // and opens signed in to its stand-in server.
  if (const char* demo = std::getenv("TOVEL_DEMO_WINDOW"); demo != nullptr && *demo != '\0') {
    if (auto applied = apply_demo_window(context.main_window, demo); !applied) fatal(applied.error());
  }

  // 16. Menu, command handler, setup hook.
  desktop::Application* d = desktop.get();
  desktop->set_menu(build_app_menu(), [d](const std::string& id) { handle_menu_event(*d, id); });
  desktop->set_invoke_handler(make_invoke_handler(build_command_table(), app));

  std::fprintf(stderr,
              "tovel: running with its data in %s; closing the window hides it, \"Quit Tovel\" in the tray ends it\n",
              data_dir().c_str());

  // 17. The loop: at its start the configured window, then the setup hook;
  //     at its end this process leaves the agent discovery file.
  App* a = &app;
  int code = desktop->run(
      [d, a, &context] {
        if (auto w = d->create_window(context.main_window); !w) fatal("Failed to setup app: " + w.error());
        setup_app(*d, *a);
      },
      [] { forget_own_discovery_entry(); });
  std::fflush(stdout);
  std::fflush(stderr);
  // Background threads may still hold state; end without running destructors.
  ::_exit(code);
}

}  // namespace tovel
