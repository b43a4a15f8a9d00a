// The V8 runtime layer on its own: block memory, exports, traps, time-outs,
// memory ceilings and the compiled-module caches.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "fixtures.h"
#include "tovel/plugins/wasm_runtime.h"

using namespace tovel::wasm;

namespace {

// Runs small wasm modules through the runtime without a registry or an engine. A test takes this
// base configuration, changes the one setting it is about, lets build() create the instance and
// calls exports by name with bytes in and bytes or an error text out. After a failure, many tests
// call `echo` on the same instance, because a failed call must not spoil the next one. The label
// "t" set here comes back in the error texts.
InstanceConfig config(const std::string& module = "proxy") {
  InstanceConfig c;
  c.label = "t";
  c.module_path = chip_wasm(module);
  return c;
}

// A host function under the proxy chip's import name "tovel_log" etc.
HostFunction host(std::string name, unsigned params, unsigned results, HostFn fn) {
  return HostFunction{std::move(name), params, results, std::move(fn)};
}

// The proxy chip imports all 25 host functions; fill the ones a test does
// not care about with functions that fail loudly.
std::vector<HostFunction> all_hosts(std::vector<HostFunction> given) {
  // The three arrays belong together by index: "kv_set" is third in each and takes two parameters
  // and gives no result. A new host function needs an entry in all three and a higher loop count
  // below.
  const char* names[] = {"log", "kv_get", "kv_set", "store_read", "llm_generate", "emit", "notify_send", "fs_scan",
                         "fs_stat", "fs_read_chunk", "assets_hash", "assets_sniff", "assets_model_stats",
                         "assets_thumb", "blob_put", "data_put", "data_get", "data_query", "data_del", "bus_publish",
                         "bus_subscribe", "bus_poll", "bus_request", "bus_offer", "bus_pull"};
  const unsigned params[] = {1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1};
  const unsigned results[] = {0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 0, 1, 1, 0, 1};
  std::vector<HostFunction> out;
  for (std::size_t i = 0; i < 25; ++i) {
    std::string n = std::string("tovel_") + names[i];
    auto it = std::find_if(given.begin(), given.end(), [&](const HostFunction& h) { return h.name == n; });
    if (it != given.end()) {
      out.push_back(*it);
    } else {
      // The name is captured by value, since the function is called long after this loop variable
      // is gone.
      out.push_back(host(n, params[i], results[i], [n](BlockMemory&, std::span<const std::uint64_t>) {
        return std::expected<std::uint64_t, std::string>(std::unexpected(n + " unexpected"));
      }));
    }
  }
  return out;
}

// Records a failure but does not stop the test, and returns null in that case. Callers therefore
// check the pointer with ASSERT_TRUE before they use it.
std::unique_ptr<Instance> build(InstanceConfig c) {
  if (c.host_functions.empty()) c.host_functions = all_hosts({});
  auto i = create_instance(std::move(c));
  EXPECT_TRUE(i.has_value()) << (i ? "" : i.error());
  return i ? std::move(*i) : nullptr;
}

}  // namespace

TEST(WasmRuntime, ExportsExchangeBytesThroughBlocks) {
  auto inst = build(config());
  ASSERT_TRUE(inst);
  std::string big(64 * 1024, 'x');
  // A zero byte inside the input would cut it short if any step treated the block as a C string.
  big[100] = '\0';  // bytes, not text
  struct Case {
    const char* func;
    std::string input;
    // The expected error is compared in full. A non-zero exit code becomes a fixed text with the
    // number, while code 0 returns the module's output.
    std::expected<std::string, std::string> want;
  } cases[] = {
      {"echo", "hello", "hello"},
      {"echo", "", ""},
      {"echo", big, big},
      {"nothing", "ignored", ""},
      {"exit0", "", "ok"},
      {"exit7", "", std::unexpected("Returned non-zero exit code: 7")},
      {"missing", "", std::unexpected("export 'missing' not found in module")},
      {"bad_handle", "", std::unexpected("t invalid memory offset: 999999")},
  };
  for (const auto& c : cases) {
    auto got = inst->call(c.func, c.input);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.func;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.func;
    } else if (!got && !c.want) {
      EXPECT_EQ(got.error(), c.want.error()) << c.func;
    }
  }
}

// The runtime calls check handles, ranges and types the same way whether the
// module imports them with their own types (called as plain C functions) or
// with others (through V8's callbacks), and see memory the module has grown.
TEST(WasmRuntime, RuntimeCallsCheckTheirArgumentsWhateverTheImportedTypes) {
  auto proxy = build(config());
  auto wide = build(config("widetypes"));
  ASSERT_TRUE(proxy && wide);
  struct Case {
    Instance* inst;
    const char* func;
    std::string input;
    // A range is refused when its end passes the limit. Four bytes at 131070 would end at 131074,
    // two beyond the 131072 bytes of the module's two 64 KiB pages; four bytes from a 3-byte block
    // fail in the same way.
    std::expected<std::string, std::string> want;  // an error: how its text ends
  } cases[] = {
      {proxy.get(), "bad_free", "", std::unexpected("t invalid memory offset: 999999")},
      {proxy.get(), "read_past", "abc", std::unexpected(": range 0+4 is outside its 3 bytes")},
      {proxy.get(), "write_past", "", std::unexpected("linear memory range 131070+4 is out of bounds")},
      {proxy.get(), "echo_grown", "grown", "grown"},
      {proxy.get(), "echo", "after", "after"},
      {wide.get(), "echo", "wide", "wide"},
      {wide.get(), "free_float", "", std::unexpected("tovel runtime call imported with the wrong signature")},
      {wide.get(), "echo", "again", "again"},
  };
  for (const auto& c : cases) {
    auto got = c.inst->call(c.func, c.input);
    if (c.want) {
      // On failure the error text takes the place of the answer, so a mismatch prints the cause.
      EXPECT_EQ(got.value_or("(failed: " + (got ? "" : got.error()) + ")"), *c.want) << c.func;
    } else {
      ASSERT_FALSE(got) << c.func;
      EXPECT_TRUE(got.error().ends_with(c.want.error())) << c.func << ": " << got.error();
    }
  }
}

// A failed runtime call ends the call before anything else reaches the host,
// even where wasm carries on to its next check.
TEST(WasmRuntime, NothingReachesTheHostAfterAFailedCall) {
  int logged = 0;
  auto c = config();
  c.host_functions = all_hosts({host("tovel_log", 1, 0, [&](BlockMemory&, std::span<const std::uint64_t>) {
    ++logged;
    return std::expected<std::uint64_t, std::string>(0);
  })});
  auto inst = build(std::move(c));
  ASSERT_TRUE(inst);
  auto got = inst->call("huge_then_log", "x");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("bytes is above the instance's memory limit"), std::string::npos) << got.error();
  EXPECT_EQ(logged, 0);
  // The counter above would also be zero if the function were wired up wrongly. This plain call
  // shows that it does reach the host.
  EXPECT_TRUE(inst->call("log", "x"));
  EXPECT_EQ(logged, 1);
}

TEST(WasmRuntime, TrapsAndStackOverflowFailTheCallAndTheInstanceRunsAgain) {
  auto inst = build(config());
  ASSERT_TRUE(inst);
  auto trap = inst->call("trap", "");
  ASSERT_FALSE(trap);
  EXPECT_NE(trap.error().find("unreachable"), std::string::npos) << trap.error();
  // Recursion without end has to surface as an error from V8's stack check and must not bring down
  // the process.
  auto deep = inst->call("recurse", "");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("call stack"), std::string::npos) << deep.error();
  EXPECT_EQ(inst->call("echo", "again").value_or(""), "again");
}

TEST(WasmRuntime, TimeOutStopsAnEndlessLoopAndTheIsolateRunsAgain) {
  auto c = config();
  c.timeout_ms = 100;
  auto inst = build(std::move(c));
  ASSERT_TRUE(inst);
  auto t0 = std::chrono::steady_clock::now();
  auto r = inst->call("spin", "");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "wasm call timed out after 100 ms");
  // Only the lower bound is checked. An upper one would depend on how busy the machine is.
  EXPECT_GE(ms, 100);
  // Stopping the loop ends execution in the isolate, and that state has to be cleared or this call
  // would fail too.
  EXPECT_EQ(inst->call("echo", "after").value_or(""), "after");
}

TEST(WasmRuntime, HostFailureIsATrapTheModuleCannotCatchAndKeepsItsText) {
  int calls = 0;
  auto c = config();
  c.host_functions = all_hosts({host("tovel_log", 1, 0, [&](BlockMemory& m, std::span<const std::uint64_t> a) {
    ++calls;
    // The argument is a handle and not an address, so the text is fetched through the block
    // memory, which can refuse it.
    auto text = m.read(a[0]);
    return std::expected<std::uint64_t, std::string>(std::unexpected("refused: " + std::string(text.value_or("?"))));
  })});
  auto inst = build(std::move(c));
  ASSERT_TRUE(inst);
  auto r = inst->call("log", "hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused: hi");
  // One call only: the module neither caught the failure nor tried again.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(inst->call("echo", "x").value_or(""), "x");
}

TEST(WasmRuntime, HostRepliesAreBlocksAndTheEmptyReplyIsHandleZero) {
  auto c = config();
  c.host_functions = all_hosts({host("tovel_kv_get", 1, 1, [](BlockMemory& m, std::span<const std::uint64_t> a) {
    auto key = m.read(a[0]);
    if (!key) return std::expected<std::uint64_t, std::string>(std::unexpected(key.error()));
    // Returns the handle of a new block, or 0 for the empty text, and the module's answer must be
    // empty in that case.
    return m.alloc_copy(*key == "empty" ? "" : "value of " + std::string(*key));
  })});
  auto inst = build(std::move(c));
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->call("kv_get", "k").value_or("?"), "value of k");
  EXPECT_EQ(inst->call("kv_get", "empty").value_or("?"), "");
  // Input handle 0 reads as the empty text.
  EXPECT_EQ(inst->call("kv_get", "").value_or("?"), "value of ");
}

TEST(WasmRuntime, MissingImportFailsToInstantiate) {
  auto c = config("badimport");
  c.host_functions = all_hosts({});
  // create_instance is called directly because build() counts a failure as an error of the test.
  // All 25 known functions are present, so only the unknown import can be at fault.
  auto r = create_instance(std::move(c));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("tovel_nope"), std::string::npos) << r.error();
}

TEST(WasmRuntime, MemoryMaxMbIsCountedInMebibytes) {
  // The proxy module starts with 2 pages (128 KiB); grow32 asks for 2 MiB more.
  struct Case {
    // The module needs 128 KiB plus 2 MiB after growing, which is 34 pages. A limit of 2 MiB
    // allows 32 and refuses, 3 MiB allows 48 and lets it grow. No limit set also lets it grow.
    std::optional<std::uint32_t> mib;
    const char* grow;
  } cases[] = {{std::nullopt, "ok"}, {1, "no"}, {2, "no"}, {3, "ok"}};
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.memory_max_mib = c.mib;
    auto inst = build(std::move(cfg));
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->call("grow32", "").value_or("?"), c.grow) << (c.mib ? *c.mib : 0);
  }
  // Blocks count against the same ceiling.
  auto cfg = config();
  cfg.memory_max_mib = 1;
  auto inst = build(std::move(cfg));
  // The input is copied into a block before the module runs, so 2 MiB cannot fit under a ceiling
  // of 1 MiB even though linear memory never grew.
  auto r = inst->call("echo", std::string(2 * 1024 * 1024, 'x'));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("memory limit"), std::string::npos) << r.error();
}

TEST(WasmRuntime, MemoryCeilingBelowTheModulesOwnSizeRefusesIt) {
  std::string wasm = read_file(chip_wasm("proxy"));
  // The limit is given in pages here and not in MiB. The module declares two, so one is too few
  // and exactly two is enough.
  auto r = limit_module_memory(wasm, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "module memory of 2 pages is above the limit of 1 pages");
  EXPECT_TRUE(limit_module_memory(wasm, 2).has_value());
  EXPECT_FALSE(limit_module_memory("not wasm", 2).has_value());
}

TEST(WasmRuntime, CompiledModulesAreSharedAndCachedOnDisk) {
  char tmpl[] = "/tmp/tovel-wasm-cache-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  set_code_cache_dir(dir);
  clear_module_memory_cache();
  // A module of its own, so no earlier test compiled it in this process.
  fs::path mod = dir / "unique.wasm";
  std::string bytes = read_file(chip_wasm("proxy"));
  // The length 11 has to be given because the first byte is zero; without it the literal would
  // count as empty, the bytes would stay those of the proxy module and an earlier compilation
  // could be found in the cache.
  bytes += std::string("\0\x09\x06unique\x01\x02", 11);  // a custom section changes the hash only
  write_file(mod, bytes);

  // The counters run for the whole process and other tests have moved them, so only differences
  // are compared.
  auto stats0 = runtime_stats();
  auto cfg = config();
  cfg.module_path = mod;
  auto a = build(cfg);
  ASSERT_TRUE(a);
  auto stats1 = runtime_stats();
  EXPECT_EQ(stats1.compiled, stats0.compiled + 1);
  EXPECT_EQ(stats1.disk_cache_writes, stats0.disk_cache_writes + 1);

  // The first instance is still alive here, and the second must take its compiled code from memory
  // without a new compilation.
  auto b = build(cfg);  // same process: shared compiled code
  ASSERT_TRUE(b);
  EXPECT_EQ(runtime_stats().memory_cache_hits, stats1.memory_cache_hits + 1);

  clear_module_memory_cache();  // as after a restart
  auto c = build(cfg);
  ASSERT_TRUE(c);
  auto stats2 = runtime_stats();
  // With the memory cache emptied, the code has to come from the file written by the first build.
  // The compile counter standing still proves that it was used.
  EXPECT_EQ(stats2.disk_cache_hits, stats1.disk_cache_hits + 1);
  EXPECT_EQ(stats2.compiled, stats1.compiled);
  EXPECT_EQ(c->call("echo", "cached").value_or(""), "cached");

  // The setting is shared by the process, so it is reset before the folder it points to is
  // deleted.
  set_code_cache_dir({});
  fs::remove_all(dir);
}

TEST(WasmRuntime, HttpFacilityOnlyWithAllowedHosts) {
  auto none = build(config());
  // The base configuration has no allowed hosts, so the call is refused before a request function
  // is looked for.
  auto r = none->call("http", R"({"url":"http://127.0.0.1/"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "http_request: no host is allowed for plugin 't'");

  auto cfg = config();
  cfg.allowed_hosts = std::vector<std::string>{"127.0.0.1"};
  std::vector<std::string> seen;
  // The runtime passes the request on unread: "q" is no JSON and still arrives. Checking the URL
  // against the host list is left to this function.
  cfg.http = [&](std::string_view req, const std::vector<std::string>& hosts, std::uint64_t) {
    seen = hosts;
    return std::expected<std::string, std::string>("reply to " + std::string(req));
  };
  auto inst = build(std::move(cfg));
  EXPECT_EQ(inst->call("http", "q").value_or(""), "reply to q");
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});
}

TEST(WasmRuntime, ThreadsWithASmallStackAreRefusedInsteadOfCrashing) {
  auto inst = build(config());
  ASSERT_TRUE(inst);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Too little for a plug-in call, so the runtime must look at the thread's stack size before it
  // enters V8, where running out would end the process.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  struct Arg {
    Instance* inst;
    std::expected<std::string, std::string> out;
  } arg{inst.get(), {}};
  pthread_t t;
  // The lambda captures nothing, because only then does it convert to the plain function pointer
  // pthread_create wants. Instance and result travel through the argument instead, and the result
  // is read only after the join.
  ASSERT_EQ(pthread_create(&t, &attr, [](void* p) -> void* {
              auto* a = static_cast<Arg*>(p);
              a->out = a->inst->call("recurse", "");
              return nullptr;
            }, &arg), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_FALSE(arg.out);
  EXPECT_EQ(arg.out.error(), "the calling thread has a 256 KiB stack; plug-in calls need at least 1024 KiB");
}

// Freed blocks lend their buffers to later ones: a reused buffer still reads
// as zeros when allocated, a handle of an earlier call stays invalid, and the
// bytes taken as an answer are the block's.
TEST(WasmRuntime, ReusedBlocksStartZeroedAndOldHandlesStayInvalid) {
  BlockMemory m("t", 1 << 20);
  auto a = m.alloc_copy(std::string(4096, 'x'));
  ASSERT_TRUE(a && *a != 0);
  m.clear();
  // The same size as the freed block, so its buffer, still full of "x", is a candidate for reuse.
  auto b = m.alloc(4096);
  ASSERT_TRUE(b);
  // Handles are not given out again even if the buffer is, or a stale handle would read a newer
  // block.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(m.read(*b).value(), std::string(4096, '\0'));
  EXPECT_EQ(m.read(*a).error(), "t invalid memory offset: " + std::to_string(*a));
  ASSERT_TRUE(m.free(*b));
  auto c = m.alloc_copy("answer");
  ASSERT_TRUE(c);
  EXPECT_EQ(m.take(*c).value(), "answer");
  // take() hands out the bytes and ends the block, so its handle is invalid afterwards and no live
  // bytes remain.
  EXPECT_FALSE(m.read(*c));
  EXPECT_EQ(m.live_bytes(), 0u);
  EXPECT_EQ(m.take(0).value(), "");
}

// Each call's V8 state is kept per thread between calls; calls from many
// threads in turn, with failures (which the runtime survives) and deep
// recursion in between, all answer.
TEST(WasmRuntime, CallsAlternatingAcrossThreadsKeepAnswering) {
  auto inst = build(config());
  ASSERT_TRUE(inst);
  std::mutex mu;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Held during the whole call, so the threads take turns on the one instance and never
        // enter it together. What is tested is moving between threads, not overlap.
        std::lock_guard lock(mu);
        std::string in = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (i % 25 == 7) {
          EXPECT_FALSE(inst->call("trap", ""));
        } else if (i % 25 == 13) {
          EXPECT_FALSE(inst->call("recurse", ""));
        } else if (inst->call("echo", in).value_or("") == in) {
          ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // In 100 rounds, i % 25 is 7 four times (7, 32, 57, 82) and 13 four times, so 8 rounds fail on
  // purpose and 92 echo in each of the four threads.
  EXPECT_EQ(good.load(), 4 * 92);
}
