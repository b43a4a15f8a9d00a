/*
 * Registers the commands that manage deployment servers and run installs, rollbacks and status
 * queries on them. The target list lives in storage, not in memory: a change loads it, edits the
 * copy, saves it and replies with the new list. The local helpers that change something ask for
 * server admin rights before they touch stored data. Their results, and those of the deployment
 * functions declared elsewhere, pass through one adapter that turns an ApiError into a rejection.
 */
#include "deploy_commands.h"
#include <algorithm>

#include "app_update/app_update.h"
#include "app_update_publish/build_pick.h"
#include "deploy_frame.h"
#include "deploy_key.h"
#include "deploy_targets.h"
#include "image_pick.h"
#include "server_changes.h"
#include "tovel/core/time.h"

namespace tovel {

namespace {

using namespace deploy;

Json list_json(const std::vector<DeployTarget>& list) {
  Json arr = Json::array();
  for (const auto& t : list) arr.push_back(deploy_target_json(t));
  return arr;
}

// T must be something Json can be built from, such as the Json and std::string results of the
// helpers below. The value is moved, not copied.
template <class T>
Reply answer(std::expected<T, ApiError> r) {
  if (!r) return reject(r.error());
  return Json(std::move(*r));
}

// An empty id means a new server, any other id replaces the stored entry. Normalising comes first
// so that the check sees exactly the values that will be saved.
std::expected<Json, ApiError> save_target(App& app, DeployTarget t) {
  t = normalize_target(std::move(t));
  if (auto bad = check_target(t)) return std::unexpected(*bad);
  if (auto r = require_server_admin(app); !r) return std::unexpected(r.error());
  auto list = load_targets();
  if (!t.id.empty()) {
    auto it = std::find_if(list.begin(), list.end(), [&](const DeployTarget& x) { return x.id == t.id; });
    // Another removal may have come first. Answering with an error keeps an edit from bringing the
    // deleted entry back.
    if (it == list.end())
      return std::unexpected(
          ApiError{ApiErrorCode::InvalidArgument, "That server isn't in the list any more.", false});
    *it = t;
  } else {
    // The id is built from the clock: a time of 1700000000000 ms gives "srv-1700000000000". The
    // reply carries it, so the page can use it for later calls.
    t.id = "srv-" + std::to_string(now_ms());
    list.push_back(t);
  }
  // The new list is returned only once it is stored; after a failed save the page gets the error
  // and the edited copy is dropped.
  if (auto r = save_targets(list); !r) return std::unexpected(r.error());
  return list_json(list);
}

std::expected<Json, ApiError> remove_target(App& app, const std::string& id) {
  if (auto r = require_server_admin(app); !r) return std::unexpected(r.error());
  auto list = load_targets();
  // An unknown id removes nothing and still succeeds, so repeating a removal does no harm.
  std::erase_if(list, [&](const DeployTarget& x) { return x.id == id; });
  if (auto r = save_targets(list); !r) return std::unexpected(r.error());
  return list_json(list);
}

// Forgets the recorded host by address and port, not by id, so the target has to be found in the
// list first. The target itself stays there.
std::expected<Json, ApiError> forget_host(App& app, const std::string& id) {
  if (auto r = require_server_admin(app); !r) return std::unexpected(r.error());
  auto t = find_deploy_target(id);
  if (!t) return std::unexpected(t.error());
  if (auto r = forget_known_host(t->sshHost, t->sshPort); !r) return std::unexpected(r.error());
  return Json(nullptr);
}

std::expected<std::string, ApiError> create_key(App& app) {
  if (auto r = require_server_admin(app); !r) return std::unexpected(r.error());
  return create_deploy_key();
}

}  // namespace

void register_server_deploy_commands(CommandTable& t) {
  // The application update commands are registered from here as well, so a caller of this function
  // must not add them to the same table again.
  register_app_update_publish_commands(t);
  register_app_update_commands(t);
  t.add("server_deploy_targets", CommandKind::Sync, [](Call&) -> Reply { return list_json(load_targets()); });
  t.add("server_deploy_public_key", CommandKind::Sync, [](Call&) -> Reply {
    auto k = read_public_key();
    // No readable key is an ordinary answer, given as null and not as a rejection.
    return k ? Json(*k) : Json(nullptr);
  });
  t.add("server_deploy_save_target", CommandKind::Blocking, [](Call& call) -> Reply {
    // read_deploy_target turns the argument into a DeployTarget; its values are checked later, in
    // save_target.
    auto target = call.arg_with<DeployTarget>("target", read_deploy_target);
    if (!target) return std::unexpected(target.error());
    return answer(save_target(call.app(), std::move(*target)));
  });
  t.add("server_deploy_remove_target", CommandKind::Blocking, [](Call& call) -> Reply {
    auto id = call.arg<std::string>("id");
    if (!id) return std::unexpected(id.error());
    return answer(remove_target(call.app(), *id));
  });
  t.add("server_deploy_create_key", CommandKind::Blocking,
        [](Call& call) -> Reply { return answer(create_key(call.app())); });
  t.add("server_deploy_forget_host", CommandKind::Blocking, [](Call& call) -> Reply {
    auto id = call.arg<std::string>("id");
    if (!id) return std::unexpected(id.error());
    return answer(forget_host(call.app(), *id));
  });
  t.add("server_deploy_pick_image", CommandKind::Blocking,
        [](Call& call) -> Reply { return answer(pick_server_image(call.app())); });
  t.add("server_deploy_status", CommandKind::Blocking, [](Call& call) -> Reply {
    auto id = call.arg<std::string>("id");
    if (!id) return std::unexpected(id.error());
    return answer(server_status(call.app(), *id));
  });
  t.add("server_deploy_install", CommandKind::Blocking, [](Call& call) -> Reply {
    auto id = call.arg<std::string>("id");
    if (!id) return std::unexpected(id.error());
    return answer(server_install(call.app(), *id));
  });
  t.add("server_deploy_rollback", CommandKind::Blocking, [](Call& call) -> Reply {
    auto id = call.arg<std::string>("id");
    if (!id) return std::unexpected(id.error());
    return answer(server_rollback(call.app(), *id));
  });
  t.add("server_deploy_adopt", CommandKind::Blocking, [](Call& call) -> Reply {
    auto args = text_args(call, {"id", "container"});
    if (!args) return std::unexpected(args.error());
    // The values follow the order of the names above: index 0 is the id, index 1 the container.
    return answer(server_adopt(call.app(), (*args)[0], (*args)[1]));
  });
}

}  // namespace tovel
