/*
 * Turns queued room commands into frames on one WebSocket, and received frames into join answers
 * and window events. Callers get the queue from realtime_sender and push commands; the thread's
 * Loop handles them, and a join's answer comes back through its JoinReply. Rooms, socket and token
 * belong to the loop's thread alone and need no lock, while the slot, the queues and the replies
 * are guarded by mutexes. Where both are held, slot_mu is taken before a queue's mutex, and
 * threads are joined only with slot_mu released. Rooms outlive the socket: after a drop, connect()
 * joins all stored rooms again under new refs.
 */
#include "cloud/realtime.h"

#include <pthread.h>

#include <algorithm>
#include <map>

#include "app.h"
#include "cloud/config.h"
#include "cloud/realtime_socket.h"
#include "cloud/session.h"
#include "tovel/core/log.h"
#include "tovel/core/json.h"
#include "tovel/core/time.h"

namespace tovel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The longest single wait of the loop on the queue, the socket or a reconnect delay, so a command
// pushed during a socket read waits about 50 ms at most for that read.
constexpr auto kPoll = milliseconds(50);
// Also the pace at which the access token is checked for renewal, see heartbeat().
constexpr auto kHeartbeat = seconds(25);
constexpr auto kIdleEnd = seconds(30);
constexpr auto kAfterDrop = seconds(1);
constexpr auto kAfterFailedConnect = seconds(2);
// Received presence is untrusted: a room keeps at most this many members,
// each key at most this long.
constexpr std::size_t kMaxMembers = 10000;
// Counted in bytes; a longer key is skipped, not cut.
constexpr std::size_t kMaxMemberKey = 256;

// Reads the steady clock, so a change of the system's wall time moves no heartbeat or reconnect.
class SystemClock final : public RealtimeClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep(milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<RealtimeClock> system_realtime_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

// The first outcome wins: once answered or closed, a later call changes nothing, so the loop may
// answer without asking whether the reply is still open.
void JoinReply::members(std::vector<std::string> keys) {
  {
    std::lock_guard l(mu_);
    if (outcome_.answered || outcome_.closed) return;
    outcome_.answered = true;
    outcome_.members = std::move(keys);
  }
  cv_.notify_all();
}

void JoinReply::fail(std::string text) {
  {
    std::lock_guard l(mu_);
    if (outcome_.answered || outcome_.closed) return;
    outcome_.answered = true;
    outcome_.error = std::move(text);
  }
  cv_.notify_all();
}

// Does not override an answer already given, and makes later answers void.
void JoinReply::close() {
  {
    std::lock_guard l(mu_);
    if (outcome_.answered) return;
    outcome_.closed = true;
  }
  cv_.notify_all();
}

// The predicate is checked before sleeping, so an answer given before the wait is returned at
// once. On a timeout both "answered" and "closed" are false.
JoinReply::Outcome JoinReply::wait_for(milliseconds d) {
  std::unique_lock l(mu_);
  cv_.wait_for(l, d, [this] { return outcome_.answered || outcome_.closed; });
  return outcome_;
}

// After the close the command is dropped and the caller is told by false; a new queue then has to
// come from realtime_sender.
bool RealtimeQueue::push(RealtimeCommand c) {
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    q_.push_back(std::move(c));
  }
  cv_.notify_one();
  return true;
}

// Ignores closed_, so commands accepted before a close can still be drained.
std::optional<RealtimeCommand> RealtimeQueue::try_pop() {
  std::lock_guard l(mu_);
  if (q_.empty()) return std::nullopt;
  auto c = std::move(q_.front());
  q_.pop_front();
  return c;
}

// Nothing returned means a timeout or a closed, empty queue; the caller tells them apart with
// closed(). Waiting commands are delivered even after the close.
std::optional<RealtimeCommand> RealtimeQueue::pop_for(milliseconds d) {
  std::unique_lock l(mu_);
  cv_.wait_for(l, d, [this] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  auto c = std::move(q_.front());
  q_.pop_front();
  return c;
}

// Test and close share one lock, so a push either lands before it and keeps the queue open, or
// comes after it and returns false.
bool RealtimeQueue::close_if_empty() {
  std::lock_guard l(mu_);
  if (!q_.empty()) return false;
  closed_ = true;
  return true;
}

// Leaves queued commands in place and wakes a waiting pop_for, so the loop notices without using
// up its wait.
void RealtimeQueue::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool RealtimeQueue::closed() {
  std::lock_guard l(mu_);
  return closed_;
}

// The state is looked up again under create_mu, because another thread may have created it between
// the first look and the lock; otherwise two first callers could each install one.
RealtimeState& realtime_state(App& app) {
  static std::mutex create_mu;
  if (auto s = app.get<RealtimeState>()) return *s;
  std::lock_guard l(create_mu);
  if (auto s = app.get<RealtimeState>()) return *s;
  auto s = std::make_shared<RealtimeState>();
  app.manage<RealtimeState>(s);
  return *s;
}

// A running loop keeps the clock it copied at its start; the new one serves the next thread.
void set_realtime_clock(App& app, std::shared_ptr<RealtimeClock> clock) {
  RealtimeState& st = realtime_state(app);
  std::lock_guard l(st.slot_mu);
  st.clock = std::move(clock);
}

std::shared_ptr<RealtimeQueue> realtime_sender(App& app) {
  RealtimeState& st = realtime_state(app);
  std::vector<std::thread> ended;
  std::shared_ptr<RealtimeQueue> q;
  {
    std::lock_guard l(st.slot_mu);
    if (st.sender) return st.sender;
    // Every earlier thread has emptied the slot, so it is ending or gone.
    ended.swap(st.threads);
    // The thread starts while slot_mu is held and takes that mutex itself to read the clock, so it
    // cannot get to its loop before the slot is filled.
    q = std::make_shared<RealtimeQueue>();
    st.sender = q;
    st.threads.emplace_back([&app, q] { realtime_thread_main(app, q); });
  }
  // Joined after slot_mu is released: an ending thread takes that mutex once more in finish(), and
  // joining under it would deadlock.
  for (auto& t : ended) t.join();
  return q;
}

// Must run before the state is destroyed while it still holds threads, since destroying a joinable
// std::thread terminates the program.
void stop_realtime(App& app) {
  RealtimeState& st = realtime_state(app);
  std::vector<std::thread> threads;
  {
    std::lock_guard l(st.slot_mu);
    // The slot is emptied in the same locked step as the close, so no later caller is handed the
    // closed queue.
    if (st.sender) st.sender->close();
    st.sender.reset();
    threads.swap(st.threads);
  }
  for (auto& t : threads) t.join();
}

bool is_whiteboard_room(std::string_view name) {
  if (!name.starts_with("wb:")) return false;
  std::string_view rest = name.substr(3);
  // The limit leaves out the prefix, so the longest accepted name has 3 + 64 = 67 bytes, and "wb:"
  // alone is refused.
  if (rest.empty() || rest.size() > 64) return false;
  return std::all_of(rest.begin(), rest.end(), [](unsigned char c) {
    // The ASCII test goes first because isalnum depends on the locale and could accept bytes from
    // 0x80 up.
    return (c < 0x80 && std::isalnum(c)) || c == '-' || c == '_';
  });
}

bool is_company_id(std::string_view id) {
  return id.size() == 36 &&
         std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c) || c == '-'; });
}

ApiError realtime_error(std::string message) {
  return ApiError{ApiErrorCode::PermissionDenied, std::move(message), false};
}

// The same ref serves as "join_ref" and "ref": the service's reply repeats "ref", and handle_text
// compares it with the room's join_ref.
Json build_join_frame(const std::string& topic, const std::string& ref, const std::string& access_token,
                      const std::string& presence_key) {
  Json broadcast = {{"ack", false}, {"self", false}};
  Json presence = {{"enabled", true}, {"key", presence_key}};
  Json config = Json::object();
  config["broadcast"] = broadcast;
  config["presence"] = presence;
  config["private"] = true;
  Json payload = Json::object();
  payload["access_token"] = access_token;
  payload["config"] = config;
  Json f = Json::object();
  f["event"] = "phx_join";
  f["join_ref"] = ref;
  f["payload"] = payload;
  f["ref"] = ref;
  f["topic"] = topic;
  return f;
}

namespace {

// One room by its name, kept from its join command until it is left, denied or the loop ends. The
// joined and tracked flags describe the present socket only and are reset by each connect().
struct Room {
  std::string company;
  std::string topic;
  // Renewed for each join sent; the room's frames carry it, and a join reply counts only when it
  // names it.
  std::string join_ref;
  std::set<std::string> members;  // ascending
  // Joins not yet answered; several callers may wait for the same room.
  std::vector<std::shared_ptr<JoinReply>> waiters;
  bool joined = false;
  // Set once presence was announced for this join, so it is sent once per join and not after each
  // received frame.
  bool tracked = false;
};

std::vector<std::string> member_list(const Room& r) { return {r.members.begin(), r.members.end()}; }

// A discarded join_ref leaves the member out, as for heartbeats, whereas a null ref is still
// written as null, as for broadcasts.
Json frame(std::string event, const Json& join_ref, Json payload, Json ref, const std::string& topic) {
  Json f = Json::object();
  f["event"] = std::move(event);
  if (!join_ref.is_discarded()) f["join_ref"] = join_ref;
  f["payload"] = std::move(payload);
  f["ref"] = std::move(ref);
  f["topic"] = topic;
  return f;
}

// A missing key and a non-object both give null, so lookups can be nested: "reason" inside an
// absent "response" is simply null.
Json member_or_null(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// The "t" of a payload's "data" and the count of its "els", for the traffic log.
std::pair<std::optional<std::string>, std::size_t> traffic_of(const Json& data) {
  std::optional<std::string> t;
  std::size_t items = 0;
  if (data.is_object()) {
    if (auto it = data.find("t"); it != data.end() && it->is_string()) t = it->get<std::string>();
    if (auto it = data.find("els"); it != data.end() && it->is_array()) items = it->size();
  }
  return {t, items};
}

// The thread's state machine: it waits idle without rooms, connects when it has rooms but no
// socket, and otherwise alternates between commands, heartbeat and one short read.
class Loop {
 public:
  // The first connect is due at once. The time is read through the member clock_, which must
  // therefore stay declared before next_connect_at_.
  Loop(App& app, std::shared_ptr<RealtimeQueue> queue, std::shared_ptr<RealtimeClock> clock)
      : app_(app), queue_(std::move(queue)), clock_(std::move(clock)), next_connect_at_(clock_->now()) {}

  void run() {
    for (;;) {
      if (rooms_.empty()) {
        // The last room is gone, so the connection is given up before the idle wait.
        drop_socket(true);
        auto c = wait_idle();
        if (!c) break;
        handle(std::move(*c));
      }
      while (auto c = queue_->try_pop()) handle(std::move(*c));
      // Looked at only after the queue was drained, so commands accepted before the close are
      // still handled.
      if (queue_->closed()) break;
      // The drained commands may have left the last room; there is then nothing to connect or read
      // for.
      if (rooms_.empty()) continue;
      if (!sock_) {
        if (clock_->now() < next_connect_at_) {
          // Sleeps in short steps instead of the whole delay, so joins and leaves are still taken
          // in while a reconnect is pending.
          clock_->sleep(kPoll);
          continue;
        }
        connect();
        continue;
      }
      if (clock_->now() - last_heartbeat_at_ >= kHeartbeat) {
        // A failed heartbeat has dropped the socket, and read_one() must not run without one.
        if (!heartbeat()) continue;
      }
      read_one();
    }
    finish();
  }

 private:
  // With no rooms: a command within 30 s, or the end (nullopt).
  std::optional<RealtimeCommand> wait_idle() {
    // Counted anew on each call: a command that leaves no room behind, such as a leave for an
    // unknown room, starts another 30 s.
    const auto until = clock_->now() + kIdleEnd;
    for (;;) {
      if (auto c = queue_->pop_for(kPoll)) return c;
      if (queue_->closed()) return std::nullopt;
      // When a command slipped in at the deadline, end_if_idle() refuses and the next pop_for
      // picks it up.
      if (clock_->now() >= until && end_if_idle()) return std::nullopt;
    }
  }

  // Ends the thread's turn: the slot is emptied (only while it holds this
  // queue) and the queue closed, unless a command arrived meanwhile.
  bool end_if_idle() {
    RealtimeState& st = realtime_state(app_);
    // Held over both the close and the reset, so realtime_sender cannot hand out this queue once
    // it has been closed here.
    std::lock_guard l(st.slot_mu);
    if (!queue_->close_if_empty()) return false;
    // After stop_realtime the slot may already hold a newer thread's queue, which must stay.
    if (st.sender == queue_) st.sender.reset();
    return true;
  }

  // Closes the queue before the last drain, so no join can be pushed behind it and left without an
  // answer.
  void finish() {
    end_if_idle();
    queue_->close();
    drop_socket(true);
    for (auto& [name, room] : rooms_) {
      for (auto& w : room.waiters) w->close();
    }
    rooms_.clear();
    // Commands that were queued after the end are never handled.
    while (auto c = queue_->try_pop()) {
      if (auto* j = std::get_if<RtJoin>(&*c)) j->reply->close();
    }
  }

  // One counter for all rooms and frames, starting at "1" and kept across reconnects, so a late
  // reply never matches a newer join.
  std::string next_ref() { return std::to_string(++next_ref_); }

  // Invalid UTF-8 in a payload is replaced; with the default handler dump() would throw and end
  // the whole loop. False without a socket.
  bool send(const Json& f) { return sock_ && sock_->send_text(f.dump(-1, ' ', false, Json::error_handler_t::replace)); }

  void drop_socket(bool graceful) {
    if (!sock_) return;
    if (graceful) sock_->close();
    sock_.reset();
  }

  void send_join(Room& r) { send(build_join_frame(r.topic, r.join_ref, token_, presence_key_)); }

  void send_leave(const Room& r) { send(frame("phx_leave", r.join_ref, Json::object(), next_ref(), r.topic)); }

  void emit(Json payload) { app_.events().emit(kRealtimeEvent, payload); }

  // Sends the whole member list, not the change, so a window can replace what it shows.
  void emit_presence(const std::string& name, const Room& r) {
    Json e = Json::object();
    e["members"] = member_list(r);
    e["room"] = name;
    e["type"] = "presence";
    emit(std::move(e));
  }

  void handle(RealtimeCommand c) {
    if (auto* j = std::get_if<RtJoin>(&c)) return handle_join(*j);
    if (auto* l = std::get_if<RtLeave>(&c)) return handle_leave(*l);
    handle_broadcast(std::get<RtBroadcast>(c));
  }

  void handle_join(RtJoin& j) {
    auto it = rooms_.find(j.room);
    if (it != rooms_.end() && it->second.company != j.company) {
      // The room now belongs to another company: its old topic is left and
      // the new one joined, under the same room name.
      Room& r = it->second;
      // Sent before the topic and join_ref are overwritten, since the leave frame has to name the
      // old join.
      if (sock_) send_leave(r);
      r.company = j.company;
      r.topic = "realtime:" + j.company + ":" + j.room;
      // With the new ref, a reply still under way for the old company's join is ignored.
      r.join_ref = next_ref();
      r.members.clear();
      r.joined = r.tracked = false;
      r.waiters.push_back(j.reply);
      if (sock_) send_join(r);
      return;
    }
    if (it != rooms_.end()) {
      if (it->second.joined) {
        // Already joined: answered from the stored members without a new frame.
        j.reply->members(member_list(it->second));
      } else {
        it->second.waiters.push_back(j.reply);
      }
      return;
    }
    Room r;
    r.company = j.company;
    r.topic = "realtime:" + j.company + ":" + j.room;
    r.join_ref = next_ref();
    r.waiters.push_back(j.reply);
    auto& stored = rooms_.emplace(j.room, std::move(r)).first->second;
    // Without a socket the room is only stored; connect() gives it a fresh ref and joins it.
    if (sock_) send_join(stored);
  }

  void handle_leave(const RtLeave& l) {
    auto it = rooms_.find(l.room);
    if (it == rooms_.end()) return;
    if (sock_) send_leave(it->second);
    // Ends the wait of pending joins at once instead of letting them time out.
    for (auto& w : it->second.waiters) w->close();
    rooms_.erase(it);
  }

  void handle_broadcast(const RtBroadcast& b) {
    auto it = rooms_.find(b.room);
    // Broadcasts are not kept for later: before the join is confirmed, or while disconnected, they
    // are dropped.
    if (it == rooms_.end() || !it->second.joined || !sock_) return;
    auto [t, items] = traffic_of(member_or_null(b.payload, "data"));
    // Messages of kind "ptr" stay out of the log; a payload without "t" is logged under the
    // command's own kind.
    if (t != "ptr") {
      log_info("cloud", "[cloud-rt] tx " + b.room + " kind=" + t.value_or(b.kind) + " items=" + std::to_string(items));
    }
    Json payload = Json::object();
    payload["event"] = b.kind;
    payload["payload"] = b.payload;
    payload["type"] = "broadcast";
    send(frame("broadcast", it->second.join_ref, std::move(payload), nullptr, it->second.topic));
  }

  void connect() {
    // Answers the waiting joins with the error but keeps their rooms, so the connect is tried
    // again 2 s after the failure.
    auto fail = [this](const std::string& why) {
      log_warn("cloud", "[cloud-rt] connect failed: " + why);
      for (auto& [name, room] : rooms_) {
        for (auto& w : room.waiters) w->fail("realtime_unreachable: " + why);
        room.waiters.clear();
      }
      next_connect_at_ = clock_->now() + kAfterFailedConnect;
    };
    CloudConfig cfg = cloud_config(app_);
    auto token = ensure_fresh_session(app_);
    if (!token) return fail(token.error().message);
    auto user = cloud_user_id(app_);
    if (!user) return fail(user.error().message);
    auto endpoint = realtime_endpoint(cfg);
    if (!endpoint) return fail(endpoint.error());
    auto sock = open_realtime_socket(*endpoint);
    if (!sock) return fail(sock.error());
    sock_ = std::move(*sock);
    token_ = *token;
    presence_key_ = *user;
    last_heartbeat_at_ = clock_->now();
    // A new socket knows nothing of earlier joins, so each room is joined again and counts as not
    // joined until its reply arrives.
    for (auto& [name, room] : rooms_) {
      room.joined = room.tracked = false;
      room.join_ref = next_ref();
      send_join(room);
    }
  }

  // False when the heartbeat could not be sent (the socket is then dropped).
  bool heartbeat() {
    last_heartbeat_at_ = clock_->now();
    // The heartbeat belongs to the connection and not to a room, hence the topic "phoenix" and no
    // join_ref.
    if (!send(frame("heartbeat", Json(Json::value_t::discarded), Json::object(), next_ref(), "phoenix"))) {
      drop_socket(false);
      // Reconnect soon, but never faster than a dropped socket would.
      next_connect_at_ = std::max(next_connect_at_, clock_->now() + kAfterDrop);
      return false;
    }
    // The open socket needs the renewed token too, so it is passed on to the joined rooms. If the
    // renewal fails, the old token stays and the next heartbeat tries again.
    auto token = ensure_fresh_session(app_);
    if (token && *token != token_) {
      token_ = *token;
      for (auto& [name, room] : rooms_) {
        if (!room.joined) continue;
        Json payload = Json::object();
        payload["access_token"] = token_;
        send(frame("access_token", room.join_ref, std::move(payload), next_ref(), room.topic));
      }
    }
    return true;
  }

  void read_one() {
    RealtimeRead r = sock_->read_for(kPoll);
    switch (r.kind) {
      case RealtimeRead::Kind::Nothing:
        return;
      case RealtimeRead::Kind::Close:
        log_warn("cloud", "[cloud-rt] socket closed: " + r.text);
        drop_socket(false);
        // Rooms and unanswered joins stay as they are; the connect due in 1 s joins the rooms
        // again or fails the waiters.
        next_connect_at_ = clock_->now() + kAfterDrop;
        return;
      case RealtimeRead::Kind::Error:
        log_warn("cloud", "[cloud-rt] socket closed: " + r.text);
        drop_socket(false);
        next_connect_at_ = clock_->now() + kAfterDrop;
        return;
      case RealtimeRead::Kind::Text:
        handle_text(r.text);
        // Runs after the frame was handled, so a join confirmed by that very frame is followed at
        // once by the room's presence.
        for (auto& [name, room] : rooms_) {
          if (!room.joined || room.tracked) continue;
          room.tracked = true;
          Json at = Json::object();
          at["at"] = now_ms();
          Json payload = Json::object();
          payload["event"] = "track";
          payload["payload"] = at;
          payload["type"] = "presence";
          send(frame("presence", room.join_ref, std::move(payload), next_ref(), room.topic));
        }
        return;
    }
  }

  // Frames that are not objects with a text "topic" and "event" are ignored without ending the
  // connection.
  void handle_text(const std::string& text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return;
    Json m = std::move(*parsed);
    auto topic = m.find("topic");
    auto event = m.find("event");
    if (topic == m.end() || !topic->is_string() || event == m.end() || !event->is_string()) return;
    auto it = std::find_if(rooms_.begin(), rooms_.end(),
                           [&](const auto& kv) { return kv.second.topic == topic->get_ref<const std::string&>(); });
    // Also drops heartbeat replies, whose topic "phoenix" matches no room.
    if (it == rooms_.end()) return;
    const std::string& name = it->first;
    Room& room = it->second;
    const std::string& ev = event->get_ref<const std::string&>();
    Json payload = member_or_null(m, "payload");
    if (ev == "phx_reply") {
      Json ref = member_or_null(m, "ref");
      // Leave, presence and token frames carry refs of their own, so their replies stop here.
      // After a rejoin as "7", a late reply to "3" is ignored too.
      if (!ref.is_string() || ref.get<std::string>() != room.join_ref) return;
      Json status = member_or_null(payload, "status");
      if (status.is_string() && status.get<std::string>() == "ok") {
        log_info("cloud", "[cloud-rt] joined " + name);
        room.joined = true;
        // Hands out the members known so far; later presence frames reach the windows as events.
        for (auto& w : room.waiters) w->members(member_list(room));
        room.waiters.clear();
      } else {
        Json reason = member_or_null(member_or_null(payload, "response"), "reason");
        std::string why = reason.is_string() ? reason.get<std::string>() : "denied";
        for (auto& w : room.waiters) w->fail("realtime_denied: " + why);
        // A denied room is forgotten and not retried, unlike one whose connect failed. This comes
        // last because name and room refer into the erased entry.
        rooms_.erase(it);
      }
      return;
    }
    if (ev == "broadcast") {
      Json inner_event = member_or_null(payload, "event");
      if (!inner_event.is_string()) return;
      Json inner = member_or_null(payload, "payload");
      Json e = Json::object();
      if (inner_event.get<std::string>() == "typing") {
        e["from"] = member_or_null(inner, "from");
        e["room"] = name;
        e["type"] = "typing";
        e["typing"] = member_or_null(inner, "typing");
      } else if (inner_event.get<std::string>() == "msg") {
        Json data = member_or_null(inner, "data");
        auto [t, items] = traffic_of(data);
        log_info("cloud", "[cloud-rt] rx " + name + " kind=" + t.value_or("-") + " items=" + std::to_string(items));
        e["data"] = data;
        e["from"] = member_or_null(inner, "from");
        e["room"] = name;
        e["type"] = "message";
      } else {
        // Other broadcast events produce no window event.
        return;
      }
      emit(std::move(e));
      return;
    }
    if (ev == "presence_diff") {
      auto add = [&](const Json& joins) {
        if (!joins.is_object()) return;
        for (auto& [k, v] : joins.items()) {
          if (room.members.size() >= kMaxMembers) break;
          if (k.size() <= kMaxMemberKey) room.members.insert(k);
        }
      };
      add(member_or_null(payload, "joins"));
      Json leaves = member_or_null(payload, "leaves");
      if (leaves.is_object()) {
        for (auto& [k, v] : leaves.items()) room.members.erase(k);
      }
      emit_presence(name, room);
      return;
    }
    if (ev == "presence_state") {
      // The frame is the complete list, so members who went away while the socket was down
      // disappear here.
      room.members.clear();
      if (payload.is_object()) {
        for (auto& [k, v] : payload.items()) {
          if (room.members.size() >= kMaxMembers) break;
          if (k.size() <= kMaxMemberKey) room.members.insert(k);
        }
      }
      emit_presence(name, room);
    }
  }

  App& app_;
  std::shared_ptr<RealtimeQueue> queue_;
  std::shared_ptr<RealtimeClock> clock_;
  // Keyed by room name alone, so a name belongs to one company at a time.
  std::map<std::string, Room> rooms_;
  std::unique_ptr<RealtimeSocket> sock_;
  // The token last used for joins; heartbeat() compares with it to notice a renewal.
  std::string token_;
  std::string presence_key_;
  std::uint64_t next_ref_ = 0;
  Clock::time_point next_connect_at_;
  Clock::time_point last_heartbeat_at_;
};

}  // namespace

void realtime_thread_main(App& app, std::shared_ptr<RealtimeQueue> queue) {
  // Linux limits a thread name to 15 characters plus the terminator; this one has 14.
  pthread_setname_np(pthread_self(), kRealtimeThreadName);
  std::shared_ptr<RealtimeClock> clock;
  {
    RealtimeState& st = realtime_state(app);
    std::lock_guard l(st.slot_mu);
    clock = st.clock;
  }
  try {
    Loop(app, queue, clock).run();
  } catch (const std::exception& e) {
    // An exception leaving a thread's function would terminate the program, so it ends here.
    // Closing the queue and emptying the slot lets the next realtime_sender start a new thread.
    log_error("cloud", "[cloud-rt] loop failed: " + std::string(e.what()));
    RealtimeState& st = realtime_state(app);
    std::lock_guard l(st.slot_mu);
    queue->close();
    if (st.sender == queue) st.sender.reset();
  }
}

}  // namespace tovel
