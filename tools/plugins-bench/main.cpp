// tovel-plugins-bench: plug-in call round trips (16 B, 1 KiB, 64 KiB), the
// cost of one host-function call, instance build times and the time-out
// overshoot; then the same module called from node as a peer on V8, and what
// V8 alone costs to call an empty export from C++.
//
//   tovel-plugins-bench [google benchmark flags]   (TOVEL_BENCH_NODE picks the node)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>

#include "handler.h"
#include "plugins/plugins_app.h"
#include "round_ratios.h"
#include "tovel/plugins/wasm_runtime.h"
#include "v8_floor.h"

namespace fs = std::filesystem;
using tovel::Json;

namespace {

class NullSink final : public tovel::EventSink {
 public:
  void emit(const std::string&, const Json&) override {}
  void channel_send(std::uint32_t, const Json&) override {}
};
// Runs posted jobs immediately on the posting thread, so no main loop is needed and none adds to
// the timings.
class InlineMain final : public tovel::MainThread {
 public:
  void post(std::function<void()> job) override { job(); }
};
// Lets a benchmark thread block until a command is answered: true for resolved, false for
// rejected, the answer itself being dropped. A promise can be set only once, so every invocation
// needs a new responder.
class FutureResponder final : public tovel::Responder {
 public:
  std::promise<bool> done;

 protected:
  void on_resolve(std::string) override { done.set_value(true); }
  void on_reject(Json) override { done.set_value(false); }
};

// Everything the benchmarks share: a temporary data folder with one installed plug-in, the app
// around it, the command table and the plug-in engine. It is built once through world().
struct World {
  fs::path dir;
  std::shared_ptr<tovel::Runtime> runtime;
  std::unique_ptr<tovel::App> app;
  std::shared_ptr<tovel::CommandTable> table;
  std::shared_ptr<tovel::plugins::PluginEngine> engine;
  tovel::plugins::InstalledPlugin chip;

  World() {
    char tmpl[] = "/tmp/tovel-plugins-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    // The variable and the plug-in's folder are put in place before the app and the plug-in
    // services exist, because the registry is asked for "bench" at the end of this constructor.
    setenv("TOVEL_DATA_DIR", dir.c_str(), 1);
    add_chip("bench", 5000);
    auto state = std::make_shared<tovel::AppState>();
    state->core = std::make_shared<tovel::AppCore>();
    state->core->modules.value.modules = {{"bench", std::nullopt}};
    runtime = std::make_shared<tovel::Runtime>(2, 4);
    app = std::make_unique<tovel::App>(state, std::make_shared<NullSink>(), std::make_shared<InlineMain>(), runtime);
    tovel::install_plugin_services(*app);
    table = tovel::build_command_table();
    // The command path alone: a blocking command whose body does nothing.
    table->add("bench_noop", tovel::CommandKind::Blocking, [](tovel::Call&) -> tovel::Reply { return Json(nullptr); });
    engine = tovel::plugin_engine(*app);
    chip = *tovel::plugin_registry(*app)->find_installed_plugin("bench");
  }

  // Writes an installed plug-in to disk as plugins/<id>/1.0.0 with a manifest, an empty ui.js and
  // the bench module. The manifest lists by name the exports that the benchmarks call, so a new
  // export must be added there too.
  fs::path add_chip(const std::string& id, std::uint64_t timeout_ms) {
    fs::path folder = dir / "plugins" / id / "1.0.0";
    fs::create_directories(folder);
    Json m = {{"schemaVersion", 1},
              {"id", id},
              {"version", "1.0.0"},
              {"engineApiRange", "0.28.0"},
              {"entry", {{"ui", "ui.js"}, {"wasm", "bench.wasm"}}},
              {"wasm", {{"exports", {"copy", "empty", "poll1000", "spin"}}, {"timeoutMs", timeout_ms}}}};
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // anything loads them.
    std::ofstream(folder / "manifest.json") << m.dump();
    std::ofstream(folder / "ui.js") << "";
    fs::copy_file(BENCH_WASM, folder / "bench.wasm", fs::copy_options::overwrite_existing);
    return folder;
  }

  tovel::plugins::InstalledPlugin load(const std::string& id) {
    fs::path folder = dir / "plugins" / id / "1.0.0";
    return {tovel::plugins::load_plugin_dir(folder, id), id, "1.0.0", folder, false, false};
  }
};

// Built on first use and deliberately never deleted. The benchmarks call it ahead of their timed
// loops, so building the world is not part of a measurement.
World& world() {
  static World* w = new World;
  return *w;
}

// Gives JSON text of n bytes, its two quotes included: 16 yields 14 letters between quotes. Below
// 2 the result is still the two quotes.
std::string json_string_of_size(std::size_t n) { return Json(std::string(n > 2 ? n - 2 : 0, 'x')).dump(); }

// Times the whole command path, from handler_invoke until the responder is answered. Building the
// invocation, with its copy of the payload, falls inside the timed loop.
void BM_PluginCallCommand(benchmark::State& state) {
  World& w = world();
  Json payload = Json::parse(json_string_of_size(state.range(0)));
  for (auto _ : state) {
    auto r = std::make_shared<FutureResponder>();
    // The future is taken before the invocation is handed over, so the wait below works whether
    // the answer comes at once or later from another thread.
    auto f = r->done.get_future();
    tovel::Invocation inv;
    inv.command = "plugin_call";
    inv.payload = Json{{"pluginId", "bench"}, {"func", "copy"}, {"payload", payload}};
    inv.responder = r;
    tovel::handler_invoke(*w.table, *w.app, std::move(inv));
    if (!f.get()) state.SkipWithError("plugin_call failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Wall time is the measure because this thread sleeps in get() while the command runs elsewhere;
// its own processor time would leave that work out.
BENCHMARK(BM_PluginCallCommand)->Arg(16)->Arg(1024)->Arg(65536)->UseRealTime();

// The same path as BM_PluginCallCommand with a command that does nothing, so the gap between the
// two shows what the plug-in call and its payload add.
void BM_BlockingNoopCommand(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto r = std::make_shared<FutureResponder>();
    auto f = r->done.get_future();
    tovel::Invocation inv;
    inv.command = "bench_noop";
    inv.payload = Json::object();
    inv.responder = r;
    tovel::handler_invoke(*w.table, *w.app, std::move(inv));
    if (!f.get()) state.SkipWithError("bench_noop failed");
  }
}
BENCHMARK(BM_BlockingNoopCommand)->UseRealTime();

// Calls the engine directly, without the handler, the responder or JSON. The export must return as
// many bytes as it was given, which the size check confirms.
void BM_EngineCall(benchmark::State& state) {
  World& w = world();
  std::string input(state.range(0), 'x');
  for (auto _ : state) {
    auto r = w.engine->call(w.chip, "copy", input);
    if (!r || r->size() != input.size()) state.SkipWithError("copy failed");
  }
  // Counts the payload once per call, although it goes into the module and comes back out.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EngineCall)->Arg(16)->Arg(1024)->Arg(65536);

void BM_EmptyExport(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.engine->call(w.chip, "empty", ""));
}
BENCHMARK(BM_EmptyExport);

// One export making 1000 host-function calls; items are host calls.
void BM_HostFunctionCall(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    if (!w.engine->call(w.chip, "poll1000", "")) state.SkipWithError("poll1000 failed");
  }
  // The 1000 here and in the counter below must match the number of calls poll1000 makes. A run of
  // 50 us then shows as 50 ns per host call.
  state.SetItemsProcessed(state.iterations() * 1000);
  // Seconds per host call, the whole export's overhead included.
  state.counters["per_host_call"] =
      benchmark::Counter(1000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HostFunctionCall)->UseRealTime();

// Instance build: 0 = module compiled earlier in this process, 1 = from the
// disk cache, 2 = compiled from its bytes.
void BM_InstanceBuild(benchmark::State& state) {
  World& w = world();
  fs::path cache = w.dir / "plugins-cache";
  for (auto _ : state) {
    // Only the call after ResumeTiming is measured; dropping the old instance and preparing the
    // caches is not.
    state.PauseTiming();
    w.engine->unload("bench");
    // Argument 0 leaves the compiled module in memory, 1 drops it but keeps the disk folder set,
    // and 2 drops it and also takes the folder away.
    if (state.range(0) >= 1) tovel::wasm::clear_module_memory_cache();
    tovel::wasm::set_code_cache_dir(state.range(0) == 2 ? fs::path() : cache);
    state.ResumeTiming();
    // With the instance unloaded, this call has to build a new one first, so the figure also holds
    // one run of the empty export.
    if (!w.engine->call(w.chip, "empty", "")) state.SkipWithError("build failed");
  }
  // The folder setting outlasts this benchmark, so it is put back for whatever runs next.
  tovel::wasm::set_code_cache_dir(cache);
}
BENCHMARK(BM_InstanceBuild)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// Measured on the runtime's instance itself, which survives a time-out, so
// that dropping and rebuilding an engine instance is not counted.
void BM_TimeoutOvershoot(benchmark::State& state) {
  tovel::wasm::InstanceConfig cfg;
  cfg.label = "spin";
  cfg.module_path = BENCH_WASM;
  cfg.timeout_ms = static_cast<std::uint64_t>(state.range(0));
  // The instance is made without the engine, so the bench supplies the host function itself; this
  // one does no work and answers 0.
  cfg.host_functions.push_back({"tovel_bus_poll", 0, 1, [](tovel::wasm::BlockMemory&, std::span<const std::uint64_t>) {
                                  return std::expected<std::uint64_t, std::string>(0);
                                }});
  auto inst = tovel::wasm::create_instance(std::move(cfg));
  if (!inst) {
    state.SkipWithError(inst.error().c_str());
    return;
  }
  // The worst case starts at 0, so a call that ended early would lower the mean but leave the
  // maximum at 0.
  double worst = 0, total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = (*inst)->call("spin", "");
    // Subtracts the limit from the elapsed time: a 100 ms limit and a return after 100.4 ms give
    // 400 us of overshoot.
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() -
                static_cast<double>(state.range(0)) * 1000;
    // The export is expected to be cut off, so here success is the failure: a returned value means
    // the time-out never fired.
    if (r) state.SkipWithError("spin returned");
    worst = std::max(worst, us);
    total += us;
  }
  state.counters["overshoot_us_mean"] = total / static_cast<double>(state.iterations());
  state.counters["overshoot_us_max"] = worst;
}
// The count is fixed because each iteration lasts at least about its limit; five at 1000 ms
// already take some 5 seconds.
BENCHMARK(BM_TimeoutOvershoot)->Arg(10)->Arg(100)->Arg(1000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same loop as node_peer.js's `bench`: 1000 warm-up calls, then batches
// of 100 until 300 ms have passed; nanoseconds per call.
double ns_per_call(const std::function<void()>& fn) {
  using C = std::chrono::steady_clock;
  for (int i = 0; i < 1000; ++i) fn();
  long n = 0;
  auto t0 = C::now();
  C::time_point t;
  do {
    // Reading the clock once per 100 calls keeps its cost out of short calls. The last batch is
    // counted in full and timed to its end: 300000 calls in 300 ms give 1000 ns each.
    for (int i = 0; i < 100; ++i) fn();
    n += 100;
    t = C::now();
  } while (t - t0 < std::chrono::milliseconds(300));
  return std::chrono::duration<double, std::nano>(t - t0).count() / static_cast<double>(n);
}

// One plugin_call from invocation to answer, blocking the caller; false means the command was
// rejected. side_by_side times this against node's worker thread.
bool command_call(World& w, const Json& payload, const char* func) {
  auto r = std::make_shared<FutureResponder>();
  auto f = r->done.get_future();
  tovel::Invocation inv;
  inv.command = "plugin_call";
  inv.payload = Json{{"pluginId", "bench"}, {"func", func}, {"payload", payload}};
  inv.responder = r;
  tovel::handler_invoke(*w.table, *w.app, std::move(inv));
  return f.get();
}

// node's figures by label ("copy/16", "worker hop empty", ...), or nothing
// when node cannot run.
std::map<std::string, double> node_round(bool echo) {
  const char* node = std::getenv("TOVEL_BENCH_NODE");
  // Standard error is merged into the output so that the echoed round also shows why node failed
  // to start.
  std::string cmd = std::string(node ? node : "node") + " " + NODE_PEER_JS + " " + BENCH_WASM + " 2>&1";
  std::map<std::string, double> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) {
    if (echo) std::fputs(buf, stdout);
    std::string line = buf;
    auto ns = line.rfind(" ns/op");
    // Keeps only result lines, which begin with "node " and contain " ns/op"; everything else is
    // at most echoed.
    if (line.rfind("node ", 0) != 0 || ns == std::string::npos) continue;
    // Searches backwards from the unit for the character before the number. In "node copy/16
    // 412.5 ns/op" that is the last blank, so the label becomes "copy/16" once trimmed and the
    // value 412.5; the digits in the label are not touched.
    auto num = line.find_last_not_of("0123456789.", ns - 1);
    std::string label = line.substr(5, num - 5);
    label.erase(label.find_last_not_of(' ') + 1);
    out[label] = std::stod(line.substr(num + 1, ns - num - 1));
  }
  // A peer that exits with an error loses its figures from this round, and the caller takes the
  // empty map as node not running.
  if (::pclose(p) != 0) out.clear();
  return out;
}

// Side by side with node running the same module, in interleaved rounds
// (node, then this process), the best round of each side counting: the
// engine's call against node calling the export in process, and the
// plugin_call command against node handing the call to a worker thread
// that does the command's JSON work.
void side_by_side() {
  World& w = world();
  // One row of the table. The label must match node's text exactly, since it is the key into
  // node_round's map; 1e300 stands for no measurement yet.
  struct Pair {
    std::string label;  // node's
    std::function<bool()> ours;
    double best_ours = 1e300;
    double best_node = 1e300;
    tovel::bench::RoundRatios ratios{};
  };
  std::vector<Pair> pairs;
  for (std::size_t size : {16, 1024, 65536}) {
    // Held by shared_ptr so that copies of the callable share one buffer, which stays alive after
    // this loop ends.
    auto input = std::make_shared<std::string>(size, 'x');
    pairs.push_back({"copy/" + std::to_string(size), [&w, input] {
                       auto r = w.engine->call(w.chip, "copy", *input);
                       return r && r->size() == input->size();
                     }});
  }
  pairs.push_back({"empty export", [&w] { return w.engine->call(w.chip, "empty", "").has_value(); }});
  pairs.push_back({"1000 host calls", [&w] { return w.engine->call(w.chip, "poll1000", "").has_value(); }});
  for (std::size_t size : {16, 1024, 65536}) {
    auto payload = std::make_shared<Json>(Json::parse(json_string_of_size(size)));
    pairs.push_back({"worker hop copy/" + std::to_string(size), [&w, payload] { return command_call(w, *payload, "copy"); }});
  }
  pairs.push_back({"worker hop empty", [&w] { return command_call(w, Json(nullptr), "empty"); }});

  const int rounds = tovel::bench::default_rounds(3);
  std::printf("\nPeer: the same module in node (V8 here: %s), %d interleaved rounds\n", tovel::wasm::v8_version().c_str(),
              rounds);
  std::fflush(stdout);
  bool node_ok = true;
  for (int round = 0; round < rounds; ++round) {
    auto node = node_round(round == 0);
    if (node.empty()) {
      std::printf("node peer could not run (set TOVEL_BENCH_NODE to a node binary)\n");
      // One failed round stops the comparison and hides node's column, even if earlier rounds gave
      // figures.
      node_ok = false;
      break;
    }
    for (auto& p : pairs) {
      auto it = node.find(p.label);
      if (it != node.end()) p.best_node = std::min(p.best_node, it->second);
      bool ok = true;
      // The call stands before the flag on purpose: the other way round, a first failure would
      // short-circuit all later calls and time nothing.
      double t = ns_per_call([&] { ok = p.ours() && ok; });
      if (!ok) std::printf("%s: a call failed\n", p.label.c_str());
      p.best_ours = std::min(p.best_ours, t);
      // Both figures come from the same round, so slow drift of the machine affects the two sides
      // of a ratio alike.
      if (it != node.end()) p.ratios.add(t, it->second);
    }
  }
  std::printf("\n%-28s %12s %12s %8s  %s\n", "ns per call", "tovel", "node", "ratio", "ratio per round");
  for (const auto& p : pairs) {
    // Cuts the 11 characters of "worker hop ", so "worker hop copy/16" is printed as "plugin_call
    // copy/16"; other rows get "engine " in front.
    std::string ours_label = p.label.rfind("worker hop ", 0) == 0 ? "plugin_call " + p.label.substr(11) : "engine " + p.label;
    if (node_ok && p.best_node < 1e300) {
      std::printf("%-28s %12.0f %12.0f %8.2f  %s\n", ours_label.c_str(), p.best_ours, p.best_node,
                  p.best_ours / p.best_node, p.ratios.text().c_str());
    } else {
      std::printf("%-28s %12.0f %12s\n", ours_label.c_str(), p.best_ours, "-");
    }
  }
  std::printf("(ratio = tovel / node, below 1 is faster; engine = PluginEngine::call against the export called in\n"
              " node's own thread; plugin_call = the command through the handler and the blocking pool, JSON in\n"
              " and out, against node posting the call to a worker thread and back with the same JSON work:\n"
              " the payload written as text, the answer checked as JSON and handed back as text)\n");

  // Read beside "engine empty export": what no engine embedding this V8 can
  // go below, whatever its own work costs.
  tovel::wasm::initialize();
  // Passes the timer used for the table, so these figures can be set beside node's. The count of 3
  // is fixed and does not follow the rounds chosen above.
  bench::V8Floor floor = bench::measure_v8_floor(&ns_per_call, 3);
  // Zero means node gave no figure for the empty export, and the ratio is then left out below.
  double node_empty = 0;
  for (const auto& p : pairs) {
    if (p.label == "empty export" && p.best_node < 1e300) node_empty = p.best_node;
  }
  std::printf("\nV8 alone, calling an empty export from C++ (no engine work):\n");
  for (auto [label, ns] : {std::pair{"the call, isolate held", floor.call_ns},
                           std::pair{"locked and entered each call", floor.lock_call_ns}}) {
    if (node_ok && node_empty > 0) {
      std::printf("  %-28s %10.0f ns %8.2f of node's empty export\n", label, ns, ns / node_empty);
    } else {
      std::printf("  %-28s %10.0f ns\n", label, ns);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Removes the flags the benchmark library knows from argv; anything left over is an error. The
  // comparison with node runs afterwards whatever filter was given.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("V8 %s\n", tovel::wasm::v8_version().c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  side_by_side();
  std::error_code ec;
  fs::remove_all(world().dir, ec);
  // Needed because _exit leaves buffered output unwritten.
  std::fflush(stdout);
  ::_exit(0);  // instances and the runtime's threads need no orderly teardown here
}
