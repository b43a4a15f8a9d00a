// tovel-invoke: runs the application's command handler without a window.
//
// stdin:  one JSON object per line, {"cmd": NAME, "args": {...}} or
//         {"cmd": NAME, "raw": BASE64, "headers": {...}} for raw-body commands.
// stdout: per request, in order, {"ok": RESULT} or {"err": REJECTION} (a
//         raw byte answer as {"ok": BASE64, "raw": true}); every
//         event as {"event": NAME, "payload": JSON}; progress-channel messages
//         as {"channel": ID, "message": JSON}.
// A request may carry "confirm": true|false, the answer to every confirmation
// dialog the command shows (true presses OK); without it a confirmation
// answers Cancel.
// It waits for each answer before reading the next line; --linger-ms N keeps
// collecting events for N ms after the last answer. Exits 0 at end of input.
// A request may carry "pick": PATH (or null: cancelled), the answer of the
// open or save panel that its command shows.
// --parallel: every request is dispatched as soon as it is read, answers are
// printed as they come, and each answer also carries "seq", the 0-based
// index of its request among the request lines (a seam for concurrency
// tests).
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <csignal>
#include <thread>

#include "app_config.h"
#include "cloud/open_files.h"
#include "dialogs/dialogs.h"
#include "net/net_host.h"
#include "glib_log.h"
#include "handler.h"
#include "local_data/wipe.h"
#include "shell/shell_services.h"
#include "mcp_host/discovery.h"
#include "startup.h"
#include "tovel/core/base64.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"

namespace {

using tovel::Json;

std::mutex g_out_mu;

void print_line(const Json& j) {
  std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(g_out_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class PrintingSink : public tovel::EventSink {
 public:
  void emit(const std::string& event, const Json& payload) override {
    Json j = Json::object();
    j["event"] = event;
    j["payload"] = payload;
    print_line(j);
  }
  void channel_send(std::uint32_t id, const Json& message) override {
    Json j = Json::object();
    j["channel"] = id;
    j["message"] = message;
    print_line(j);
  }
};

// Jobs for the main thread run in order on one thread of their own.
class QueueMainThread : public tovel::MainThread {
 public:
  QueueMainThread() : worker_([this] { loop(); }) {}
  ~QueueMainThread() override {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  void post(std::function<void()> job) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return done_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::thread worker_;
};

// Confirmation dialogs answered by the current request's "confirm" field.
class RequestConfirm : public tovel::ConfirmHost {
 public:
  std::expected<bool, std::string> confirm(const std::string&, const std::string&, const std::string&) override {
    return answer_.load();
  }
  void set(bool ok) { answer_.store(ok); }

 private:
  std::atomic<bool> answer_{false};
};

struct Answer {
  bool ok;
  Json value;
  bool raw = false;  // value is the Base64 of a raw byte answer
};

Answer raw_answer(const std::vector<std::uint8_t>& bytes) {
  return Answer{true, Json(tovel::base64_encode(bytes.data(), bytes.size())), true};
}

class PromiseResponder : public tovel::Responder {
 public:
  std::future<Answer> future() { return promise_.get_future(); }

 protected:
  void on_resolve(std::string json_text) override {
    // The program's own answer, nested no deeper than what it was given.
    auto parsed = Json::parse(json_text, nullptr, false);
    promise_.set_value(Answer{true, parsed.is_discarded() ? Json(json_text) : parsed});
  }
  void on_reject(Json value) override { promise_.set_value(Answer{false, std::move(value)}); }
  void on_resolve_bytes(std::vector<std::uint8_t> bytes) override { promise_.set_value(raw_answer(bytes)); }

 private:
  std::promise<Answer> promise_;
};

// The open panel answers with the "pick" of the request being run.
class ScriptedDialogs : public tovel::DialogHost {
 public:
  void set(std::optional<Json> pick) {
    std::lock_guard lock(mu_);
    pick_ = std::move(pick);
  }
  std::expected<std::vector<std::string>, std::string> pick(Kind, const std::vector<tovel::DialogFilter>&) override {
    std::lock_guard lock(mu_);
    if (!pick_) return std::unexpected("tovel-invoke: this request carries no \"pick\" for the open panel");
    if (pick_->is_null()) return std::vector<std::string>{};
    if (pick_->is_string()) return std::vector<std::string>{pick_->get<std::string>()};
    std::vector<std::string> out;
    if (pick_->is_array()) {
      for (auto& p : *pick_) {
        if (p.is_string()) out.push_back(p.get<std::string>());
      }
    }
    return out;
  }
  // The save panel answers with the same "pick": a path, or null for
  // cancelled.
  std::expected<std::optional<std::string>, std::string> save(const std::string&,
                                                              const std::optional<std::string>&) override {
    std::lock_guard lock(mu_);
    if (!pick_) return std::unexpected("tovel-invoke: this request carries no \"pick\" for the save panel");
    if (pick_->is_string()) return std::optional<std::string>(pick_->get<std::string>());
    return std::optional<std::string>{};
  }

 private:
  std::mutex mu_;
  std::optional<Json> pick_;
};

// seq < 0: a sequential run, whose answers carry no index.
void print_err(const Json& value, long seq = -1) {
  Json j = Json::object();
  j["err"] = value;
  if (seq >= 0) j["seq"] = seq;
  print_line(j);
}

// The answers still owed in --parallel mode.
class OpenAnswers {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++open_;
  }
  void done() {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    cv_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t open_ = 0;
};

// Prints its answer when it comes, tagged with the request's index.
class SeqResponder : public tovel::Responder {
 public:
  SeqResponder(long seq, OpenAnswers& open) : seq_(seq), open_(open) { open_.add(); }

 protected:
  void on_resolve(std::string json_text) override {
    auto parsed = Json::parse(json_text, nullptr, false);
    finish(true, parsed.is_discarded() ? Json(json_text) : parsed);
  }
  void on_reject(Json value) override { finish(false, std::move(value)); }
  void on_resolve_bytes(std::vector<std::uint8_t> bytes) override {
    Answer a = raw_answer(bytes);
    finish(true, std::move(a.value), true);
  }

 private:
  void finish(bool ok, Json value, bool raw = false) {
    Json out = Json::object();
    out[ok ? "ok" : "err"] = std::move(value);
    if (raw) out["raw"] = true;
    out["seq"] = seq_;
    print_line(out);
    open_.done();
  }
  long seq_;
  OpenAnswers& open_;
};

}  // namespace

int main(int argc, char** argv) {
  // The post-exit wiper of a device removal started from here comes back as
  // this same program.
  if (auto status = tovel::run_wiper_if_asked(argc, argv, tovel::app_identifier())) return *status;
  long linger_ms = 0;
  bool parallel = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--linger-ms") == 0 && i + 1 < argc) {
      linger_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--parallel") == 0) {
      parallel = true;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::puts("usage: tovel-invoke [--linger-ms N] [--parallel] < requests.jsonl");
      return 0;
    } else {
      std::fprintf(stderr, "tovel-invoke: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  tovel::init_logging();
  tovel::forward_glib_log();
  auto core = tovel::open_app_core();
  tovel::start_device_profile_capture(core);
  auto state = std::make_shared<tovel::AppState>();
  state->core = core;
  auto runtime = std::make_shared<tovel::Runtime>();
  auto main_thread = std::make_shared<QueueMainThread>();
  tovel::App app(state, std::make_shared<PrintingSink>(), main_thread, runtime);
  auto table = tovel::build_command_table();
  tovel::install_app_services(app);
  auto dialogs = std::make_shared<ScriptedDialogs>();
  app.manage<tovel::DialogHost>(dialogs);
  // The studio network's start-up and setup-hook steps, as in the window.
  tovel::start_studio_network(app);
  tovel::setup_studio_network(app);
  // The setup hook's purge of the open-files cache, on its own thread.
  tovel::start_open_files_purge();
  // As the desktop program's setup hook does: the held module set starts
  // its services (the knowledge watch with the module "graph").
  tovel::apply_active_modules(app);
  auto confirms = std::make_shared<RequestConfirm>();
  app.manage<tovel::ConfirmHost>(confirms);

  std::string line;
  OpenAnswers open_answers;
  long next_seq = 0;
  while (std::getline(std::cin, line)) {
    if (tovel::is_blank(line)) continue;
    const long seq = parallel ? next_seq : -1;
    ++next_seq;
    auto parsed = tovel::parse_json(line);
    if (!parsed) {
      print_err(Json("tovel-invoke: the request is not JSON: " + parsed.error()), seq);
      continue;
    }
    Json req = std::move(*parsed);
    if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
      print_err(Json("tovel-invoke: a request is an object with a string \"cmd\""), seq);
      continue;
    }
    tovel::Invocation inv;
    inv.command = req["cmd"].get<std::string>();
    inv.webview = "main";
    if (req.contains("raw")) {
      if (!req["raw"].is_string()) {
        print_err(Json("tovel-invoke: \"raw\" must be a Base64 string"), seq);
        continue;
      }
      auto bytes = tovel::base64_decode(req["raw"].get<std::string>());
      if (!bytes) {
        print_err(Json("tovel-invoke: bad base64: " + bytes.error()), seq);
        continue;
      }
      inv.payload = tovel::RawBody{std::move(*bytes)};
    } else if (req.contains("args")) {
      // Arguments are read as strictly as the window's bridge reads them: a
      // key given twice is refused, not merged.
      auto strict = tovel::parse_json_strict(line);
      if (!strict) {
        print_err(Json("invalid args for command `" + inv.command + "`: " + strict.error()), seq);
        continue;
      }
      inv.payload = (*strict)["args"];
    } else {
      inv.payload = Json::object();
    }
    if (req.contains("headers") && req["headers"].is_object()) {
      for (auto& [k, v] : req["headers"].items()) {
        std::string key = k;
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        inv.headers[key] = v.is_string() ? v.get<std::string>() : v.dump();
      }
    }
    dialogs->set(req.contains("pick") ? std::optional<Json>(req["pick"]) : std::nullopt);
    confirms->set(req.contains("confirm") && req["confirm"].is_boolean() && req["confirm"].get<bool>());
    std::string name = inv.command;
    if (parallel) {
      auto tagged = std::make_shared<SeqResponder>(seq, open_answers);
      inv.responder = tagged;
      // A name that is no command is answered here, in the same form.
      if (!tovel::handler_invoke(*table, app, std::move(inv))) tagged->reject(Json(tovel::command_not_found(name)));
      continue;
    }
    auto responder = std::make_shared<PromiseResponder>();
    auto answer = responder->future();
    inv.responder = responder;
    if (!tovel::handler_invoke(*table, app, std::move(inv))) {
      print_err(Json(tovel::command_not_found(name)));
      continue;
    }
    Answer a = answer.get();
    Json out = Json::object();
    out[a.ok ? "ok" : "err"] = std::move(a.value);
    if (a.raw) out["raw"] = true;
    print_line(out);
  }
  open_answers.wait_all();
  if (linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
  std::fflush(stdout);
  // A headless run leaves no agent discovery entry behind.
  tovel::forget_own_discovery_entry();
  // Background threads may still hold state; end without running destructors.
  ::_exit(0);
}
