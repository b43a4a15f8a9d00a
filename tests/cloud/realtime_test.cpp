// The realtime rooms against a loopback stand-in of the realtime service,
// with a clock the tests move forward.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>

#include "cloud/realtime.h"
#include "cloud/realtime_socket.h"
#include "cloud/session.h"
#include "cloud_fixture.h"
#include "fake_realtime.h"
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include "tovel/core/log.h"
#include "tovel/core/time.h"

namespace tovel {
namespace {

using testing_support::Answer;
using testing_support::CloudTest;
using testing_support::FakeCloud;
using testing_support::FakeRealtime;
using testing_support::TestApp;
using json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Both ids have 36 characters; the refusal test cuts and lengthens this one to 35 and 37 to leave
// the allowed length.
const std::string kOrg = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOtherOrg = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Real steady time plus an offset that tests push forward, so pauses and deadlines of many seconds
// pass at once. Time also runs on by itself between calls to advance().
class TestClock final : public RealtimeClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::now() + milliseconds(offset_ms_.load());
  }
  // Sleeps in real time, so advance() wakes nobody: a sleeping loop notices the jump only when its
  // current sleep is over.
  void sleep(milliseconds d) override { std::this_thread::sleep_for(d); }
  void advance(milliseconds d) { offset_ms_ += d.count(); }

 private:
  // Atomic because the test thread advances it while the realtime thread reads the time.
  std::atomic<long long> offset_ms_{0};
};

// Counts the threads of the whole process, across all applications, by the names Linux keeps under
// /proc. The kernel keeps at most 15 characters of a thread name, so kRealtimeThreadName has to
// fit in that. A thread that ends between the listing and the read gives an empty name and is not
// counted.
int realtime_threads() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == kRealtimeThreadName) ++n;
  }
  return n;
}

TEST(RealtimeEndpoint, FromTheBaseUrl) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, host_header;
  };
  // The cases cover the default port 443, which is left out of the host header, an explicit port,
  // which stays in it, and an IPv6 host, whose brackets are dropped for connecting but kept in the
  // header. The /base path of the second URL does not reach the target.
  const Case cases[] = {
      {"https://proj.example.co", true, "proj.example.co", "443", "proj.example.co"},
      {"https://proj.example.co:8443/base", true, "proj.example.co", "8443", "proj.example.co:8443"},
      {"http://127.0.0.1:5555", false, "127.0.0.1", "5555", "127.0.0.1:5555"},
      {"http://[::1]:5555", false, "::1", "5555", "[::1]:5555"},
  };
  for (const auto& c : cases) {
    auto ep = realtime_endpoint({c.url, "sb_publishable_k"});
    ASSERT_TRUE(ep) << c.url;
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->host_header, c.host_header) << c.url;
    EXPECT_EQ(ep->target, "/realtime/v1/websocket?apikey=sb_publishable_k&vsn=1.0.0");
  }
  // Plain ws only to loopback.
  EXPECT_FALSE(realtime_endpoint({"http://cloud.example.invalid", "k"}));
}

class RealtimeRooms : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // The clock is set before any join can start the realtime thread, so the thread runs on it
    // from its first reading.
    set_realtime_clock(app(), clock);
    sign_in();
    // The token as it was at sign-in, for comparing with the join frame and with a later renewed
    // one.
    access = current_cloud_session(app())->access;
  }
  void TearDown() override {
    for (auto& a : others) stop_realtime(*a->app);
    stop_realtime(app());
  }

  Answer join(const std::string& room = "wb:r1", const std::string& org = kOrg) {
    return call("cloud_rt_join", {{"org", org}, {"room", room}});
  }
  // Copies the realtime events in order of arrival, under the sink's lock because the realtime
  // thread may be adding to them.
  std::vector<Json> rt_events() {
    std::lock_guard l(t->sink->mu);
    std::vector<Json> out;
    for (auto& [name, payload] : t->sink->events) {
      if (name == kRealtimeEvent) out.push_back(payload);
    }
    return out;
  }
  // Searches the whole history on each poll, so an event that came before the call counts as well.
  bool wait_event(const std::function<bool(const Json&)>& pred) {
    return FakeRealtime::wait_until([&] {
      for (auto& e : rt_events()) {
        if (pred(e)) return true;
      }
      return false;
    });
  }
  // The company is part of the topic, so one room name under two companies makes two topics.
  static std::string topic(const std::string& room = "wb:r1", const std::string& org = kOrg) {
    return "realtime:" + org + ":" + room;
  }

  FakeRealtime rt{fake};
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::string access;
  std::vector<std::unique_ptr<TestApp>> others;
};

// Compares the text of the whole value, so an additional or missing field fails as well as a
// different message.
void expect_refusal(const Answer& a, const std::string& message) {
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.dump(), Json({{"code", "permissionDenied"}, {"message", message}, {"retryable", false}}).dump());
}

TEST_F(RealtimeRooms, JoinSendsTheJoinFrameAndAnswersTheMembers) {
  // Given in descending order, so that the ascending order seen later proves a sort.
  rt.set_presence_on_join({{"user-b", {{"metas", json::array()}}}, {"user-a", {{"metas", json::array()}}}});
  Answer first = join();
  ASSERT_TRUE(first.ok) << first.value.dump();
  // Empty although the room has members: the join is answered on the service's reply, before the
  // presence list has been taken in.
  EXPECT_EQ(first.value, Json::array());
  ASSERT_EQ(rt.handshakes().size(), 1u);
  EXPECT_EQ(rt.handshakes()[0], std::string("/realtime/v1/websocket?apikey=") + FakeCloud::kKey + "&vsn=1.0.0");
  auto joins = rt.frames_with("phx_join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].value.dump(),
            // The room took reference 1 when it was taken in, 2 when the
            // connection opened and it was (re)joined.
            R"({"event":"phx_join","join_ref":"2","payload":{"access_token":")" + access +
                R"(","config":{"broadcast":{"ack":false,"self":false},"presence":{"enabled":true,"key":")" +
                fake.user_id + R"("},"private":true}},"ref":"2","topic":")" + topic() + "\"}");

  // Presence reaches the interface in ascending order, and a second join of
  // the joined room is answered at once with it.
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "presence"; }));
  EXPECT_EQ(rt_events()[0].dump(), R"({"members":["user-a","user-b"],"room":"wb:r1","type":"presence"})");
  EXPECT_EQ(join().value, Json::array({"user-a", "user-b"}));
  // The second join was answered from the room's own state; no further join frame went out.
  EXPECT_EQ(rt.frames_with("phx_join").size(), 1u);

  // Its own presence is announced once, after the first message.
  ASSERT_TRUE(rt.wait_for_frames("presence", 1));
  json track = rt.frames_with("presence")[0].value;
  // The count goes on from the join: the announcement takes reference 3, while join_ref keeps
  // naming the join it belongs to, 2.
  EXPECT_EQ(track["join_ref"], "2");
  EXPECT_EQ(track["ref"], "3");
  EXPECT_EQ(track["payload"]["event"], "track");
  EXPECT_EQ(track["payload"]["type"], "presence");
  // Milliseconds, like every time of the cloud's records.
  EXPECT_NEAR(track["payload"]["payload"]["at"].get<double>(), static_cast<double>(now_ms()), 60000);
}

TEST_F(RealtimeRooms, RefusalsUnreachableServiceAndBadNames) {
  rt.set_join_policy(FakeRealtime::JoinPolicy::Refuse, "Unauthorized: no access to this room");
  expect_refusal(join(), "realtime_denied: Unauthorized: no access to this room");
  // The room is gone: a send to it never reaches the service.
  EXPECT_TRUE(call("cloud_rt_send", {{"room", "wb:r1"}, {"data", {{"t", "note"}}}}).ok);
  rt.set_join_policy(FakeRealtime::JoinPolicy::Ok);
  EXPECT_TRUE(join().ok);
  // Checked after a later join has succeeded, which shows that the send was dropped and not kept
  // for the next time the room opens.
  EXPECT_TRUE(rt.frames_with("broadcast").empty());

  // Each pair breaks one rule: an empty name, 65 characters, a dot, a capital prefix, a blank,
  // then a company id of 35 characters, one of 37, and one with a letter outside the hexadecimal
  // digits.
  for (auto [org, room] : {std::pair{kOrg, std::string("wb:")}, std::pair{kOrg, "wb:" + std::string(65, 'a')},
                           std::pair{kOrg, std::string("wb:a.b")}, std::pair{kOrg, std::string("WB:abc")},
                           std::pair{kOrg, std::string("wb:a b")}, std::pair{kOrg.substr(1), std::string("wb:ok")},
                           std::pair{kOrg + "0", std::string("wb:ok")},
                           std::pair{"g" + kOrg.substr(1), std::string("wb:ok")}}) {
    expect_refusal(join(room, org), "cloud-rt: room `" + room + "` is not allowed");
  }
  // The accepted edge: 64 characters of name, and 36 dashes as the company id, so the check asks
  // for length and characters but not for dashes in certain places.
  EXPECT_TRUE(join("wb:" + std::string(64, 'Z'), std::string(36, '-')).ok);
  expect_refusal(call("cloud_rt_send", {{"room", "wb:"}, {"data", nullptr}}), "cloud-rt: not a whiteboard room");
  // Leaving `data` out is an argument error and comes back as a plain string, unlike the refusals
  // above, which are objects. An explicit null is accepted together with `typing`, as another test
  // shows.
  Answer no_data = call("cloud_rt_send", {{"room", "wb:r1"}, {"typing", true}});
  EXPECT_FALSE(no_data.ok);
  EXPECT_TRUE(no_data.value.is_string());
}

TEST_F(RealtimeRooms, AnUnreachableServiceAnswersTheJoinAndIsRetried) {
  init_logging();
  // With both the open connections and the listening server gone, the connect step itself fails,
  // not the handshake.
  rt.drop_tcp();
  fake.stop();
  Answer a = join();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "permissionDenied");
  // Only the start is compared, because the rest of the text comes from the system.
  EXPECT_EQ(message(a).rfind("realtime_unreachable: connect: ", 0), 0u) << message(a);
  // The log ring may already hold such lines, so the test compares counts before and after instead
  // of looking for one line.
  auto failures = [] {
    int n = 0;
    for (auto& e : log_ring_snapshot()) n += e.message.rfind("[cloud-rt] connect failed: connect: ", 0) == 0;
    return n;
  };
  const int before = failures();
  // The failed join left its room held, so the loop tries again once the two-second pause has
  // passed on the test clock.
  clock->advance(seconds(2));
  EXPECT_TRUE(FakeRealtime::wait_until([&] { return failures() > before; }));
}

TEST_F(RealtimeRooms, ARefusedHandshakeIsRetriedNoFasterThanEveryTwoSeconds) {
  rt.set_refuse_handshake(true);
  Answer a = join();
  EXPECT_EQ(message(a).rfind("realtime_unreachable: handshake: ", 0), 0u) << message(a);
  EXPECT_NE(message(a).find("403"), std::string::npos) << message(a);
  // No new attempt before two seconds have passed, one soon after.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(rt.handshakes().size(), 1u);
  clock->advance(seconds(2));
  EXPECT_TRUE(FakeRealtime::wait_until([&] { return rt.handshakes().size() == 2; }));
  std::this_thread::sleep_for(milliseconds(300));
  // The second refusal starts a new pause, so one jump of two seconds buys exactly one more
  // attempt.
  EXPECT_EQ(rt.handshakes().size(), 2u);
}

TEST_F(RealtimeRooms, LeaveWithoutAThreadStartsNone) {
  EXPECT_EQ(realtime_threads(), 0);
  // The name would be refused by a join, but leaving does not check it: a room that is not held is
  // simply answered with null.
  EXPECT_TRUE(call("cloud_rt_leave", {{"room", "anything at all"}}).value.is_null());
  EXPECT_EQ(realtime_threads(), 0);
}

TEST_F(RealtimeRooms, MessagesAndTypingGoOutAndComeInFromAnotherSocket) {
  ASSERT_TRUE(join().ok);
  // A second application, signed in to the same cloud, in the same room.
  others.push_back(make_app(fake.url(), FakeCloud::kKey));
  TestApp& peer = *others.back();
  ASSERT_TRUE(peer.call(table, "cloud_verify_code", {{"email", fake.email}, {"code", FakeCloud::kSignInCode}})->ok);
  ASSERT_TRUE(peer.call(table, "cloud_rt_join", {{"org", kOrg}, {"room", "wb:r1"}})->ok);

  Json data = {{"t", "stroke"}, {"els", Json::array({1, 2, 3})}};
  ASSERT_TRUE(peer.call(table, "cloud_rt_send", {{"room", "wb:r1"}, {"data", data}})->ok);
  // When `typing` is present it decides the kind of message: the null data is left out of the
  // frame and a "typing" event is sent, here with the value false.
  ASSERT_TRUE(peer.call(table, "cloud_rt_send", {{"room", "wb:r1"}, {"data", nullptr}, {"typing", false}})->ok);
  ASSERT_TRUE(rt.wait_for_frames("broadcast", 2));
  auto sent = rt.frames_with("broadcast");
  // Broadcasts go out with a null ref, as no reply is awaited, but still name the join they belong
  // to.
  EXPECT_EQ(sent[0].value.dump(), R"({"event":"broadcast","join_ref":"2","payload":{"event":"msg","payload":{"data":)" +
                                      data.dump() + R"(,"from":")" + fake.user_id +
                                      R"("},"type":"broadcast"},"ref":null,"topic":")" + topic() + "\"}");
  EXPECT_EQ(sent[1].value["payload"].dump(),
            R"({"event":"typing","payload":{"from":")" + fake.user_id + R"(","typing":false},"type":"broadcast"})");

  // The typing event was sent last, so once it is here the message before it has arrived too.
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "typing"; }));
  std::vector<Json> got;
  for (auto& e : rt_events()) {
    // Presence events come at moments of their own and would make the count of two unreliable.
    if (e["type"] != "presence") got.push_back(e);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].dump(), R"({"data":)" + data.dump() + R"(,"from":")" + fake.user_id +
                               R"(","room":"wb:r1","type":"message"})");
  EXPECT_EQ(got[1].dump(), R"({"from":")" + fake.user_id + R"(","room":"wb:r1","type":"typing","typing":false})");
}

TEST_F(RealtimeRooms, ACloseFrameReconnectsRejoinsAndIgnoresLateReplies) {
  init_logging();
  auto closes = [] {
    int n = 0;
    for (auto& e : log_ring_snapshot()) n += e.message.rfind("[cloud-rt] socket closed: ", 0) == 0;
    return n;
  };
  const int closes_before = closes();
  ASSERT_TRUE(join().ok);
  const std::string old_ref = rt.frames_with("phx_join")[0].value["join_ref"];
  // The clock is not moved in this test, so the pause before reconnecting passes in real time;
  // that is why the wait below allows five seconds.
  rt.send_close();
  // About a second later the loop is back and joins with a new reference.
  ASSERT_TRUE(rt.wait_for_frames("phx_join", 2, milliseconds(5000)));
  json rejoin = rt.frames_with("phx_join")[1].value;
  EXPECT_NE(rejoin["join_ref"], old_ref);
  // A join frame opens its own reference, so both fields carry the same new number.
  EXPECT_EQ(rejoin["ref"], rejoin["join_ref"]);
  EXPECT_EQ(rt.handshakes().size(), 2u);
  // A clean close is logged like a lost socket.
  EXPECT_EQ(closes(), closes_before + 1);
  // A late refusal under the old reference changes nothing.
  rt.push({{"event", "phx_reply"},
           {"payload", {{"response", {{"reason", "late"}}}, {"status", "error"}}},
           {"ref", old_ref},
           {"topic", topic()}});
  // Polled because the rejoin may still be waiting for its reply. Had the late refusal been taken
  // as the answer to it, the room would be gone and a new join would send a third join frame,
  // which the next line rules out.
  ASSERT_TRUE(FakeRealtime::wait_until([&] { return join().ok; }));
  EXPECT_EQ(rt.frames_with("phx_join").size(), 2u);
}

TEST_F(RealtimeRooms, HeartbeatsEvery25SecondsAndTheRenewedTokenFollows) {
  ASSERT_TRUE(join().ok);
  ASSERT_TRUE(join("wb:r2").ok);
  EXPECT_TRUE(rt.frames_with("heartbeat").empty());
  // The session is renewed meanwhile.
  ASSERT_TRUE(require_session(app()));
  const std::string renewed = current_cloud_session(app())->access;
  ASSERT_NE(renewed, access);
  clock->advance(seconds(25));
  ASSERT_TRUE(rt.wait_for_frames("access_token", 2));
  auto frames = rt.frames();
  std::size_t hb = 0, first_token = 0;
  // Index 0 can stand for "not found yet" because the first frame on the socket is a join.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].value.value("event", "") == "heartbeat" && hb == 0) hb = i;
    if (frames[i].value.value("event", "") == "access_token" && first_token == 0) first_token = i;
  }
  json beat = frames[hb].value;
  EXPECT_EQ(beat["topic"], "phoenix");
  EXPECT_EQ(beat["payload"], json::object());
  // A heartbeat concerns the connection and no room, so it has no join reference.
  EXPECT_FALSE(beat.contains("join_ref"));
  EXPECT_TRUE(beat["ref"].is_string());
  // The new token is compared and sent as part of the heartbeat round, after the beat itself.
  EXPECT_LT(hb, first_token);
  for (auto& f : rt.frames_with("access_token")) {
    EXPECT_EQ(f.value["payload"].dump(), R"({"access_token":")" + renewed + "\"}");
  }
  std::set<std::string> topics;
  for (auto& f : rt.frames_with("access_token")) topics.insert(f.value["topic"]);
  // One token frame for each held room; a set is used because the order of the rooms does not
  // matter.
  EXPECT_EQ(topics, (std::set<std::string>{topic(), topic("wb:r2")}));
  // Only once per change.
  clock->advance(seconds(25));
  ASSERT_TRUE(rt.wait_for_frames("heartbeat", 2));
  // The second beat finds the token unchanged, so the count stays at the two frames from before.
  EXPECT_EQ(rt.frames_with("access_token").size(), 2u);
}

TEST_F(RealtimeRooms, TheLastLeaveClosesTheSocketAndTheThreadEndsWhenIdle) {
  ASSERT_TRUE(join().ok);
  EXPECT_EQ(realtime_threads(), 1);
  EXPECT_TRUE(call("cloud_rt_leave", {{"room", "wb:r1"}}).value.is_null());
  ASSERT_TRUE(rt.wait_for_frames("phx_leave", 1));
  EXPECT_EQ(rt.frames_with("phx_leave")[0].value["join_ref"], "2");
  EXPECT_TRUE(FakeRealtime::wait_until([&] { return rt.open_connections() == 0; }));
  // The socket is closed by now, but the thread stays for a while so that a quick new join can
  // reuse it. This pause gives it time to end too early, which the next line would catch.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(realtime_threads(), 1);
  // Thirty seconds without a room is enough for the idle thread to end.
  clock->advance(seconds(30));
  EXPECT_TRUE(FakeRealtime::wait_until([] { return realtime_threads() == 0; }));
  // A later join starts a new thread and a new connection.
  ASSERT_TRUE(join().ok);
  EXPECT_EQ(realtime_threads(), 1);
  EXPECT_EQ(rt.handshakes().size(), 2u);
}

TEST_F(RealtimeRooms, AnotherCompanyForAHeldRoomMovesItToTheNewTopic) {
  ASSERT_TRUE(join().ok);
  ASSERT_TRUE(join("wb:r1", kOtherOrg).ok);
  // A room is held by its name alone, so the same name under another company cannot be a second
  // room: the old topic is left and the new one joined.
  auto leaves = rt.frames_with("phx_leave");
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].value["topic"], topic());
  auto joins = rt.frames_with("phx_join");
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[1].value["topic"], topic("wb:r1", kOtherOrg));
}

TEST_F(RealtimeRooms, ReceivedFramesAreUntrusted) {
  ASSERT_TRUE(join().ok);
  json many = json::object();
  // With the overlong key this makes 12001 entries, more than the 10000 members a room keeps.
  for (int i = 0; i < 12000; ++i) many["u" + std::to_string(i)] = json::object();
  many[std::string(300, 'k')] = json::object();
  rt.push(json("not an object"));
  // Sent to a topic nobody joined; if it were taken, it would show up as an additional presence
  // event.
  rt.push({{"event", "presence_state"}, {"payload", many}, {"ref", nullptr}, {"topic", "realtime:other:wb:x"}});
  rt.push({{"event", "broadcast"}, {"payload", {{"event", "wave"}, {"payload", {}}}}, {"topic", topic()}});
  rt.push({{"event", 5}, {"topic", topic()}});
  rt.push({{"event", "presence_state"}, {"payload", many}, {"ref", nullptr}, {"topic", topic()}});
  // Joins are applied before leaves: "u-new" comes and goes within the frame and "u1" is gone,
  // leaving 9999. The other order would keep "u-new" and end at 10000. The value beside a leaving
  // key does not matter, as the 1 shows.
  rt.push({{"event", "presence_diff"},
           {"payload", {{"joins", {{"u-new", json::object()}}}, {"leaves", {{"u1", json::object()}, {"u-new", 1}}}}},
           {"topic", topic()}});
  // An array instead of an object counts as an empty member list. Being the last frame pushed, its
  // event also shows that all the frames before it have been handled.
  rt.push({{"event", "presence_state"}, {"payload", json::array()}, {"topic", topic()}});
  ASSERT_TRUE(FakeRealtime::wait_until([&] {
    int n = 0;
    for (auto& e : rt_events()) n += e["type"] == "presence";
    return n >= 3;
  }));
  auto events = rt_events();
  ASSERT_EQ(events.size(), 3u);  // the unknown topic and the "wave" broadcast were ignored
  EXPECT_EQ(events[0]["members"].size(), 10000u);
  EXPECT_EQ(events[1]["members"].size(), 9999u);  // "u1" left, "u-new" joined and left again
  EXPECT_EQ(events[2]["members"], Json::array());
  EXPECT_TRUE(join().ok);  // still joined and well
}

}  // namespace
}  // namespace tovel

namespace tovel {
namespace {

TEST_F(RealtimeRooms, AJoinEndsWithItsRoomOrAfterTenSeconds) {
  rt.set_join_policy(FakeRealtime::JoinPolicy::Silent);
  // The join blocks until it is answered, so it runs on another thread while this one acts on the
  // room.
  auto pending = std::async(std::launch::async, [&] { return join(); });
  ASSERT_TRUE(rt.wait_for_frames("phx_join", 1));
  // Leaving only after the join frame was seen makes sure the join is already waiting. It ends at
  // once, with the same message as a timeout, without the clock being moved.
  call("cloud_rt_leave", {{"room", "wb:r1"}});
  expect_refusal(pending.get(), "cloud-rt: join timed out");

  auto waiting = std::async(std::launch::async, [&] { return join("wb:r2"); });
  ASSERT_TRUE(rt.wait_for_frames("phx_join", 2));
  // The jump comes after the second join frame, so it falls into the wait and uses up its ten
  // seconds.
  clock->advance(seconds(10));
  expect_refusal(waiting.get(), "cloud-rt: join timed out");
}

TEST_F(RealtimeRooms, SignedOutJoinsAreUnreachableAndSendsCarryNoSender) {
  call("cloud_sign_out");
  Answer a = join();
  expect_refusal(a, "realtime_unreachable: cloud:not_signed_in: sign in to Tovel Cloud");
  // The missing session is noticed before the socket is opened, so the service sees nothing.
  EXPECT_TRUE(rt.handshakes().empty());
  EXPECT_TRUE(call("cloud_rt_send", {{"room", "wb:r1"}, {"data", 1}}).ok);
}

// A TLS realtime service for one connection, with a certificate for
// "localhost" from a CA made for the test.
class TlsRealtimeServer {
 public:
  // Port 0 lets the system pick a free port, which is read back after binding. Listening starts
  // before the thread does, so a client that connects right after construction waits in the queue
  // instead of being refused.
  TlsRealtimeServer(const std::filesystem::path& cert, const std::filesystem::path& key)
      : ctx_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
    ctx_.use_certificate_chain_file(cert.string());
    ctx_.use_private_key_file(key.string(), boost::asio::ssl::context::pem);
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started in the body, when every member exists, including the mutex and the list declared
    // after thread_ that serve() uses.
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set before the waking connection, because serve() looks at it as soon as accept
  // returns. Clients must have closed by then: while one is connected, serve() sits in a read and
  // join() would wait for it.
  ~TlsRealtimeServer() {
    stopping_ = true;
    // Wake the blocking accept with a connection of our own.
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket s(io_);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  unsigned short port() const { return port_; }
  std::vector<std::string> outcomes() {
    std::lock_guard l(mu_);
    return outcomes_;
  }

 private:
  void note(std::string s) {
    std::lock_guard l(mu_);
    outcomes_.push_back(std::move(s));
  }
  // Serves one connection at a time; the next client waits in the queue until the current one
  // closes. A failed TLS or websocket handshake ends only that connection and the loop accepts the
  // next.
  void serve() {
    namespace ws = boost::beast::websocket;
    for (;;) {
      boost::asio::ip::tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (stopping_ || ec) return;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls(std::move(sock), ctx_);
      tls.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) {
        note("tls refused");
        continue;
      }
      ws::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>&> w(tls);
      w.accept(ec);
      if (ec) continue;
      boost::beast::flat_buffer buf;
      for (;;) {
        w.read(buf, ec);
        if (ec) break;
        // Parsing without exceptions gives a discarded value for bad text, which is_object() then
        // turns away.
        json f = json::parse(boost::beast::buffers_to_string(buf.data()), nullptr, false);
        buf.consume(buf.size());
        if (f.is_object() && f.value("event", "") == "phx_join") {
          // Noted before the reply is written, so a client that has its answer can rely on the
          // entry being there.
          note("joined " + f.value("topic", ""));
          json reply = {{"event", "phx_reply"},
                        {"join_ref", f["ref"]},
                        {"payload", {{"response", json::object()}, {"status", "ok"}}},
                        {"ref", f["ref"]},
                        {"topic", f["topic"]}};
          w.text(true);
          w.write(boost::asio::buffer(reply.dump()), ec);
        }
      }
    }
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> outcomes_;
};

TEST_F(RealtimeRooms, OverTlsOnlyTrustedCertificatesForTheRightNameAreAccepted) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/tovel-rt-tls-XXXXXX";
  // mkdtemp replaces the X characters in place, so the template has to be a writable array.
  fs::path dir = mkdtemp(tmpl);
  const std::string d = dir.string();
  // Makes a CA and a server certificate signed by it that names only "localhost". The commands are
  // chained with &&, so any failing step gives a nonzero status and the assertion below stops the
  // test.
  const std::string make =
      "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
      "-out ca.pem -days 2 -subj /CN=TovelRealtimeTestCA -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr "
      "-subj /CN=localhost 2>/dev/null && printf 'subjectAltName=DNS:localhost\\n' > ext && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
      "-extfile ext 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  TlsRealtimeServer server(dir / "srv.pem", dir / "srv.key");
  const std::string port = std::to_string(server.port());
  auto tls_app = [&](const std::string& host) {
    others.push_back(make_app("https://" + host + ":" + port, FakeCloud::kKey));
    App& a = *others.back()->app;
    set_realtime_clock(a, clock);
    // The session is copied from the main application instead of signing in, because the server
    // behind this URL speaks only the realtime protocol and has no sign-in.
    EXPECT_TRUE(persist_cloud_session(a, *current_cloud_session(app())));
    return &a;
  };
  // Joins from the newest of the applications, then stops its thread.
  auto join_on = [&](App* a) {
    // Takes the newest application from `others`, so `a` must be the one tls_app() made last.
    // Stopping it afterwards closes the connection, which frees the server for the next client.
    Answer r = others.back()->call(table, "cloud_rt_join", {{"org", kOrg}, {"room", "wb:tls"}}).value();
    stop_realtime(*a);
    return r;
  };

  // Not yet trusted: the certificate is refused.
  App* untrusted = tls_app("localhost");
  Answer refused = join_on(untrusted);
  EXPECT_EQ(message(refused).rfind("realtime_unreachable: tls: ", 0), 0u) << message(refused);

  std::ifstream ca(dir / "ca.pem");
  // Adds the test CA as a root; the application that is expected to connect is created only after
  // this.
  trust_realtime_root_for_tests(std::string(std::istreambuf_iterator<char>(ca), {}));
  App* trusted = tls_app("localhost");
  Answer ok = join_on(trusted);
  EXPECT_TRUE(ok.ok) << ok.value.dump();

  // Trusted, but not the name the certificate was made for.
  App* wrong_name = tls_app("127.0.0.1");
  // The address leads to the same server and the CA is now known, so only the name check is left
  // to fail.
  Answer mismatch = join_on(wrong_name);
  EXPECT_EQ(message(mismatch).rfind("realtime_unreachable: tls: ", 0), 0u) << message(mismatch);

  auto outcomes = server.outcomes();
  // One join out of three attempts: the two refused connections ended during TLS, before a join
  // frame with its token could be sent.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "joined realtime:" + kOrg + ":wb:tls"), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovel
