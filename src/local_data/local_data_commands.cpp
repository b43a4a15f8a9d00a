#include "local_data_commands.h"

#include <thread>

#include "app_config.h"
#include "key_store_access.h"
#include "tovel/keystore/key_store.h"
#include "wipe.h"

namespace tovel {

void register_local_data_commands(CommandTable& t) {
  t.add("local_data_sign_out_wipe", CommandKind::Blocking, [](Call& call) -> Reply {
    auto keys = app_key_store(call.app());
    return to_json(wipe_local_data(&call.app(), *keys, app_identifier(), false));
  });

  t.add_deferred("local_data_remove_device", CommandKind::Blocking, [](std::shared_ptr<Call> call) {
    auto trash = call->arg<bool>("trashApp");
    if (!trash) {
      call->answer(std::unexpected(trash.error()));
      return;
    }
    App& app = call->app();
    auto keys = app_key_store(app);
    WipeReport r = remove_device_job(app, *keys, app_identifier(), *trash);
    call->answer(to_json(r));
    // The application ends 1.5 s after answering, so the interface gets the report.
    std::thread([&app] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      if (auto host = app.get<WipeHost>()) {
        host->exit_app(0);
      } else {
        std::fflush(nullptr);
        std::_Exit(0);
      }
    }).detach();
  });
}

}  // namespace tovel
