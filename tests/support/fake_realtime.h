#pragma once
// A loopback stand-in for the cloud's realtime service (the Phoenix channel
// protocol over WebSocket), on the same port as the FakeCloud it is attached
// to: "/realtime/v1/websocket". It answers joins ok or refused (or not at
// all), can send presence state after an ok, relays broadcasts to the other
// sockets joined to the topic, answers heartbeats and records every frame
// received. Tests can also send frames, close every socket with a close frame,
// drop TCP, or refuse the handshake.
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "fake_cloud.h"

namespace tovel::testing_support {

class FakeRealtime {
 public:
  using json = nlohmann::ordered_json;
  enum class JoinPolicy { Ok, Refuse, Silent };

  struct Frame {
    int conn;
    json value;
  };

  explicit FakeRealtime(FakeCloud& cloud) : cloud_(cloud), guard_(boost::asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
    cloud_.on_upgrade([this](tcp::socket s, TestRequest req) { take(std::move(s), std::move(req)); });
  }
  ~FakeRealtime() {
    cloud_.on_upgrade(nullptr);
    run_on_io([this] {
      for (auto& c : conns_) close_tcp(*c);
      conns_.clear();
    });
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  // Behaviour, set before the frames it concerns arrive.
  void set_join_policy(JoinPolicy p, std::string reason = "Unauthorized") {
    std::lock_guard l(mu_);
    policy_ = p;
    reason_ = std::move(reason);
  }
  // Sent as "presence_state" right after an ok reply (null: none).
  void set_presence_on_join(json state) {
    std::lock_guard l(mu_);
    presence_on_join_ = std::move(state);
  }
  void set_refuse_handshake(bool refuse) {
    std::lock_guard l(mu_);
    refuse_handshake_ = refuse;
  }

  // Every frame received, in order of arrival.
  std::vector<Frame> frames() const {
    std::lock_guard l(mu_);
    return frames_;
  }
  std::vector<Frame> frames_with(const std::string& event) const {
    std::vector<Frame> out;
    for (auto& f : frames()) {
      if (f.value.is_object() && f.value.value("event", "") == event) out.push_back(f);
    }
    return out;
  }
  // Upgrade requests seen (their targets), refused ones included.
  std::vector<std::string> handshakes() const {
    std::lock_guard l(mu_);
    return handshakes_;
  }
  int open_connections() {
    int n = 0;
    run_on_io([&] { n = static_cast<int>(conns_.size()); });
    return n;
  }

  // Polls until `pred` holds or `limit` passes; the test then checks pred.
  static bool wait_until(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  bool wait_for_frames(const std::string& event, std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
    return wait_until([&] { return frames_with(event).size() >= n; }, limit);
  }

  // A frame to every open socket.
  void push(const json& frame) {
    std::string text = frame.dump();
    run_on_io([&] {
      for (auto& c : conns_) send(c, text);
    });
  }
  // A close frame on every socket.
  void send_close() {
    run_on_io([&] {
      for (auto& c : conns_) {
        auto keep = c;
        c->ws.async_close(boost::beast::websocket::close_code::going_away, [keep](boost::system::error_code) {});
      }
    });
  }
  // Every connection ends without a close frame.
  void drop_tcp() {
    run_on_io([&] {
      for (auto& c : conns_) close_tcp(*c);
      conns_.clear();
    });
  }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    boost::beast::websocket::stream<tcp::socket> ws;
    boost::beast::flat_buffer buf;
    std::deque<std::string> out;
    bool writing = false;
    std::set<std::string> topics;
    int id = 0;
  };

  template <class F>
  void run_on_io(F f) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  static void close_tcp(Conn& c) {
    boost::system::error_code ec;
    c.ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    c.ws.next_layer().close(ec);
  }

  // On the HTTP server's connection thread: hand the connection to our own
  // io_context, or refuse it there and then.
  void take(tcp::socket s, TestRequest req) {
    bool refuse;
    {
      std::lock_guard l(mu_);
      refuse = refuse_handshake_;
      handshakes_.push_back(std::string(req.target()));
    }
    if (refuse) {
      auto res = TestHttpServer::reply(403, R"({"message":"handshake refused"})", "application/json");
      boost::system::error_code ec;
      http::write(s, res, ec);
      return;
    }
    boost::system::error_code ec;
    auto fd = s.release(ec);
    if (ec) return;
    auto req_ptr = std::make_shared<TestRequest>(std::move(req));
    boost::asio::post(io_, [this, fd, req_ptr] {
      tcp::socket mine(io_);
      boost::system::error_code e;
      mine.assign(tcp::v4(), fd, e);
      if (e) return;
      auto c = std::make_shared<Conn>(std::move(mine));
      c->id = ++conn_ids_;
      conns_.push_back(c);
      c->ws.async_accept(*req_ptr, [this, c, req_ptr](boost::system::error_code ec2) {
        if (ec2) return forget(c);
        read(c);
      });
    });
  }

  void forget(const std::shared_ptr<Conn>& c) { std::erase(conns_, c); }

  void read(std::shared_ptr<Conn> c) {
    c->ws.async_read(c->buf, [this, c](boost::system::error_code ec, std::size_t) {
      if (ec) return forget(c);
      std::string text = boost::beast::buffers_to_string(c->buf.data());
      c->buf.consume(c->buf.size());
      on_frame(c, text);
      read(c);
    });
  }

  void send(const std::shared_ptr<Conn>& c, std::string text) {
    c->out.push_back(std::move(text));
    if (!c->writing) write_next(c);
  }
  void write_next(std::shared_ptr<Conn> c) {
    c->writing = true;
    c->ws.text(true);
    c->ws.async_write(boost::asio::buffer(c->out.front()), [this, c](boost::system::error_code ec, std::size_t) {
      c->out.pop_front();
      if (ec || c->out.empty()) {
        c->writing = false;
        return;
      }
      write_next(c);
    });
  }

  static json reply(const json& ref, const std::string& topic, const std::string& status, json response,
                    const json& join_ref) {
    json f = {{"event", "phx_reply"}};
    if (!join_ref.is_null()) f["join_ref"] = join_ref;
    f["payload"] = {{"response", std::move(response)}, {"status", status}};
    f["ref"] = ref;
    f["topic"] = topic;
    return f;
  }

  void on_frame(const std::shared_ptr<Conn>& c, const std::string& text) {
    json f = json::parse(text, nullptr, false);
    JoinPolicy policy;
    std::string reason;
    json presence;
    {
      std::lock_guard l(mu_);
      frames_.push_back({c->id, f});
      policy = policy_;
      reason = reason_;
      presence = presence_on_join_;
    }
    if (!f.is_object()) return;
    const std::string event = f.value("event", "");
    const std::string topic = f.value("topic", "");
    const json ref = f.contains("ref") ? f["ref"] : json(nullptr);
    if (event == "heartbeat") {
      send(c, reply(ref, "phoenix", "ok", json::object(), nullptr).dump());
    } else if (event == "phx_join") {
      if (policy == JoinPolicy::Silent) return;
      if (policy == JoinPolicy::Refuse) {
        send(c, reply(ref, topic, "error", {{"reason", reason}}, ref).dump());
        return;
      }
      c->topics.insert(topic);
      send(c, reply(ref, topic, "ok", json::object(), ref).dump());
      if (!presence.is_null()) {
        send(c, json({{"event", "presence_state"}, {"payload", presence}, {"ref", nullptr}, {"topic", topic}}).dump());
      }
    } else if (event == "phx_leave") {
      c->topics.erase(topic);
      send(c, reply(ref, topic, "ok", json::object(), f.value("join_ref", json(nullptr))).dump());
    } else if (event == "broadcast") {
      json out = {{"event", "broadcast"}, {"payload", f.value("payload", json::object())}, {"ref", nullptr},
                  {"topic", topic}};
      for (auto& other : conns_) {
        if (other != c && other->topics.contains(topic)) send(other, out.dump());
      }
    }
  }

  FakeCloud& cloud_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Frame> frames_;
  std::vector<std::string> handshakes_;
  JoinPolicy policy_ = JoinPolicy::Ok;
  std::string reason_ = "Unauthorized";
  json presence_on_join_;
  bool refuse_handshake_ = false;
  // Touched on the io thread only.
  std::vector<std::shared_ptr<Conn>> conns_;
  int conn_ids_ = 0;
};

}  // namespace tovel::testing_support
