// The eight tools through the endpoint: the catalogue, the call rules, the
// host tools, and the chip tools over the app bridge with a responder that
// answers as the main window would.
#include "agent_fixture.h"
#include "agent_mcp/agent_tools.h"
#include "agent_mcp/app_bridge.h"
#include "agent_mcp/rpc_methods.h"
#include "plugins/plugins_app.h"
#include "tovel/plugins/registry.h"

using namespace tovel;
using namespace tovel::testing_support;

namespace {

// Builds the least a chip manifest needs here. A null `caps` leaves the `capabilities` key out,
// while an empty object is written as an empty block.
Json manifest(const std::string& id, Json caps) {
  Json m = Json::object();
  m["schemaVersion"] = 1;
  m["id"] = id;
  m["version"] = "1.2.0";
  m["engineApiRange"] = "0.25.0";
  m["entry"] = {{"ui", "ui.js"}};
  if (!caps.is_null()) m["capabilities"] = std::move(caps);
  return m;
}

// Runs the JSON through the real manifest parser. `caps` must be something that parser accepts,
// since the record is filled from its result.
plugins::InstalledPlugin chip(const std::string& id, Json caps) {
  Json doc = manifest(id, std::move(caps));
  auto m = plugins::manifest_from_json(doc);
  EXPECT_TRUE(m) << m.error();
  plugins::InstalledPlugin p;
  p.outcome = plugins::LoadOk{*m, doc};
  p.id = id;
  p.version = "1.2.0";
  return p;
}

// Starts the endpoint over four chips in different states: "asleep" exports an action but is not
// active, "broken" failed to load, "notes" is active and exports two actions, and "plain" is
// active and exports none. A tool call that goes over the bridge blocks until a window answers, so
// a test that needs an answer calls `respond` first.
class ToolsTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    auto registry = std::make_shared<plugins::PluginRegistry>();
    std::vector<plugins::InstalledPlugin> list;
    list.push_back(chip("asleep", {{"mcpExport", {{{"id", "nap"}, {"description", "Sleeps"}}}}}));
    plugins::InstalledPlugin broken;
    broken.outcome = plugins::LoadCorrupt{"manifest.json: bad"};
    broken.id = "broken";
    list.push_back(std::move(broken));
    list.push_back(chip("notes", {{"grants", {"opener", "substance"}},
                                  {"mcpExport",
                                   {{{"id", "addNote"}, {"description", "Adds a note"}},
                                    {{"id", "wipeAll"}, {"description", "Removes all"}, {"destructive", true}}}}}));
    list.push_back(chip("plain", Json::object()));
    // The registry and the active modules are filled in before start_studio, so the first request
    // already finds both.
    registry->replace(std::move(list));
    app().manage<plugins::PluginRegistry>(registry);
    {
      std::lock_guard lock(app().core().modules_mu);
      app().core().modules.value.modules = {ActiveModule{"notes", std::nullopt}, ActiveModule{"plain", std::nullopt}};
    }
    port_ = start_studio();
  }

  // Answers every bridge request seen in the events through the command.
  void respond(std::function<Json(const Json& request)> reply, std::string webview = "main") {
    // The reply has to come from a second thread because the test's own thread is waiting inside
    // the tool call. `reply` and `webview` are captured by value since the thread goes on after
    // `respond` has returned.
    responder_ = std::thread([this, reply, webview] {
      // Index of the next event to look at, kept over the rounds so that a request is answered
      // once.
      std::size_t seen = 0;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!stop_responder_ && std::chrono::steady_clock::now() < until) {
        auto evs = events();
        for (; seen < evs.size(); ++seen) {
          const Json& p = evs[seen].second;
          if (evs[seen].first != "engine-event" || p.value("type", "") != "appBridgeRequest") continue;
          Json args = reply(p);
          // Set after `reply` has run, so the reply function need not deal with the id and cannot
          // change it.
          args["requestId"] = p["requestId"];
          Invocation inv;
          inv.command = "app_bridge_reply";
          inv.payload = args;
          // The window the command is said to come from. The bridge decides by it: "main" is
          // accepted, and a chip's window gets permissionDenied.
          inv.webview = webview;
          auto a = app_->call(*table_, std::move(inv));
          // The value is kept for refusals too. There is no lock on replies_, so a test reads it
          // after joining the thread.
          replies_.push_back(a ? a->value : Json());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  // Stop, join, then the base TearDown: the thread uses the app, the command table and the events,
  // which must outlive it. With no responder, or one already joined by the test, joinable() is
  // false.
  void TearDown() override {
    stop_responder_ = true;
    if (responder_.joinable()) responder_.join();
    AgentFixture::TearDown();
  }

  static std::string text_of(const Json& reply) { return reply["result"]["content"][0]["text"].get<std::string>(); }
  static bool is_error(const Json& reply) { return reply["result"]["isError"].get<bool>(); }

  std::uint16_t port_ = 0;
  std::thread responder_;
  std::atomic<bool> stop_responder_{false};
  std::vector<Json> replies_;
};

TEST_F(ToolsTest, ListsTheEightToolsInOrderWithFixedSchemas) {
  auto a = rpc(port_, {{"jsonrpc", "2.0"}, {"id", "x"}, {"method", "tools/list"}});
  ASSERT_TRUE(a);
  Json tools = a->json()["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  // Comparing vectors also fixes the order, which the lookups by position below rely on: 0 is
  // diag_readLogs, 1 is diag_status and 6 is app_invokeAction.
  EXPECT_EQ(names, (std::vector<std::string>{"diag_readLogs", "diag_status", "app_listChips", "app_getSettings",
                                             "app_updateSettings", "app_openSurface", "app_invokeAction",
                                             "app_readChipState"}));
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["limit"]["maximum"], 1000);
  EXPECT_EQ(tools[6]["inputSchema"]["required"], Json({"chipId", "action"}));
  EXPECT_EQ(tools[1]["inputSchema"], Json::parse(R"({"additionalProperties":false,"properties":{},"type":"object"})"));
  // Written with sorted keys: the reply starts with "id".
  EXPECT_TRUE(a->body.starts_with(R"({"id":"x","jsonrpc":"2.0","result":{"tools":[{"description":)")) << a->body.substr(0, 80);
}

TEST_F(ToolsTest, MethodsAndCallRules) {
  // An explicit null id still gets an answer, with null as its id; it is not taken for a
  // notification.
  auto init = rpc(port_, {{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", "initialize"},
                          {"params", {{"protocolVersion", "2024-11-05"}}}});
  ASSERT_TRUE(init);
  Json r = init->json();
  EXPECT_TRUE(r["id"].is_null());
  EXPECT_EQ(r["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(r["result"]["serverInfo"], Json({{"name", "tovel-app"}, {"version", "0.3.4"}}));
  // The lengths pin the instruction texts, so a change to either text means changing its number
  // here or below.
  EXPECT_EQ(r["result"]["instructions"].get<std::string>().size(), 230u);
  EXPECT_EQ(r["result"]["tovel"]["session"], "studio");
  EXPECT_FALSE(r["result"]["tovel"]["loggedInUser"].contains("company"));
  // A protocol version that is not a string is not echoed; the server answers with its own. The
  // request has no `jsonrpc` member either and is answered all the same.
  auto numeric = rpc(port_, {{"id", 2}, {"method", "initialize"}, {"params", {{"protocolVersion", 5}}}});
  EXPECT_EQ(numeric->json()["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(std::string(kInstructionsCloud).size(), 337u);

  auto wrong_case = rpc(port_, {{"id", 3}, {"method", "Ping"}});
  EXPECT_EQ(wrong_case->json()["error"], Json({{"code", -32601}, {"message", "Method not found: Ping"}}));
  auto array_params = rpc(port_, {{"id", 4}, {"method", "tools/call"}, {"params", Json::array()}});
  EXPECT_EQ(array_params->json()["error"]["message"], "tools/call requires a string `name`");
  // An unknown tool is a JSON-RPC error, unlike a refusal by a known tool, which comes back as a
  // result with isError set.
  auto unknown = rpc(port_, {{"id", 5}, {"method", "tools/call"}, {"params", {{"name", "nope"}}}});
  EXPECT_EQ(unknown->json()["error"], Json({{"code", -32602}, {"message", "Unknown tool: nope"}}));
}

TEST_F(ToolsTest, HostTools) {
  log_warn("test", "disk nearly full");
  Json logs = tool(port_, "diag_readLogs", {{"level", "warn"}});
  Json body = Json::parse(text_of(logs));
  ASSERT_GE(body["count"].get<int>(), 1);
  for (const auto& e : body["entries"]) EXPECT_EQ(e["level"], "WARN");
  EXPECT_EQ(body["entries"].back()["message"], "disk nearly full");
  // The WARN line was written just before, so a count of 0 shows that the level picks out that
  // level and is not a lower bound.
  Json none = Json::parse(text_of(tool(port_, "diag_readLogs", {{"level", "TRACE"}})));
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(none["truncated"], false);
  for (int i = 0; i < 30; ++i) log_info("test", "line " + std::to_string(i));
  struct LimitCase {
    Json limit;
    std::size_t most;
  };
  // A limit of 0 is raised to 1 and 5000 is cut to 1000, while a negative or fractional one is
  // held to 200. At least 30 entries exist, so 0 must give exactly 1 and 4 exactly 4, and the
  // others lie between 30 and their bound.
  for (const auto& c : {LimitCase{0, 1}, LimitCase{5000, 1000}, LimitCase{-3, 200}, LimitCase{2.5, 200}, LimitCase{4, 4}}) {
    Json got = Json::parse(text_of(tool(port_, "diag_readLogs", {{"limit", c.limit}})));
    EXPECT_LE(got["count"].get<std::size_t>(), c.most) << c.limit.dump();
    EXPECT_GE(got["count"].get<std::size_t>(), std::min<std::size_t>(c.most, 30)) << c.limit.dump();
  }
  Json four = Json::parse(text_of(tool(port_, "diag_readLogs", {{"limit", 4}})));
  EXPECT_EQ(four["entries"][0]["message"], "line 26") << "the newest entries, oldest first";
  // Long messages use up the walk's byte budget before the limit.
  for (int i = 0; i < 300; ++i) log_info("test", std::string(2000, 'x') + " " + std::to_string(i));
  // 300 messages of a little over 2000 characters come to more than 600,000, while the limit of
  // 1000 would let them all through, so the cut is due to size.
  Json cut = Json::parse(text_of(tool(port_, "diag_readLogs", {{"limit", 1000}})));
  EXPECT_EQ(cut["truncated"], true);
  std::vector<int> numbers;
  for (const auto& e : cut["entries"]) {
    const std::string m = e["message"];
    if (e["module"] == "test" && m.size() > 2000) numbers.push_back(std::stoi(m.substr(m.rfind(' ') + 1)));
  }
  EXPECT_EQ(cut["count"].get<std::size_t>(), cut["entries"].size());
  ASSERT_GT(numbers.size(), 100u);
  EXPECT_LT(numbers.size(), 300u);
  EXPECT_EQ(numbers.back(), 299) << "the newest kept";
  // Steps of exactly one mean that entries are dropped from the old end alone, with no gaps
  // inside.
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "oldest first";

  Json status = Json::parse(text_of(tool(port_, "diag_status")));
  EXPECT_EQ(status["imageTag"], "v7");
  EXPECT_EQ(status["session"], "studio");
  EXPECT_EQ(status["loggedInUser"]["username"], "u-ada");
  EXPECT_EQ(status["serverUrl"], team_->url(""));
  EXPECT_TRUE(status["cloudUrl"].is_null());
  EXPECT_FALSE(status.contains("studioServer"));
  EXPECT_EQ(status["discoveryFile"], discovery_file().string());
  EXPECT_EQ(status["chips"].size(), 4u);
  {
    std::lock_guard lock(mu_);
    health_moved_ = true;
  }
  // The second call sees the change at once, so the tag is fetched for the call and not remembered
  // from the first.
  EXPECT_EQ(Json::parse(text_of(tool(port_, "diag_status")))["imageTag"], "v8") << "the probe follows a redirect";

  Json settings = tool(port_, "app_getSettings");
  EXPECT_FALSE(is_error(settings));
  EXPECT_EQ(Json::parse(text_of(settings))["serverUrl"], team_->url(""));

  Json bad = tool(port_, "app_updateSettings", {{"settings", {{"launchAtLogin", "yes"}}}});
  EXPECT_TRUE(is_error(bad));
  EXPECT_TRUE(text_of(bad).starts_with("error: invalid settings object: ")) << text_of(bad);
  Json missing = tool(port_, "app_updateSettings");
  EXPECT_EQ(text_of(missing), "error: app_updateSettings requires a `settings` object");
  Json changed = tool(port_, "app_updateSettings", {{"settings", {{"launchAtLogin", false}, {"theme", "dark"}}}});
  EXPECT_FALSE(is_error(changed)) << text_of(changed);

  // A key named twice in the envelope is an invalid request; within the
  // tool's arguments it reaches the tool, whose settings reader refuses it.
  struct Repeat {
    const char* body;
    const char* answer;  // the error message, or the tool's text after "tool:"
  };
  // These bodies are raw text because a Json object cannot hold a key twice.
  const Repeat repeats[] = {
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", "Invalid Request (duplicate field `id`)"},
      {R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":1,"method":"ping"})", "Invalid Request (duplicate field `jsonrpc`)"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{},"params":{}})",
       "Invalid Request (duplicate field `params`)"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"app_updateSettings","arguments":)"
       R"({"settings":{"launchAtLogin":true,"launchAtLogin":false}}}})",
       "tool:error: invalid settings object: duplicate field `launchAtLogin`"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"app_getSettings","arguments":{"a":1,"a":2}}})",
       "tool:ok"},
  };
  for (const auto& r : repeats) {
    auto a = rpc_text(port_, r.body);
    ASSERT_TRUE(a && a->status == 200) << r.body;
    Json j = a->json();
    const std::string want = r.answer;
    if (want.starts_with("tool:")) {
      ASSERT_TRUE(j.contains("result")) << a->body;
      // app_getSettings works even with "a" given twice: the repeat is refused by the reader of
      // the settings, not by the general handling of arguments.
      if (want == "tool:ok") EXPECT_FALSE(is_error(j)) << a->body;
      else EXPECT_EQ(text_of(j), want.substr(5));
    } else {
      EXPECT_EQ(j["error"]["code"], -32600) << a->body;
      EXPECT_EQ(j["error"]["message"], want);
    }
  }

  Json blank = tool(port_, "app_openSurface", {{"surface", "   "}});
  EXPECT_EQ(text_of(blank), "error: app_openSurface requires a non-empty `surface` string");
  // The name is trimmed: the event carries "settings", while the audit line checked below keeps
  // the text as sent, hence the two spaces after its colon.
  Json opened = tool(port_, "app_openSurface", {{"surface", " settings "}});
  EXPECT_EQ(text_of(opened), "{\n  \"ok\": true\n}");
  bool seen = false;
  for (const auto& [name, p] : events()) seen |= p.value("type", "") == "openSurface" && p["surface"] == "settings";
  EXPECT_TRUE(seen);

  std::vector<std::string> audit;
  for (const auto& e : log_ring_snapshot()) {
    if (e.module == "mcp") audit.push_back(e.message);
  }
  EXPECT_NE(std::find(audit.begin(), audit.end(), "app_openSurface by u-ada:  settings "), audit.end());
  // Names of the changed fields are logged without their values, so "dark" does not appear.
  EXPECT_NE(std::find(audit.begin(), audit.end(), "app_updateSettings by u-ada: fields=[launchAtLogin,theme]"),
            audit.end());
}

TEST_F(ToolsTest, ChipListAndItsRefusals) {
  Json chips = Json::parse(text_of(tool(port_, "app_listChips")));
  ASSERT_EQ(chips.size(), 4u);
  EXPECT_EQ(chips[0]["id"], "asleep");  // registry order
  EXPECT_EQ(chips[0]["enabled"], false);
  EXPECT_EQ(chips[1]["id"], "broken");
  EXPECT_EQ(chips[1]["status"], "corrupt");
  EXPECT_EQ(chips[1]["actions"], Json::array());
  // `grants` reads as null for a chip with no manifest, yet `actions` is an empty array, so a
  // reader can loop over it without a check.
  EXPECT_TRUE(chips[1]["grants"].is_null());
  EXPECT_EQ(chips[2]["grants"], Json({"opener", "substance"}));
  EXPECT_EQ(chips[2]["actions"][1], Json({{"description", "Removes all"}, {"destructive", true}, {"id", "wipeAll"}}));
  EXPECT_EQ(chips[3]["actions"], Json::array());

  struct Case {
    const char* tool;
    Json args;
    std::string text;
  };
  // The order of checks shows in "asleep": action "nope" is refused as not exposed, and "nap",
  // which it does export, as not enabled. Exports are thus looked up before the enabled state.
  // Action names keep their case, so "addnote" does not find "addNote".
  const std::vector<Case> cases = {
      {"app_invokeAction", {{"chipId", "notes"}}, "error: app_invokeAction requires `chipId` and `action`"},
      {"app_invokeAction", {{"chipId", "notes"}, {"action", "addnote"}},
       "error: chip 'notes' does not expose an action 'addnote' (declare it in the manifest mcpExport block)"},
      {"app_invokeAction", {{"chipId", "plain"}, {"action", "x"}},
       "error: chip 'plain' does not expose an action 'x' (declare it in the manifest mcpExport block)"},
      {"app_invokeAction", {{"chipId", "asleep"}, {"action", "nope"}},
       "error: chip 'asleep' does not expose an action 'nope' (declare it in the manifest mcpExport block)"},
      {"app_invokeAction", {{"chipId", "asleep"}, {"action", "nap"}}, "error: chip 'asleep' is not enabled"},
      {"app_readChipState", Json::object(), "error: app_readChipState requires a `chipId`"},
      {"app_readChipState", {{"chipId", "plain"}},
       "error: chip 'plain' has not opted into agent access (no mcpExport actions)"},
      {"app_readChipState", {{"chipId", "asleep"}}, "error: chip 'asleep' is not enabled"},
  };
  for (const auto& c : cases) {
    // No responder runs in this test, so a refusal made only after asking the window would end in
    // the no-answer text instead.
    Json r = tool(port_, c.tool, c.args);
    EXPECT_TRUE(is_error(r)) << c.text;
    EXPECT_EQ(text_of(r), c.text);
  }
}

TEST_F(ToolsTest, InvokeActionReachesTheMainWindowAndReturnsItsReply) {
  respond([](const Json& req) -> Json {
    const Json& p = req["payload"];
    if (req["op"] == "readState") return {{"ok", {{"key", p["key"]}}}};
    // Both keys at once: the error has to win over `ok`.
    if (p["action"] == "wipeAll") return {{"error", "declined by the user"}, {"ok", 1}};
    if (p["args"].empty()) return Json::object();  // neither ok nor error: null
    return {{"ok", {{"got", p["args"]}, {"destructive", p["destructive"]}}}};
  });
  Json r = tool(port_, "app_invokeAction", {{"chipId", "notes"}, {"action", "addNote"}, {"args", {{"text", "hi"}}}});
  EXPECT_FALSE(is_error(r));
  EXPECT_EQ(Json::parse(text_of(r)), Json({{"destructive", false}, {"got", {{"text", "hi"}}}}));
  Json declined = tool(port_, "app_invokeAction", {{"chipId", "notes"}, {"action", "wipeAll"}});
  EXPECT_TRUE(is_error(declined));
  EXPECT_EQ(text_of(declined), "error: declined by the user");
  Json nothing = tool(port_, "app_invokeAction", {{"chipId", "notes"}, {"action", "addNote"}});
  EXPECT_FALSE(is_error(nothing));
  EXPECT_EQ(text_of(nothing), "null");
  // A key that is not a string goes to the window as null, so 5 comes back as null.
  Json state = tool(port_, "app_readChipState", {{"chipId", "notes"}, {"key", 5}});
  EXPECT_EQ(Json::parse(text_of(state)), Json({{"key", nullptr}}));

  // The request carried the chip's arguments, an empty object when none.
  std::vector<Json> requests;
  for (const auto& [name, p] : events()) {
    if (p.value("type", "") == "appBridgeRequest") requests.push_back(p);
  }
  // One request for each call, in call order, so index 2 is the addNote call made without `args`.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["op"], "invokeAction");
  EXPECT_EQ(requests[2]["payload"]["args"], Json::object());
  EXPECT_EQ(requests[0]["requestId"].get<std::string>().size(), 36u);
  EXPECT_NE(requests[0]["requestId"], requests[1]["requestId"]);
}

TEST_F(ToolsTest, ConcurrentCallsEachGetTheirOwnReply) {
  // `n` is the caller's own number sent back, so swapped replies would show up as a wrong digit.
  respond([](const Json& req) -> Json { return {{"ok", req["payload"]["args"]["n"]}}; });
  std::vector<std::thread> callers;
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i) {
    // The threads write to different elements of a vector already at full size, so they need no
    // lock; `i` is copied because the loop goes on changing it.
    callers.emplace_back([&, i] {
      got[i] = text_of(tool(port_, "app_invokeAction", {{"chipId", "notes"}, {"action", "addNote"}, {"args", {{"n", i}}}}));
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

TEST_F(ToolsTest, UnansweredOrForgedRepliesTimeOut) {
  // A chip window cannot answer for the main window.
  respond([](const Json&) -> Json { return {{"ok", "forged"}}; }, "chip-notes");
  Json r = tool(port_, "app_invokeAction", {{"chipId", "notes"}, {"action", "addNote"}});
  EXPECT_TRUE(is_error(r));
  EXPECT_EQ(text_of(r), std::string("error: ") + kBridgeNoAnswer);
  stop_responder_ = true;
  responder_.join();
  ASSERT_FALSE(replies_.empty());
  EXPECT_EQ(replies_[0]["code"], "permissionDenied");
  // A late reply for a request that gave up is ignored and still answers null.
  auto late = call("app_bridge_reply", {{"requestId", "00000000-0000-4000-8000-000000000000"}, {"ok", 1}});
  EXPECT_TRUE(late.ok);
  EXPECT_TRUE(late.value.is_null());
  // The call that timed out has removed its own entry, and the late reply has not added one.
  EXPECT_TRUE(st_->pending_replies.empty());
}

}  // namespace

// The byte 0xE9 on its own is not valid UTF-8, so the value cannot be written as JSON. The
// function has to report that as a tool error and let no exception out.
TEST(ToolResult, AValueThatCannotBeWrittenIsAnErrorResult) {
  Json r = tovel::tool_value_result(Json({{"name", std::string("caf\xe9")}}));
  EXPECT_EQ(r["isError"], true);
  EXPECT_TRUE(r["content"][0]["text"].get<std::string>().starts_with("error: the result could not be encoded: "))
      << r["content"][0]["text"];
}
