#include "setup_app.h"

#include <unistd.h>

#include "artist_vault/vault_library.h"
#include "caps_sched/schedules.h"
#include "chip_scheme.h"
#include "cloud/open_files.h"
#include "menu_tray.h"
#include "net/net_host.h"
#include "shell/shell_services.h"
#include "tovel/core/log.h"
#include "tovel/stores/store_io.h"

namespace tovel {

void setup_app(desktop::Application& desktop, App& app) {
  // 1. The plug-in host services receive the application handle here once
  //    the plug-in engine registers them.

  // 2. Studio network: the relay file (removed when no gateway runs, so it
  //    never points tools at a dead port), "net-status", the watcher and
  //    the tunnel when the preference is on.
  setup_studio_network(app);

  // 3. Downloaded cloud files older than a day leave the open-files cache.
  start_open_files_purge();

  // 4. Tray.
  if (auto tray = build_tray(desktop); !tray) log_error("host", "tray setup failed: " + tray.error());

  // 5. Closing the main window hides it.
  keep_main_window_on_close(desktop);

  // 6. Launch at login follows the setting.
  sync_launch_at_login(app);

  // 7. The overlay window, three seconds later, off the start-up's path.
  desktop::Application* d = &desktop;
  desktop.post_after(std::chrono::seconds(3), [d] { create_genie_overlay(*d); });
  // 8. The vault's roots and local thumbnails become loadable by the webview.
  vault::allow_vault_thumb_dirs(app);

  // 9. Feature modules.
  apply_active_modules(app);

  // 10. Plug-ins' stored schedules.
  restore_schedules(app);
}

}  // namespace tovel
