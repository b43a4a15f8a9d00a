#pragma once
// The realtime channel of the whiteboard rooms: one thread,
// "tovel-cloud-rt", owns one WebSocket to the cloud's realtime service (the
// Phoenix channel protocol, version "1.0.0") and every room's state.
// Commands reach it through an unbounded queue; it emits "cloud-rt" events
// to every window. It connects only while it holds rooms and ends 30 s after
// the last room and command.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel {

class App;

inline constexpr const char* kRealtimeEvent = "cloud-rt";
inline constexpr const char* kRealtimeThreadName = "tovel-cloud-rt";

// The time of the loop and of the join wait: the 25 s heartbeat, the 1 s and
// 2 s reconnects, the 30 s idle end and the 10 s join wait all read it, so
// tests can move it forward.
class RealtimeClock {
 public:
  virtual ~RealtimeClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};
std::shared_ptr<RealtimeClock> system_realtime_clock();

// The one-shot answer of a join: the members, an error text, or closed
// (the room or the loop went away) without an answer.
class JoinReply {
 public:
  void members(std::vector<std::string> keys);
  void fail(std::string text);
  void close();
  struct Outcome {
    bool answered = false;
    std::optional<std::vector<std::string>> members;
    std::string error;  // when answered without members
    bool closed = false;
  };
  // Waits at most `d` (real time) for an answer or the close.
  Outcome wait_for(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Outcome outcome_;
};

struct RtJoin {
  std::shared_ptr<JoinReply> reply;
  std::string company;
  std::string room;
};
struct RtLeave {
  std::string room;
};
struct RtBroadcast {
  std::string room;
  std::string kind;  // "msg" or "typing"
  Json payload;
};
using RealtimeCommand = std::variant<RtJoin, RtLeave, RtBroadcast>;

// The unbounded multi-producer command queue; closed when its loop ends.
class RealtimeQueue {
 public:
  bool push(RealtimeCommand c);  // false once closed
  std::optional<RealtimeCommand> try_pop();
  std::optional<RealtimeCommand> pop_for(std::chrono::milliseconds d);
  // Closes the queue unless a command is waiting.
  bool close_if_empty();
  void close();
  bool closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RealtimeCommand> q_;
  bool closed_ = false;
};

// The sender slot and the thread of one application.
struct RealtimeState {
  std::mutex slot_mu;
  std::shared_ptr<RealtimeQueue> sender;
  std::shared_ptr<RealtimeClock> clock = system_realtime_clock();
  std::vector<std::thread> threads;  // ended threads are joined when the next one starts
};
RealtimeState& realtime_state(App& app);
void set_realtime_clock(App& app, std::shared_ptr<RealtimeClock> clock);

// The queue of the running thread; starts a thread with a new queue when the
// slot is empty.
std::shared_ptr<RealtimeQueue> realtime_sender(App& app);
// Closes the running thread's queue and waits for every realtime thread.
void stop_realtime(App& app);

// "wb:" and 1 to 64 ASCII letters, digits, "-" or "_".
bool is_whiteboard_room(std::string_view name);
// 36 characters, each a hexadecimal digit or "-".
bool is_company_id(std::string_view id);
// permissionDenied, retryable false.
ApiError realtime_error(std::string message);

// The loop's frames, keys in ascending order.
Json build_join_frame(const std::string& topic, const std::string& ref, const std::string& access_token,
                      const std::string& presence_key);

// The body of "tovel-cloud-rt" (exposed for the command layer only).
void realtime_thread_main(App& app, std::shared_ptr<RealtimeQueue> queue);

}  // namespace tovel
