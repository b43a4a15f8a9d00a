// The engine's commands through the application's command handler, and once
// through the headless driver as a child process.
#include <sys/wait.h>

#include <condition_variable>
#include <map>
#include <future>
#include <set>
#include <thread>

#include "fixtures.h"
#include "handler.h"
#include "invoke_driver.h"
#include "plugins/plugins_app.h"
#include "tovel/stores/modules_store.h"

using tovel::Json;

namespace {

// Runs commands against an App built on a temporary data folder with two small chips. invoke()
// passes an Invocation to handler_invoke and waits on the future that its PromiseResponder fills,
// so an answer comes back as a plain value; ok() and err() add the expected outcome. Events take
// another way: the RecordingSink keeps them until take() empties it. Two tests start the headless
// driver as a child process instead and read its answers line by line.
class RecordingSink final : public tovel::EventSink {
 public:
  // Locked because an event can come from a worker while the test thread is in take().
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(event, payload);
  }
  void channel_send(std::uint32_t, const Json&) override {}
  // Swaps in an empty list under the lock, so an event is handed out once. Tests call it
  // beforehand to throw away what earlier steps emitted.
  std::vector<std::pair<std::string, Json>> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

// Runs each job at once on the calling thread, as these tests have no main loop to drain a queue.
// post() therefore returns after the job is done.
class InlineMainThread final : public tovel::MainThread {
 public:
  void post(std::function<void()> job) override { job(); }
};

// The outcome of one command. A rejection leaves text empty; an answer keeps both forms, since
// parsing loses spacing and number spelling.
struct Answer {
  bool ok;
  Json value;
  std::string text;  // an answer's text as the page receives it
};

// Turns the responder's callbacks into one future. A promise gives out its future once and takes
// one value, so a responder serves a single invocation.
class PromiseResponder final : public tovel::Responder {
 public:
  std::future<Answer> future() { return promise_.get_future(); }

 protected:
  void on_resolve(std::string text) override { promise_.set_value({true, Json::parse(text), text}); }
  void on_reject(Json value) override { promise_.set_value({false, std::move(value), {}}); }

 private:
  std::promise<Answer> promise_;
};

// The whole object is compared, so a test using this also demands that retryable is false and that
// no other key is present.
Json api_error(const std::string& code, const std::string& message) {
  return Json{{"code", code}, {"message", message}, {"retryable", false}};
}

}  // namespace

class Commands : public TempDataDir {
 protected:
  void SetUp() override {
    TempDataDir::SetUp();
    // Installed chips: "notes" (the proxy module, several grants) and "other".
    Json notes = chip_manifest("notes");
    // Calls are limited to the names in exports, and the 100 ms here is the figure in the time-out
    // messages the tests expect.
    notes["wasm"] = {{"exports",
                      {"echo", "spin", "count", "tally", "emit", "bus_request", "data_put", "notify_send", "kv_get", "kv_set"}},
                     {"timeoutMs", 100}};
    // A bus call needs both sides: the caller holds bus:rpc for the target, and the target lists
    // the method under serves. Only notes gets data:doc, which the permission test relies on.
    notes["capabilities"] = {{"grants", {"data:doc", "events", "bus:rpc:other", "kv"}},
                             {"bus", {{"serves", {"echo"}}}},
                             {"notify", {{"scopes", {"self"}}}}};
    write_chip(path("plugins/notes/1.0.0"), notes);
    Json other = chip_manifest("other");
    other["wasm"] = {{"exports", {"echo", "bus_request"}}};
    other["capabilities"] = {{"grants", {"bus:rpc:notes"}}, {"bus", {{"serves", {"echo", "bus_request"}}}}};
    write_chip(path("plugins/other/1.0.0"), other);
    // The same id as the installed 1.0.0, side-loaded as 2.0.0. The registry shows this copy, and
    // it is what remains when the installed one is removed.
    Json side = other;
    side["version"] = "2.0.0";
    write_chip(path("plugins-sideload/other/2.0.0"), side);
    fs::create_directories(path("plugins/notes/2.0.0.staging"));  // an interrupted install

    // The chips are on disk before the services are installed below, because the registry scans
    // then and afterwards not until a reload.
    state = std::make_shared<tovel::AppState>();
    state->core = std::make_shared<tovel::AppCore>();
    // Enables both chips; an installed chip missing from this list is refused with moduleDisabled.
    state->core->modules.value.modules = {{"notes", std::nullopt}, {"other", std::nullopt}};
    sink = std::make_shared<RecordingSink>();
    runtime = std::make_shared<tovel::Runtime>(2, 2);
    app = std::make_unique<tovel::App>(state, sink, std::make_shared<InlineMainThread>(), runtime);
    tovel::install_plugin_services(*app);
    table = tovel::build_command_table();
  }
  void TearDown() override {
    // The runtime stops before the App goes, and the folder is cleaned up last, so work still
    // under way does not lose what it uses.
    runtime->stop();
    app.reset();
    TempDataDir::TearDown();
  }

  Answer invoke(const std::string& cmd, Json args = Json::object()) {
    auto responder = std::make_shared<PromiseResponder>();
    // The future is taken before the invocation is handed over, as the answer may come on another
    // thread at once.
    auto f = responder->future();
    tovel::Invocation inv;
    inv.command = cmd;
    inv.payload = std::move(args);
    inv.responder = responder;
    EXPECT_TRUE(tovel::handler_invoke(*table, *app, std::move(inv))) << cmd;
    return f.get();
  }
  Json ok(const std::string& cmd, Json args = Json::object()) {
    Answer a = invoke(cmd, std::move(args));
    // A wrong outcome is recorded without stopping the test, and the value is returned either way.
    EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
    return a.value;
  }
  Json err(const std::string& cmd, Json args = Json::object()) {
    Answer a = invoke(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << cmd << ": " << a.value.dump();
    return a.value;
  }

  std::shared_ptr<tovel::AppState> state;
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<tovel::Runtime> runtime;
  std::unique_ptr<tovel::App> app;
  std::shared_ptr<tovel::CommandTable> table;
};

TEST_F(Commands, StartUpSweepsAndListsTheRegistry) {
  // No command has run yet, so the leftover folder was swept while the services were installed.
  EXPECT_FALSE(fs::exists(path("plugins/notes/2.0.0.staging")));
  Json list = ok("plugins_list_installed");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "notes");
  // One entry stands for both copies of other, and it is the side-loaded one.
  EXPECT_EQ(list[1]["version"], "2.0.0");
  EXPECT_EQ(list[1]["sideload"], true);
  EXPECT_EQ(ok("get_plugins_state"), list);

  write_chip(path("plugins/later/1.0.0"), chip_manifest("later"), "");
  EXPECT_EQ(ok("plugins_list_installed").size(), 2u) << "only a reload scans again";
  EXPECT_EQ(ok("plugins_reload").size(), 3u);
  EXPECT_TRUE(sink->take().empty()) << "plugins_reload emits no event";
}

TEST_F(Commands, PluginCallAnswersTheOutputAsJson) {
  EXPECT_EQ(ok("plugin_call", {{"pluginId", "notes"}, {"func", "echo"}, {"payload", {{"b", 1}, {"a", 2}}}}),
            (Json{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(ok("plugin_call", {{"pluginId", "notes"}, {"func", "echo"}, {"payload", nullptr}}), Json(nullptr));
  EXPECT_EQ(ok("plugin_call", {{"pluginId", "notes"}, {"func", "echo"}, {"payload", "ok"}}), Json("ok"));
  // Export names are matched with their case.
  EXPECT_EQ(err("plugin_call", {{"pluginId", "notes"}, {"func", "Echo"}, {"payload", nullptr}}),
            api_error("pluginFailed", "'Echo' is not an exported plugin function"));
  EXPECT_EQ(err("plugin_call", {{"pluginId", "ghost"}, {"func", "echo"}, {"payload", nullptr}}),
            api_error("pluginFailed", "plugin 'ghost' is not installed / not compatible"));
  // A missing payload is refused although null is accepted. This error is a bare string, as it
  // comes from reading the arguments and not from the engine.
  EXPECT_EQ(err("plugin_call", {{"pluginId", "notes"}, {"func", "echo"}}),
            Json("command plugin_call missing required key payload"));

  {
    // Disables notes while it stays installed, so the error must differ from the one for a chip
    // that does not exist.
    std::lock_guard lock(state->core->modules_mu);
    state->core->modules.value.modules = {{"other", std::nullopt}};
  }
  EXPECT_EQ(err("plugin_call", {{"pluginId", "notes"}, {"func", "echo"}, {"payload", 1}}),
            api_error("moduleDisabled", "plugin 'notes' is not enabled"));
}

// The chip's answer reaches the page as the text it wrote when that is one
// JSON document the strict reader takes; anything else is null.
TEST_F(Commands, PluginCallPassesTheChipsTextOnOnlyWhenItIsOneDocument) {
  // The engine is called directly to store the bytes, since plugin_call would encode the payload
  // as JSON and the raw text after the newline would be lost.
  auto engine = tovel::plugin_engine(*app);
  auto chip = tovel::plugin_registry(*app)->find_installed_plugin("notes");
  ASSERT_TRUE(chip);
  // Well-formed JSON, but nested 200 deep, which the strict reader refuses.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The first case has odd spacing, 2.50 and an escaped letter, all of which a parse and reprint
  // could change. The others fail by a repeated key, depth, a second document and plain text.
  const std::pair<std::string, std::string> cases[] = {
      {"{ \"b\" : [1, 2.50],\n \"a\": \"\\u00e9\" }", "{ \"b\" : [1, 2.50],\n \"a\": \"\\u00e9\" }"},
      {"{\"x\":1,\"x\":2}", "null"},
      {deep, "null"},
      {"[1] [2]", "null"},
      {"not json", "null"},
  };
  for (const auto& [stored, answered] : cases) {
    // kv_get answers the stored bytes; its key is the payload's JSON text.
    auto set = engine->call(*chip, "kv_set", "\"k\"\n" + stored);
    ASSERT_TRUE(set) << stored << ": " << tovel::plugins::to_text(set.error());
    Answer a = invoke("plugin_call", {{"pluginId", "notes"}, {"func", "kv_get"}, {"payload", "k"}});
    ASSERT_TRUE(a.ok) << stored;
    // Compares the text, because the parsed value would look right even after a reprint.
    EXPECT_EQ(a.text, answered) << stored;
  }
}

// "tally" counts without "count"'s busy wait, which a loaded machine can
// stretch past this chip's 100 ms.
TEST_F(Commands, PluginCallTimeOutThenAFreshInstance) {
  EXPECT_EQ(ok("plugin_call", {{"pluginId", "notes"}, {"func", "tally"}, {"payload", nullptr}}), Json(1));
  EXPECT_EQ(err("plugin_call", {{"pluginId", "notes"}, {"func", "spin"}, {"payload", nullptr}}),
            api_error("pluginFailed", "plugin call failed: wasm call timed out after 100 ms"));
  // 1 again and not 2: the time-out threw away the instance that held the count.
  EXPECT_EQ(ok("plugin_call", {{"pluginId", "notes"}, {"func", "tally"}, {"payload", nullptr}}), Json(1));
}

// V8 lets a thread read a chip's code only in ways that depend on which thread
// built the instance; every call must work from whichever blocking worker it
// lands on. Before each call one worker is held busy, so calls move between
// the two workers at random, from two callers taking turns, with a time-out
// (and so a rebuilt instance) half-way.
TEST_F(Commands, OneChipCalledFromEveryBlockingWorker) {
  constexpr int kCalls = 1000;
  std::mutex mu;
  std::set<std::thread::id> held;
  auto call_elsewhere = [&](const std::string& func) {
    // The holder may still be leaving its wait when this returns, so what it
    // touches afterwards is its own.
    auto holding = std::make_shared<std::promise<void>>();
    auto held_now = holding->get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // mu and held are captured by reference, which is sound because they are touched before the
    // signal that the caller waits for. After it the holder uses only its own copies.
    runtime->spawn_blocking([&mu, &held, holding, released] {
      {
        std::lock_guard lock(mu);
        held.insert(std::this_thread::get_id());
      }
      holding->set_value();
      released.wait();
    });
    // Waits until the holder really occupies a worker, so the call below has to run on another
    // one.
    held_now.wait();
    Answer a = invoke("plugin_call", {{"pluginId", "notes"}, {"func", func}, {"payload", nullptr}});
    // Lets the holder go only after the answer is in; released sooner, its worker could have taken
    // the call.
    release.set_value();
    return a;
  };

  std::mutex turn_mu;
  std::condition_variable turn_cv;
  // Index of the call to make next, guarded by turn_mu. Even numbers belong to one caller and odd
  // ones to the other.
  int next = 0;
  std::vector<std::string> wrong;
  auto caller = [&](int parity) {
    for (;;) {
      int i;
      {
        std::unique_lock lock(turn_mu);
        // The end is part of the condition, or the caller whose turn never comes would wait for
        // ever.
        turn_cv.wait(lock, [&] { return next >= kCalls || next % 2 == parity; });
        if (next >= kCalls) return;
        // The lock is dropped for the call itself; the other caller still waits, since next has
        // not moved.
        i = next;
      }
      Answer a = call_elsewhere(i == kCalls / 2 ? "spin" : "tally");
      // Call 0 expects 1 and call 499 expects 500. Call 500 times out, then call 501 expects 1
      // again and call 999 expects 499.
      Json want = i == kCalls / 2 ? api_error("pluginFailed", "plugin call failed: wasm call timed out after 100 ms")
                                  : Json(i < kCalls / 2 ? i + 1 : i - kCalls / 2);
      {
        std::lock_guard lock(turn_mu);
        if (a.ok != (i != kCalls / 2) || a.value != want)
          wrong.push_back(std::to_string(i) + ": " + a.value.dump());
        // Moves on only after the answer is checked, so two calls never overlap and the counts can
        // be foretold.
        ++next;
      }
      turn_cv.notify_all();
    }
  };
  std::thread a(caller, 0), b(caller, 1);
  a.join();
  b.join();
  // Both threads are joined, so no lock is needed. The message is built only on failure, when
  // front() has an element.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, first " << wrong.front();
  EXPECT_GE(held.size(), 2u) << "calls ran on more than one worker";
}

TEST_F(Commands, EmitAndBusRequestsReachTheApplication) {
  sink->take();
  ok("plugin_call", {{"pluginId", "notes"}, {"func", "emit"}, {"payload", {{"n", 1}}}});
  auto events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "engine-event");
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(events[0].second.dump(), R"({"type":"pluginEvent","pluginId":"notes","payload":{"n":1}})");

  // notes -> other.echo answers; other -> notes -> other is refused as re-entrant.
  EXPECT_EQ(ok("plugin_call", {{"pluginId", "notes"},
                               {"func", "bus_request"},
                               {"payload", {{"target", "other"}, {"method", "echo"}, {"payload", {{"x", 1}}}}}}),
            (Json{{"x", 1}}));
  // The outer call is still inside notes when other asks for notes again. The refusal travels back
  // through both chips, so the text is searched for and not compared whole.
  Json loop = err("plugin_call",
                  {{"pluginId", "notes"},
                   {"func", "bus_request"},
                   {"payload",
                    {{"target", "other"},
                     {"method", "bus_request"},
                     {"payload", {{"target", "notes"}, {"method", "echo"}}}}}});
  EXPECT_EQ(loop["code"], "pluginFailed");
  EXPECT_NE(loop["message"].get<std::string>().find("cannot make reentrant calls into plugin"), std::string::npos)
      << loop.dump();
  // Methods are compared whole.
  EXPECT_EQ(err("plugin_call", {{"pluginId", "notes"},
                                {"func", "bus_request"},
                                {"payload", {{"target", "other"}, {"method", "ech"}}}})["message"],
            "plugin call failed: bus target 'other' does not serve 'ech'");
  // The refused calls must not leave notes marked as busy.
  EXPECT_EQ(ok("plugin_call", {{"pluginId", "notes"}, {"func", "echo"}, {"payload", "still works"}}), "still works");
}

TEST_F(Commands, NotificationsGoThroughTheTeamServerSession) {
  // The payload claims another plugin id; the request the server sees must carry the id of the
  // calling chip.
  Json req = {{"to", "@me"}, {"title", "done"}, {"pluginId", "spoofed"}};
  // No session is set yet, so the call fails before any server is needed.
  EXPECT_EQ(err("plugin_call", {{"pluginId", "notes"}, {"func", "notify_send"}, {"payload", req}})["message"],
            "plugin call failed: not signed in to a team server");

  OneShotServer server("{}", 200);
  {
    std::lock_guard lock(*state->server_session_mu);
    *state->server_session = tovel::ServerSession{"http://127.0.0.1:" + std::to_string(server.port()) + "/", "tok-123456789"};
  }
  EXPECT_EQ(ok("plugin_call", {{"pluginId", "notes"}, {"func", "notify_send"}, {"payload", req}}), Json(nullptr));
  const std::string& seen = server.request();
  // rfind from position 0 tests for a prefix. The session address ends in a slash, yet the path
  // starts with just one.
  EXPECT_EQ(seen.rfind("POST /v1/notifications HTTP/1.1", 0), 0u) << seen;
  EXPECT_NE(seen.find("Bearer tok-123456789"), std::string::npos);
  EXPECT_NE(seen.find("\"pluginId\":\"notes\""), std::string::npos) << seen;
}

TEST_F(Commands, DocumentCommands) {
  const Json base{{"pluginId", "notes"}, {"collection", "c"}};
  // Copies the base arguments, then adds the given keys or overrides those already there.
  auto with = [&](Json extra) {
    Json j = base;
    j.update(extra);
    return j;
  };
  // A collection or document that was never written answers empty or null and is not an error.
  EXPECT_EQ(ok("caps_data_query", base), Json::array());
  EXPECT_EQ(ok("caps_data_get", with({{"id", "never"}})), Json(nullptr));
  // Written out of order on purpose, as the query must sort by id. The dot in x.y shows that only
  // the final .json is taken off a file name.
  for (const char* key : {"b", "ab", "a", "x.y"}) {
    EXPECT_EQ(ok("caps_data_put", with({{"id", key}, {"body", {{"k", key}}}})), Json(nullptr));
  }
  Json docs = ok("caps_data_query", base);
  std::vector<std::string> order;
  for (const auto& d : docs) order.push_back(d["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "b", "x.y"}));
  EXPECT_EQ(read_file(path("plugins-data/notes/data/c/x.y.json")), R"({"k":"x.y"})");

  // Bodies need not be objects. The same id is used each time, so a put must also replace the
  // earlier document.
  for (const Json& body : {Json("text"), Json(4.5), Json::array({1, "2"}), Json(nullptr)}) {
    ok("caps_data_put", with({{"id", "v"}, {"body", body}}));
    EXPECT_EQ(ok("caps_data_get", with({{"id", "v"}})), body);
  }
  EXPECT_EQ(ok("caps_data_del", with({{"id", "a"}})), Json(true));
  // Deleting what is already gone is no error; false says that nothing was there.
  EXPECT_EQ(ok("caps_data_del", with({{"id", "a"}})), Json(false));

  // A document the chip's module writes is the same document.
  ok("plugin_call", {{"pluginId", "notes"}, {"func", "data_put"}, {"payload", {{"collection", "c"}, {"id", "w"}, {"body", 7}}}});
  EXPECT_EQ(ok("caps_data_get", with({{"id", "w"}})), Json(7));

  // One over the limit: an id of 128 characters is accepted just below.
  std::string long_key(129, 'k');
  EXPECT_EQ(ok("caps_data_put", with({{"id", std::string(128, 'k')}, {"body", 1}})), Json(nullptr));
  // Both names are bad here, and the error quotes the id, so the id is checked before the
  // collection.
  EXPECT_EQ(err("caps_data_get", {{"pluginId", "notes"}, {"collection", "bad/c"}, {"id", long_key}}),
            api_error("invalidArgument", "denied: invalid data segment \"" + long_key + "\""));
  // The collection is bad too, but the missing grant is reported, so permission comes before the
  // names.
  EXPECT_EQ(err("caps_data_get", {{"pluginId", "other"}, {"collection", "../c"}, {"id", "k"}}),
            api_error("permissionDenied", "plugin 'other' did not declare the data:doc capability"));
  EXPECT_EQ(err("caps_data_query", {{"pluginId", "ghost"}, {"collection", "c"}}),
            api_error("invalidArgument", "plugin 'ghost' is not installed / not compatible"));
  EXPECT_EQ(err("caps_data_get", {{"collection", "c"}, {"id", "k"}}),
            Json("command caps_data_get missing required key pluginId"));

  // A file placed by other means under a name that is not UTF-8 is listed
  // under its lossy text.
  write_file(path("plugins-data/notes/data/odd/k\xFF.json"), "1");
  EXPECT_EQ(ok("caps_data_query", {{"pluginId", "notes"}, {"collection", "odd"}}),
            Json::array({{{"id", "k\xEF\xBF\xBD"}, {"body", 1}}}));

  write_file(path("plugins-data/notes/data/bad/x.json"), "{ nope");
  // The extension is matched with its case, so this file is passed over. One unreadable document
  // fails the whole query.
  write_file(path("plugins-data/notes/data/bad/y.JSON"), "ignored");
  Json broken = err("caps_data_query", {{"pluginId", "notes"}, {"collection", "bad"}});
  EXPECT_EQ(broken["code"], "internal");
  // Only the start is compared, since the JSON reader's own words follow.
  EXPECT_EQ(broken["message"].get<std::string>().rfind("io: doc \"x\" is not valid JSON: ", 0), 0u) << broken.dump();
}

TEST_F(Commands, CapsVersion) {
  struct Case {
    const char* ns;
    int want;
  } cases[] = {{"files", 4}, {"llm", 0}, {"bridge", 2}, {"knowledge", 3}, {"FS", 0}, {"nope", 0}, {"", 0}};
  // An unknown or empty name answers 0 and not an error, and upper case is not folded.
  for (const auto& c : cases) EXPECT_EQ(ok("caps_version", {{"ns", c.ns}}), Json(c.want)) << c.ns;
}

TEST_F(Commands, RemovingChips) {
  // Used as folder names, these would point at the parent, at the plugins folder itself and at a
  // nested path.
  for (const char* id : {"..", "", "a/b"}) {
    EXPECT_EQ(err("remove_plugin", {{"id", id}}),
              api_error("invalidArgument", std::string("invalid plugin id '") + id + "'"));
  }
  sink->take();
  // Removing an absent chip succeeds, leaves both entries and still emits pluginsChanged.
  EXPECT_EQ(ok("remove_plugin", {{"id", "absent"}}).size(), 2u);
  auto events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, (Json{{"type", "pluginsChanged"}}));

  // The installed copy goes; the side-loaded one of the same id stays.
  ok("plugin_call", {{"pluginId", "other"}, {"func", "echo"}, {"payload", 1}});
  // The call just above gave other a live instance, which the last check of this test expects to
  // be gone.
  Json list = ok("remove_plugin", {{"id", "other"}});
  EXPECT_FALSE(fs::exists(path("plugins/other")));
  EXPECT_EQ(list[1]["sideload"], true);
  list = ok("remove_sideloaded_plugin", {{"id", "other"}});
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(tovel::plugin_engine(*app)->live_instances(), 0u);
}

// A chip folder whose name is not UTF-8 (copied in by other means) is one
// corrupt entry under its lossy text; every listing, reload and removal
// still answers, through the headless driver as the interface reaches it.
TEST_F(Commands, ChipFolderNamedWithBytesThatAreNotTextIsOneCorruptEntry) {
  Json odd = chip_manifest("odd");
  // The manifest says odd while the folder has one more byte, so the two names cannot match.
  write_chip(path("plugins/odd\xFF/1.0.0"), odd);
  fs::create_directories(path("work"));
  auto run = tovel::testing_support::run_tovel_invoke(TOVEL_INVOKE_BIN, path("work"), dir_,
                                                      R"({"cmd":"plugins_list_installed"})" "\n"
                                                      R"({"cmd":"get_plugins_state"})" "\n"
                                                      R"({"cmd":"plugins_reload"})" "\n"
                                                      R"({"cmd":"remove_plugin","args":{"id":"notes"}})" "\n");
  ASSERT_TRUE(run.exited_zero()) << run.err;
  std::vector<Json> answers;
  for (const auto& line : run.out) {
    // The driver writes events among the answers, so lines with an event key are left out before
    // counting.
    if (!line.contains("event")) answers.push_back(line);
  }
  ASSERT_EQ(answers.size(), 4u) << run.err;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i].contains("ok")) << i << ": " << answers[i].dump();
    std::map<std::string, std::string> status;
    for (const auto& rec : answers[i]["ok"]) status[rec["id"].get<std::string>()] = rec["status"].get<std::string>();
    // A missing id reads as an empty string here, which fails the comparison without throwing.
    EXPECT_EQ(status["odd\xEF\xBF\xBD"], "corrupt") << i;
    EXPECT_EQ(status["other"], "ok") << i;
    // The first three commands leave notes in place; the fourth removes it and answers with the
    // list afterwards.
    EXPECT_EQ(status.contains("notes"), i < 3) << i;
  }
  for (const auto& rec : answers[0]["ok"]) {
    if (rec["id"] != "odd\xEF\xBF\xBD") continue;
    EXPECT_EQ(rec["reason"], "manifest id odd != dir name odd\xEF\xBF\xBD");
    EXPECT_EQ(rec["version"], "1.0.0");
  }
  EXPECT_FALSE(fs::exists(path("plugins/notes")));
  EXPECT_TRUE(fs::exists(path("plugins/odd\xFF/1.0.0/manifest.json")));
}

TEST_F(Commands, HeadlessDriverRunsAChipCall) {
  // The child process cannot see the module list set in this process's state, so the enabled chip
  // is written to the data folder.
  write_file(path("modules.json"), R"({"modules":[{"id":"notes"}],"source":"local","updatedAt":0})");
  std::string in = path("in.jsonl").string();
  // Many calls of one chip in one process, with host calls and a time-out
  // (which drops the instance) among them: each lands on whichever blocking
  // worker is free.
  std::string requests = std::string(R"({"cmd":"plugins_list_installed"})") + "\n" +
                      R"({"cmd":"plugin_call","args":{"pluginId":"notes","func":"echo","payload":[1,2]}})" + "\n";
  constexpr int kCalls = 60;
  for (int i = 0; i < kCalls; ++i) {
    if (i == kCalls / 2) {
      requests += R"({"cmd":"plugin_call","args":{"pluginId":"notes","func":"spin","payload":null}})" "\n";
    } else if (i % 5 == 4) {
      // Picks 4, 9 and so on up to 59, twelve writes in all. Call 30 is no such number, so the
      // time-out replaces none of them.
      requests += R"({"cmd":"plugin_call","args":{"pluginId":"notes","func":"data_put","payload":{"collection":"c","id":"k","body":)" +
               std::to_string(i) + "}}}\n";
    } else {
      requests += R"({"cmd":"plugin_call","args":{"pluginId":"notes","func":"tally","payload":null}})" "\n";
    }
  }
  write_file(in, requests);
  std::string out = path("out.jsonl").string();
  std::string cmd = std::string(TOVEL_INVOKE_BIN) + " < " + in + " > " + out;
  int rc = std::system(cmd.c_str());
  ASSERT_EQ(WEXITSTATUS(rc), 0);
  std::istringstream lines(read_file(out));
  std::vector<Json> answers;
  for (std::string line; std::getline(lines, line);) {
    Json j = Json::parse(line);
    if (!j.contains("event")) answers.push_back(j);
  }
  // One line for each request: the listing, the echo and the 60 calls.
  ASSERT_EQ(answers.size(), 2u + kCalls);
  EXPECT_EQ(answers[0]["ok"][0]["id"], "notes");
  EXPECT_EQ(answers[1], (Json{{"ok", {1, 2}}}));
  int count = 0;
  for (int i = 0; i < kCalls; ++i) {
    // Answers come in request order, and two requests went ahead of the loop.
    const Json& a = answers[2 + i];
    if (i == kCalls / 2) {
      EXPECT_EQ(a["err"]["message"], "plugin call failed: wasm call timed out after 100 ms") << a.dump();
      count = 0;  // a fresh instance counts from the start
    } else if (i % 5 == 4) {
      // A write leaves the tally alone, so count is not raised. It reaches 24 before the time-out
      // and 23 after it.
      EXPECT_TRUE(a.contains("ok")) << i << ": " << a.dump();
    } else {
      EXPECT_EQ(a, (Json{{"ok", ++count}})) << i;
    }
  }
}
