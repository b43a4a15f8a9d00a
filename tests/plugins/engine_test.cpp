// The engine with the WAT-built proxy chip: instance life, time-outs,
// serialised calls and the host-function frame of all 25 functions.
#include <map>
#include <thread>

#include "fixtures.h"
#include "tovel/plugins/engine.h"

using namespace tovel::plugins;
using tovel::Json;

namespace {

// Stands in for the application behind the engine: it gives fixed answers and records what reaches
// it. A refusal made by the engine itself leaves no trace here, so the recorded lists also show
// which calls were stopped earlier.
class FakeHost final : public HostServices {
 public:
  std::expected<std::string, std::string> store_read(std::string_view kind) override {
    // The kind is echoed so that a test can tell this refusal from the engine's own grant check,
    // which has a different text.
    return std::unexpected("store kind '" + std::string(kind) + "' is not readable by plugins");
  }
  std::expected<std::string, std::string> llm_generate(std::string_view) override {
    return std::unexpected(std::string("ai_unavailable: AI provider not configured"));
  }
  void emit(std::string_view id, const Json& payload) override {
    std::lock_guard lock(mu);
    emitted.push_back({std::string(id), payload});
  }
  std::expected<void, std::string> notify(std::string_view, const Json& req) override {
    std::lock_guard lock(mu);
    notified.push_back(req);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> roots(std::string_view) override { return bound; }
  std::expected<Json, std::string> bus_request(std::string_view, std::string_view target, std::string_view method,
                                               const Json& payload) override {
    // Echoes the request, so the caller's output shows exactly what target, method and payload
    // arrived. A request without a payload arrives with null.
    return Json{{"target", target}, {"method", method}, {"payload", payload}};
  }
  void bus_publish(std::string_view recipient, const tovel::caps::BusMessage& m) override {
    std::lock_guard lock(mu);
    // The recipient is kept beside the message, so a test can check who was served as well as what
    // was sent.
    published.push_back({std::string(recipient), tovel::caps::to_json(m)});
  }
  std::vector<std::pair<std::string, std::string>> bound;  // every chip's folder roots
  // Guards the three recording vectors below, but not bound, which a test therefore has to fill
  // before it makes the call that needs it.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> emitted;
  std::vector<Json> notified;
  std::vector<std::pair<std::string, Json>> published;
};

}  // namespace

class Engine : public TempDataDir {
 protected:
  void SetUp() override {
    // The base class must run first, since path() is built on the directory it creates.
    TempDataDir::SetUp();
    // The test keeps its own reference to the host, so it can set roots and read the recorded
    // calls while the engine uses the same object.
    host = std::make_shared<FakeHost>();
    engine = std::make_unique<PluginEngine>(host, path("plugins-data"));
  }

  // A usable chip with the proxy module, every proxy export listed and the
  // given wasm settings merged in.
  InstalledPlugin chip(const std::string& id, Json wasm = Json::object(), Json caps = nullptr,
                       const std::string& module = "proxy") {
    Json m = chip_manifest(id);
    // The list also names "ghost", which the module lacks. Such a name passes the export check and
    // fails only at the lookup in the module.
    Json exports = Json::array();
    for (const char* e : {"echo",      "nothing",      "spin",         "trap",          "exit7",     "count",
                          "log",       "kv_get",       "kv_set",       "store_read",    "llm_generate", "emit",
                          "notify_send", "fs_scan",    "fs_stat",      "fs_read_chunk", "assets_hash", "assets_sniff",
                          "assets_model_stats", "assets_thumb", "blob_put", "data_put", "data_get", "data_query",
                          "data_del",  "bus_publish",  "bus_subscribe", "bus_poll",     "bus_request", "bus_offer",
                          "bus_pull",  "ghost",        "run"}) {
      exports.push_back(e);
    }
    // This replaces any exports the caller passed; other settings, such as timeoutMs, are kept.
    wasm["exports"] = exports;
    m["wasm"] = wasm;
    // With null the key is left out entirely, which gives a chip without any grants.
    if (!caps.is_null()) m["capabilities"] = caps;
    fs::path folder = path("plugins/" + id + "/1.0.0");
    // The folder has to be complete before load_plugin_dir reads it back. With an empty module
    // name logic.wasm is not written, although the manifest still names it.
    write_chip(folder, m, module);
    return InstalledPlugin{load_plugin_dir(folder, id), id, "1.0.0", folder, false, false};
  }

  std::shared_ptr<FakeHost> host;
  std::unique_ptr<PluginEngine> engine;
};

TEST_F(Engine, NamesOutsideExportsAreRefusedBeforeAnythingElse) {
  Json m = chip_manifest("nowasm");
  // The manifest has a wasm section with exports but no module entry. "Run" fails on the name,
  // which is case-sensitive, while "run" passes that check and reaches the missing-module error.
  m["entry"].erase("wasm");
  m["wasm"] = {{"exports", {"run"}}};
  write_chip(path("p/nowasm"), m, "");
  InstalledPlugin p{load_plugin_dir(path("p/nowasm"), "nowasm"), "nowasm", "1", path("p/nowasm"), false, false};
  auto r = engine->call(p, "Run", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(to_text(r.error()), "'Run' is not an exported plugin function");
  r = engine->call(p, "run", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(to_text(r.error()), "plugin has no WASM logic module");
  // Both refusals must come before any instance is made.
  EXPECT_EQ(engine->instances_built(), 0u);
}

TEST_F(Engine, InstanceIsBuiltOnceAndDroppedAfterAFailure) {
  auto p = chip("p");
  // The counter lives in the instance, so its value shows whether an instance was reused: 1 then 2
  // on the same one, and 1 again after a rebuild.
  EXPECT_EQ(engine->call(p, "count", "").value_or("?"), "1");
  EXPECT_EQ(engine->call(p, "count", "").value_or("?"), "2");
  EXPECT_EQ(engine->instances_built(), 1u);

  auto ghost = engine->call(p, "ghost", "");  // listed, but not in the module
  ASSERT_FALSE(ghost);
  EXPECT_EQ(to_text(ghost.error()), "plugin call failed: export 'ghost' not found in module");
  // A failed call drops the instance at once, not at the next call.
  EXPECT_EQ(engine->live_instances(), 0u);
  EXPECT_EQ(engine->call(p, "count", "").value_or("?"), "1") << "a fresh instance starts over";
  EXPECT_EQ(engine->instances_built(), 2u);

  auto code = engine->call(p, "exit7", "");
  ASSERT_FALSE(code);
  EXPECT_EQ(to_text(code.error()), "plugin call failed: Returned non-zero exit code: 7");
  // "nothing" succeeds with empty output. The "?" fallback keeps that apart from a failure, which
  // would also look empty with an empty fallback.
  EXPECT_EQ(engine->call(p, "nothing", "").value_or("?"), "");
}

TEST_F(Engine, TimeOutEndsTheCallAndTheNextCallGetsAFreshInstance) {
  auto p = chip("slow", {{"timeoutMs", 100}});
  // The steady clock is unaffected by changes to the system time. Only the lower bound of 100 ms
  // is checked, so a slow machine cannot fail the test.
  auto t0 = std::chrono::steady_clock::now();
  auto r = engine->call(p, "spin", "");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(r);
  EXPECT_EQ(to_text(r.error()), "plugin call failed: wasm call timed out after 100 ms");
  EXPECT_GE(ms, 100);
  EXPECT_EQ(engine->call(p, "echo", "alive").value_or("?"), "alive");
  // One instance was built for "spin" and dropped at the time-out, the second for "echo".
  EXPECT_EQ(engine->instances_built(), 2u);
}

TEST_F(Engine, TwoThreadsCallingOneChipAreSerialisedAndBothSucceed) {
  auto p = chip("p");
  std::string a, b;
  std::thread t1([&] { a = engine->call(p, "count", "").value_or("fail"); });
  std::thread t2([&] { b = engine->call(p, "count", "").value_or("fail"); });
  t1.join();
  t2.join();
  // Either thread may go first, so the results are compared as a set. If both calls saw the same
  // count, the set would hold one element and the comparison would fail.
  EXPECT_EQ(std::set<std::string>({a, b}), (std::set<std::string>{"1", "2"}));
  // Both threads may find no instance yet, so this also covers the race to build the first one.
  EXPECT_EQ(engine->instances_built(), 1u);
}

TEST_F(Engine, InstantiateFailuresLeaveTheMapAsItWas) {
  auto bad = chip("bad", Json::object(), nullptr, "badimport");
  auto r = engine->call(bad, "run", "");
  ASSERT_FALSE(r);
  // Only the start of the text is fixed, as rfind with position 0 matches nowhere else. The rest
  // must name the import that could not be resolved.
  EXPECT_EQ(to_text(r.error()).rfind("instantiate failed: ", 0), 0u) << to_text(r.error());
  EXPECT_NE(to_text(r.error()).find("tovel_nope"), std::string::npos);

  auto missing = chip("missing", Json::object(), nullptr, "");
  r = engine->call(missing, "echo", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(to_text(r.error()).rfind("instantiate failed: cannot read ", 0), 0u) << to_text(r.error());
  // Neither failed build may leave an entry behind.
  EXPECT_EQ(engine->live_instances(), 0u);
}

TEST_F(Engine, HostFunctionFrame) {
  // The grants are chosen to get past one check and hit the next. "bus:rpc:p" lets p reach the
  // self-call refusal, and "store:x:read" lets the host's refusal show. "assets:sniff" is left out
  // on purpose, so both functions that need it are refused.
  Json caps = {{"grants",
                {"kv", "data:doc", "events", "bus:pub:news", "bus:sub:news", "bus:rpc:p", "bus:rpc:other",
                 "bus:serve:set", "fs:read:photos", "assets:hash", "assets:thumb", "blob:write", "store:x:read", "llm"}},
               {"notify", {{"scopes", {"team"}}}}};
  auto p = chip("p", Json::object(), caps);
  auto bare = chip("bare");
  // The cases run in order on one engine and share its state, so their order matters: data_put
  // comes before the query that lists both documents, and the second data_del gives false because
  // the first removed the document.
  struct Case {
    const char* func;
    std::string input;
    std::string want;  // the output, or "!" followed by the failure text
    // False runs the case on "bare", which has no grants, instead of p.
    bool granted = true;
  } cases[] = {
      // grants first for documents, even before a malformed request
      {"data_get", "{", "!capability 'data:doc' not granted to plugin 'bare'", false},
      {"data_get", R"({"collection":"c"})", "!data_get: bad request: missing field `id`"},
      {"data_get", "", "!data_get: bad request: *"},
      {"data_get", R"({"collection":"c","id":"a","id":"b"})", "!data_get: bad request: duplicate field `id`"},
      {"data_get", R"({"collection":"c","id":"k"})", "null"},
      {"data_query", R"({"collection":"empty"})", "[]"},
      {"data_put", R"({"collection":"c","id":"b","body":{"z":1,"a":[true,null]}})", ""},
      {"data_put", R"(["c","a","text"])", ""},
      {"data_query", R"({"collection":"c"})", R"([{"id":"a","body":"text"},{"id":"b","body":{"a":[true,null],"z":1}}])"},
      {"data_get", R"(["c","b"])", R"({"a":[true,null],"z":1})"},
      {"data_del", R"({"collection":"c","id":"a"})", "true"},
      {"data_del", R"({"collection":"c","id":"a"})", "false"},
      {"data_put", R"({"collection":"c","id":"../x","body":1})", "!denied: invalid data segment \"../x\""},
      // the request before the grant for the others
      {"fs_stat", "{", "!fs_stat: bad request: *", false},
      {"fs_stat", R"({"alias":"Photos","rel":"a.jpg"})", "!capability 'fs:read:Photos' not granted to plugin 'p'"},
      {"fs_stat", R"(["photos","a.jpg"])", "!fs alias 'photos' is not bound"},
      {"fs_scan", R"({"alias":"photos","opts":{"exts":null}})", "!fs alias 'photos' is not bound"},
      {"fs_read_chunk", R"({"alias":"photos","rel":"a","len":65537})",
       "!denied: readChunk len 65537 exceeds the 65536-byte hard cap"},
      {"fs_read_chunk", R"({"alias":"photos","rel":"a","len":65536})", "!fs alias 'photos' is not bound"},
      {"assets_sniff", R"({"alias":"photos","rel":"a"})", "!capability 'assets:sniff' not granted to plugin 'p'"},
      {"assets_model_stats", R"({"alias":"photos","rel":"a"})", "!capability 'assets:sniff' not granted to plugin 'p'"},
      {"assets_hash", R"({"alias":"photos","rel":"a"})", "!fs alias 'photos' is not bound"},
      {"assets_thumb", R"({"alias":"photos","rel":"a","maxEdge":4})", "!fs alias 'photos' is not bound"},
      {"blob_put", "bytes\ntar.gz", "!denied: invalid blob extension \"tar.gz\""},
      {"store_read", "x", "!store kind 'x' is not readable by plugins"},
      {"store_read", "y", "!capability 'store:y:read' not granted to plugin 'p'"},
      {"llm_generate", "hi", "!ai_unavailable: AI provider not configured"},
      {"notify_send", R"({"to":" @team ","text":"hi"})", ""},
      {"notify_send", R"({"to":"@Team"})", "!capability 'notify:targeted' not granted to plugin 'p'"},
      {"notify_send", R"({"to":5})", "!notify_send: bad request: *"},
      {"notify_send", R"("just text")", "!notify_send: bad request: *"},
      {"kv_get", "never", ""},
      {"kv_set", "k\n{\"a\":1}", ""},
      {"kv_get", "k", R"({"a":1})"},
      {"kv_set", "empty\n", ""},
      {"kv_get", "empty", ""},
      {"kv_get", "k", "!capability 'kv' not granted to plugin 'bare'", false},
      {"bus_request", R"({"target":"p","method":"m"})", "!bus_request: a plugin cannot RPC itself"},
      {"bus_request", R"({"target":"bare","method":"m"})", "!capability 'bus:rpc:bare' not granted to plugin 'p'"},
      {"bus_request", R"({"target":"other","method":"m"})", R"({"method":"m","payload":null,"target":"other"})"},
      {"bus_pull", R"(["other","set"])", "null"},
      {"bus_offer", R"({"datasetId":"set","blobId":"ab.png","meta":{"b":1,"a":2}})", ""},
      {"bus_subscribe", "news", ""},
      {"bus_poll", "", "[]"},
      {"bus_publish", R"({"topic":"news"})", ""},
      {"emit", "not json", ""},
      {"emit", R"({"b":1,"a":2})", ""},
      {"log", "hello from the chip", ""},
  };
  for (const auto& c : cases) {
    auto r = engine->call(c.granted ? p : bare, c.func, c.input);
    // The prefix is cut by length alone, so every failing case must carry it. What remains after
    // "!" is compared with the table.
    std::string got = r ? *r : "!" + to_text(r.error()).substr(std::string("plugin call failed: ").size());
    // A trailing star compares only the text before it, for messages whose ending comes from the
    // JSON parser.
    if (c.want.size() > 1 && c.want.back() == '*') {
      EXPECT_EQ(got.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << c.func << " " << c.input;
    } else {
      EXPECT_EQ(got, c.want) << c.func << " " << c.input;
    }
  }
  // Values are stored as strings, so the JSON text set under "k" appears escaped. The "empty" key
  // is kept with an empty value, and reading "never" added no key.
  EXPECT_EQ(read_file(path("plugins-data/p.json")), R"({"empty":"","k":"{\"a\":1}"})");
  ASSERT_EQ(host->emitted.size(), 2u);
  // Text that does not parse as JSON is passed on as a JSON string; the second payload did parse,
  // which is why its keys come out sorted.
  EXPECT_EQ(host->emitted[0].second, Json("not json"));
  EXPECT_EQ(host->emitted[1].second.dump(), R"({"a":2,"b":1})");
  // Only the " @team " case gets through, with the spaces around the name ignored. "@Team" does
  // not match the scope "team", and the malformed requests stop before the host.
  ASSERT_EQ(host->notified.size(), 1u);
  EXPECT_EQ(host->notified[0]["text"], "hi");
  EXPECT_TRUE(host->published.empty()) << "a chip does not receive its own message";
  // The offer made by p in the table is still held by the engine, so another chip with a
  // "bus:rpc:p" grant can pull it.
  auto pulled = engine->call(chip("other", Json::object(), Json{{"grants", {"bus:rpc:p", "bus:sub:news"}}}), "bus_pull",
                             R"({"source":"p","datasetId":"set"})");
  EXPECT_EQ(pulled.value_or("?"), R"({"blobId":"ab.png","meta":{"a":2,"b":1}})");
}

TEST_F(Engine, ScanListsEveryFileWhateverBytesItsNameHolds) {
  write_file(path("photos/a.png"), "a");
  // 0xFF never occurs in UTF-8, and the 0xC3 below is a lead byte without its continuation. The
  // three files have different sizes, so each listed name can be tied to its file.
  write_file(path("photos/odd\xFF.png"), "bb");
  write_file(path("photos/sub/c\xC3.PNG"), "ccc");
  // The host binds the alias to a real folder; the chip also declares the alias and holds the
  // grant for it.
  host->bound = {{"photos", path("photos").string()}};
  auto p = chip("p", Json::object(),
                {{"grants", {"fs:read:photos"}}, {"fsRoots", Json::array({{{"alias", "photos"}}})}});
  // The filter "png" must also accept "PNG", as the file in the subfolder shows.
  auto r = engine->call(p, "fs_scan", R"({"alias":"photos","opts":{"exts":["png"]}})");
  ASSERT_TRUE(r) << to_text(r.error());
  Json listed = Json::parse(*r);
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& e : listed) sizes[e["rel"].get<std::string>()] = e["sizeBytes"].get<std::uint64_t>();
  // Each undecodable byte reads as U+FFFD.
  const std::map<std::string, std::uint64_t> want = {
      {"a.png", 1}, {"odd\xEF\xBF\xBD.png", 2}, {"sub/c\xEF\xBF\xBD.PNG", 3}};
  // Comparing whole maps catches missing and unexpected files alike.
  EXPECT_EQ(sizes, want) << *r;
}

TEST_F(Engine, BusSubscriptionsOutliveInstancesUntilUnload) {
  auto a = chip("a", Json::object(), Json{{"grants", {"bus:sub:t"}}});
  auto b = chip("b", Json::object(), Json{{"grants", {"bus:pub:t"}}});
  ASSERT_TRUE(engine->call(a, "bus_subscribe", "t"));
  ASSERT_FALSE(engine->call(a, "trap", ""));  // the instance goes, the subscription stays
  // The message is published while chip a has no instance, so it has to wait outside the instance
  // until a polls.
  ASSERT_TRUE(engine->call(b, "bus_publish", R"({"topic":"t","payload":{"n":1}})"));
  EXPECT_EQ(engine->call(a, "bus_poll", "").value_or("?"), R"([{"topic":"t","from":"b","payload":{"n":1}}])");
  // The first poll emptied the queue.
  EXPECT_EQ(engine->call(a, "bus_poll", "").value_or("?"), "[]");
  ASSERT_EQ(host->published.size(), 1u);
  EXPECT_EQ(host->published[0].first, "a");

  engine->unload("a");
  // Only b's instance is left.
  EXPECT_EQ(engine->live_instances(), 1u);
  // Publishing without subscribers still succeeds; it just reaches nobody.
  ASSERT_TRUE(engine->call(b, "bus_publish", R"({"topic":"t"})"));
  EXPECT_EQ(host->published.size(), 1u) << "no subscriber after unload";
  // An id without an instance must be accepted.
  engine->unload("never-called");

  // The argument lists the ids to keep, so b is dropped because it is not named.
  engine->unload_inactive({"a"});
  EXPECT_EQ(engine->live_instances(), 0u);
}

TEST_F(Engine, KvFileThatIsDamagedIsReplaced) {
  auto p = chip("p", Json::object(), Json{{"grants", {"kv"}}});
  // The text is not valid JSON. Reading then acts as if the store were empty, and the next write
  // replaces the whole file.
  write_file(path("plugins-data/p.json"), "{ half");
  EXPECT_EQ(engine->call(p, "kv_get", "a").value_or("?"), "");
  ASSERT_TRUE(engine->call(p, "kv_set", "a\n1"));
  EXPECT_EQ(read_file(path("plugins-data/p.json")), R"({"a":"1"})");
}
