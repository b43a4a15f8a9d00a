/*
 * Registers the two commands that wipe local data, both run on the blocking pool. Each passes its
 * work through run_wipe_job, which turns an exception into an ApiError. Removing the device also
 * ends the application, but only after a job that returned a report.
 */
#include "local_data_commands.h"

#include <functional>
#include <thread>

#include "app_config.h"
#include "key_store_access.h"
#include "tovel/keystore/key_store.h"
#include "wipe.h"

namespace tovel {

namespace {

// Runs a wipe job; one that ends abnormally answers internal "wipe task: {}".
std::expected<WipeReport, ApiError> run_wipe_job(const std::function<WipeReport()>& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    return std::unexpected(ApiError{ApiErrorCode::Internal, std::string("wipe task: ") + e.what(), false});
  } catch (...) {
    return std::unexpected(ApiError{ApiErrorCode::Internal, "wipe task: unknown failure", false});
  }
}

}  // namespace

void register_local_data_commands(CommandTable& t) {
  t.add("local_data_sign_out_wipe", CommandKind::Blocking, [](Call& call) -> Reply {
    auto report = run_wipe_job([&] {
      auto keys = app_key_store(call.app());
      return wipe_local_data(&call.app(), *keys, app_identifier(), false);
    });
    if (!report) return reject(report.error());
    return to_json(*report);
  });

  // Deferred because work remains after the answer: a plain body is answered only once it has
  // returned, whereas this one answers first and then starts the exit timer.
  t.add_deferred("local_data_remove_device", CommandKind::Blocking, [](std::shared_ptr<Call> call) {
    auto trash = call->arg<bool>("trashApp");
    if (!trash) {
      call->answer(std::unexpected(trash.error()));
      return;
    }
    App& app = call->app();
    auto report = run_wipe_job([&] {
      auto keys = app_key_store(app);
      return remove_device_job(app, *keys, app_identifier(), *trash);
    });
    // A job that failed leaves the application running.
    if (!report) {
      // Returning here also skips the exit thread below.
      call->answer(reject(report.error()));
      return;
    }
    call->answer(to_json(*report));
    // The application ends 1.5 s after answering, so the interface gets the report.
    std::thread([&app] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      if (auto host = app.get<WipeHost>()) {
        host->exit_app(0);
      } else {
        // _Exit runs no exit handlers or static destructors and need not write out buffered
        // streams, so they are flushed by hand first.
        std::fflush(nullptr);
        std::_Exit(0);
      }
    }).detach();
  });
}

}  // namespace tovel
