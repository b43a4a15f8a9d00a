#pragma once
// An application handle for tests: events recorded, main-thread jobs run
// inline, a real runtime.
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "handler.h"

namespace tovel::testing_support {

class RecordingSink : public EventSink {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard l(mu);
    events.emplace_back(event, payload);
  }
  void channel_send(std::uint32_t id, const Json& message) override {
    std::lock_guard l(mu);
    channel.emplace_back(id, message);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::pair<std::uint32_t, Json>> channel;
};

class InlineMainThread : public MainThread {
 public:
  void post(std::function<void()> job) override { job(); }
};

struct Answer {
  bool ok = false;
  Json value;  // the parsed result, or the rejection value
  int times = 0;
  std::optional<std::string> bytes;  // a raw byte answer (value is then null)
};

class CapturingResponder : public Responder {
 public:
  std::future<Answer> future() { return promise_.get_future(); }

 protected:
  void on_resolve(std::string text) override { promise_.set_value({true, Json::parse(text), 1, std::nullopt}); }
  void on_reject(Json v) override { promise_.set_value({false, std::move(v), 1, std::nullopt}); }
  void on_resolve_bytes(std::vector<std::uint8_t> b) override {
    promise_.set_value({true, Json(nullptr), 1, std::string(b.begin(), b.end())});
  }

 private:
  std::promise<Answer> promise_;
};

struct TestApp {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::unique_ptr<App> app;
  explicit TestApp(std::shared_ptr<AppCore> core = std::make_shared<AppCore>()) {
    state->core = std::move(core);
    app = std::make_unique<App>(state, sink, std::make_shared<InlineMainThread>(), std::make_shared<Runtime>(2, 2));
  }
  // Calls a command and waits for its answer; nullopt when the name is unknown.
  std::optional<Answer> call(const CommandTable& t, const std::string& name, Json payload = Json::object()) {
    Invocation inv;
    inv.command = name;
    inv.payload = std::move(payload);
    inv.webview = "main";  // as the interface's own window calls
    return call(t, std::move(inv));
  }
  std::optional<Answer> call(const CommandTable& t, Invocation inv) {
    auto r = std::make_shared<CapturingResponder>();
    auto f = r->future();
    inv.responder = r;
    if (!t.invoke(*app, std::move(inv))) return std::nullopt;
    return f.get();
  }
};

}  // namespace tovel::testing_support
