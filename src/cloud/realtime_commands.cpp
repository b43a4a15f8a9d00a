#include "cloud/realtime_commands.h"

#include "cloud/realtime.h"
#include "cloud/session.h"

namespace tovel {

namespace {

constexpr auto kJoinWait = std::chrono::seconds(10);

// Hands a join to the running thread; when its queue has just closed, the
// slot is emptied and a new thread tried once.
bool queue_join(App& app, const RtJoin& join) {
  auto sender = realtime_sender(app);
  if (sender->push(join)) return true;
  {
    RealtimeState& st = realtime_state(app);
    std::lock_guard l(st.slot_mu);
    if (st.sender == sender) st.sender.reset();
  }
  return realtime_sender(app)->push(join);
}

Reply join(Call& call) {
  auto args = text_args(call, {"org", "room"});
  if (!args) return std::unexpected(args.error());
  const auto& [org, room] = *args;
  if (!is_company_id(org) || !is_whiteboard_room(room)) {
    return reject(realtime_error("cloud-rt: room `" + room + "` is not allowed"));
  }
  App& app = call.app();
  auto reply = std::make_shared<JoinReply>();
  if (!queue_join(app, RtJoin{reply, org, room})) return reject(realtime_error("cloud-rt: stopped"));
  std::shared_ptr<RealtimeClock> clock;
  {
    RealtimeState& st = realtime_state(app);
    std::lock_guard l(st.slot_mu);
    clock = st.clock;
  }
  const auto until = clock->now() + kJoinWait;
  for (;;) {
    JoinReply::Outcome o = reply->wait_for(std::chrono::milliseconds(50));
    if (o.answered && o.members) return Json(*o.members);
    if (o.answered) return reject(realtime_error(o.error));
    if (o.closed || clock->now() >= until) return reject(realtime_error("cloud-rt: join timed out"));
  }
}

}  // namespace

void register_realtime_commands(CommandTable& t) {
  // The join waits (at most 10 s) on the blocking pool.
  t.add("cloud_rt_join", CommandKind::Blocking, join);

  // Leave and send only queue a command; they never wait for the network.
  t.add("cloud_rt_leave", CommandKind::Sync, [](Call& call) -> Reply {
    auto room = call.arg<std::string>("room");
    if (!room) return std::unexpected(room.error());
    RealtimeState& st = realtime_state(call.app());
    std::lock_guard l(st.slot_mu);
    if (st.sender) (void)st.sender->push(RtLeave{*room});
    return Json(nullptr);
  });

  t.add("cloud_rt_send", CommandKind::Sync, [](Call& call) -> Reply {
    auto room = call.arg<std::string>("room");
    if (!room) return std::unexpected(room.error());
    auto data = call.arg<Json>("data");
    if (!data) return std::unexpected(data.error());
    auto typing = call.opt<bool>("typing");
    if (!typing) return std::unexpected(typing.error());
    if (!is_whiteboard_room(*room)) return reject(realtime_error("cloud-rt: not a whiteboard room"));
    // "from" is what this client claims; receivers cannot take it as proof.
    std::string from = cloud_user_id(call.app()).value_or("");
    Json payload = Json::object();
    std::string kind;
    if (!*typing) {
      kind = "msg";
      payload["data"] = *data;
      payload["from"] = from;
    } else {
      kind = "typing";
      payload["from"] = from;
      payload["typing"] = **typing;
    }
    if (!realtime_sender(call.app())->push(RtBroadcast{*room, kind, payload})) {
      return reject(realtime_error("cloud-rt: stopped"));
    }
    return Json(nullptr);
  });
}

}  // namespace tovel
