/*
 * Registers the cloud commands and turns their outcomes into replies. A handler reads and checks
 * its arguments itself, then passes the network work to run_job, which runs it through
 * run_cloud_task and lets finish turn the result into a reply. Failures before the job come in two
 * forms: an argument that cannot be read is returned as the call's own error, while a refused
 * value goes through reject as an ApiError. The realtime, download and storage commands are added
 * to the same table by their own functions.
 */
#include "cloud/cloud_commands.h"

#include "cloud/account.h"
#include "cloud/download_commands.h"
#include "cloud/mfa.h"
#include "cloud/realtime_commands.h"
#include "cloud/rpc.h"
#include "cloud/session.h"
#include "cloud/sign_in.h"
#include "cloud/storage_commands.h"

namespace tovel {

namespace {

// Every cloud command checks its arguments first, then runs its network
// work as one job (the command itself runs on the blocking pool).
Reply finish(std::expected<Json, ApiError> r) {
  if (!r) return reject(std::move(r.error()));
  return std::move(*r);
}

// The jobs capture handler locals by reference, so run_cloud_task must have finished the job
// before it returns.
Reply run_job(const std::function<std::expected<Json, ApiError>()>& job) { return finish(run_cloud_task(job)); }

}  // namespace

void register_cloud_commands(CommandTable& t) {
  register_realtime_commands(t);
  register_download_commands(t);
  register_storage_commands(t);
  t.add("cloud_send_code", CommandKind::Blocking, [](Call& call) -> Reply {
    auto email = call.arg<std::string>("email");
    if (!email) return std::unexpected(email.error());
    return run_job([&]() -> std::expected<Json, ApiError> {
      if (auto r = send_sign_in_code(call.app(), *email); !r) return std::unexpected(r.error());
      // Nothing to report beyond success, so the reply is null.
      return Json(nullptr);
    });
  });

  t.add("cloud_verify_code", CommandKind::Blocking, [](Call& call) -> Reply {
    auto args = text_args(call, {"email", "code"});
    if (!args) return std::unexpected(args.error());
    return run_job([&]() -> std::expected<Json, ApiError> {
      auto info = verify_sign_in_code(call.app(), (*args)[0], (*args)[1]);
      if (!info) return std::unexpected(info.error());
      return to_json(*info);
    });
  });

  t.add("cloud_session", CommandKind::Blocking, [](Call& call) -> Reply {
    return run_job([&]() -> std::expected<Json, ApiError> {
      CloudSessionInfo info = cloud_session_info(current_cloud_session(call.app()));
      // Runs on every query that finds a session, so agent access may be told of the same sign-in
      // repeatedly.
      if (info.signedIn) notify_agent_signed_in(call.app());
      return to_json(info);
    });
  });

  t.add("cloud_sign_out", CommandKind::Blocking, [](Call& call) -> Reply {
    return run_job([&]() -> std::expected<Json, ApiError> { return to_json(cloud_sign_out_blocking(call.app())); });
  });

  t.add("cloud_rpc", CommandKind::Blocking, [](Call& call) -> Reply {
    auto name = call.arg<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto args = call.opt<Json>("args");
    if (!args) return std::unexpected(args.error());
    // The allow-list decides first, whatever the arguments.
    if (!is_allowed_rpc(*name)) return reject(rpc_not_allowed(*name));
    // Left out, args becomes {}; a list such as [1] is refused below before a job starts.
    Json object = args->value_or(Json::object());
    if (!object.is_object()) {
      return reject(ApiError{ApiErrorCode::InvalidArgument, "cloud: rpc args must be an object", false});
    }
    return run_job([&] { return call_cloud_rpc(call.app(), *name, object); });
  });

  t.add("cloud_mfa_status", CommandKind::Blocking,
        [](Call& call) -> Reply { return run_job([&] { return read_mfa_status(call.app()); }); });

  t.add("cloud_mfa_enroll", CommandKind::Blocking,
        [](Call& call) -> Reply { return run_job([&] { return mfa_enroll(call.app()); }); });

  t.add("cloud_mfa_verify", CommandKind::Blocking, [](Call& call) -> Reply {
    auto code = call.arg<std::string>("code");
    if (!code) return std::unexpected(code.error());
    // Checked before the job, so a malformed code costs no request; the value passed on is the
    // checked one, not the raw argument.
    auto digits = check_mfa_code(*code);
    if (!digits) return reject(digits.error());
    return run_job([&] { return mfa_verify(call.app(), *digits); });
  });

  t.add("cloud_mfa_unenroll", CommandKind::Blocking, [](Call& call) -> Reply {
    auto code = call.arg<std::string>("code");
    if (!code) return std::unexpected(code.error());
    auto digits = check_mfa_code(*code);
    if (!digits) return reject(digits.error());
    return run_job([&] { return mfa_unenroll(call.app(), *digits); });
  });
}

}  // namespace tovel
