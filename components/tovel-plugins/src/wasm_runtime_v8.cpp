// The plug-in runtime on V8 (Debian's libnode). One isolate per instance, so
// that a time-out stops exactly one plug-in and different plug-ins run in
// parallel; compiled modules are shared between isolates and kept on disk.
#include <algorithm>
#include <libplatform/libplatform.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <v8.h>
#include <v8-fast-api-calls.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <new>
#include <mutex>
#include <sstream>
#include <thread>

#include "tovel/core/temp_file.h"
#include "tovel/plugins/digest.h"
#include "tovel/plugins/wasm_runtime.h"

namespace tovel::wasm {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Dynamic tiering would keep long calls in the baseline tier and leave the
// code cache empty; exception handling would let a module catch the
// termination that carries a host-function failure.
// Modules compile straight to optimised code: a baseline tier would leave the
// code cache empty until background tier-up finished.
// Memory protection keys stay off: V8 gives a thread read rights on wasm code
// only while that thread writes code, so a chip instantiated on one blocking
// worker faults (SEGV_PKUERR) when a later call runs on another worker. What
// is given up is V8's write protection of its wasm code pages.
// Fast API calls let wasm call the runtime's plain C functions directly.
constexpr const char* kV8Flags =
    "--no-liftoff --no-wasm-dynamic-tiering --no-experimental-wasm-eh --no-wasm-memory-protection-keys "
    "--turbo-fast-api-calls";
constexpr std::uint64_t kPage = 64 * 1024;
constexpr std::uint64_t kMaxPages32 = 65536;

struct Global {
  std::unique_ptr<v8::Platform> platform;
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<v8::CompiledWasmModule>> modules;
  fs::path cache_dir;
  RuntimeStats stats;
};

Global& global() {
  static Global* g = new Global;  // lives as long as the process; V8 is never torn down
  return *g;
}

std::once_flag g_init;

// ---- the watchdog: one thread for every time-out of the process ----

// One per instance, registered with the watchdog while the instance lives.
// A call arms it with its deadline and disarms it when it returns: a store
// and a compare-and-swap, no lock, since an instance is called far more often
// than it is built.
struct TimeoutSlot {
  static constexpr std::int64_t kIdle = 0;
  static constexpr std::int64_t kFiring = -1;
  // The armed deadline in steady-clock nanoseconds, kIdle, or kFiring while
  // the watchdog terminates the call.
  std::atomic<std::int64_t> armed{kIdle};
  std::atomic<bool> fired{false};
  v8::Isolate* isolate = nullptr;
};

std::int64_t clock_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

class Watchdog {
 public:
  static Watchdog& get() {
    static Watchdog* w = new Watchdog;
    return *w;
  }

  void add(TimeoutSlot* slot) {
    std::lock_guard lock(mu_);
    slots_.push_back(slot);
  }

  // Once this returns the watchdog no longer looks at the slot.
  void remove(TimeoutSlot* slot) {
    std::lock_guard lock(mu_);
    std::erase(slots_, slot);
  }

  void arm(TimeoutSlot& slot, Clock::time_point deadline) {
    slot.fired.store(false, std::memory_order_relaxed);
    const std::int64_t d = std::max<std::int64_t>(clock_ns(deadline), 1);
    slot.armed.store(d);
    // The thread only needs waking when it would sleep past this deadline.
    // Disarmed slots leave it waiting for an old deadline; that wake-up costs
    // one pass, while waking on every call costs a thread switch per call.
    // The watchdog publishes what it sleeps until before it looks at the
    // slots, so either it sees this deadline or this call sees that it must
    // wake it.
    if (d < waiting_until_.load()) {
      std::lock_guard lock(mu_);
      cv_.notify_one();
    }
  }

  // Once this returns, the watchdog no longer touches the isolate for this
  // call; a termination it already requested stays visible in `fired`.
  void disarm(TimeoutSlot& slot) {
    std::int64_t v = slot.armed.load();
    for (;;) {
      if (v == TimeoutSlot::kFiring) {
        std::this_thread::yield();
        v = slot.armed.load();
        continue;
      }
      if (slot.armed.compare_exchange_weak(v, TimeoutSlot::kIdle)) return;
    }
  }

 private:
  Watchdog() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      waiting_until_.store(std::numeric_limits<std::int64_t>::max());
      const std::int64_t now = clock_ns(Clock::now());
      std::int64_t next = std::numeric_limits<std::int64_t>::max();
      for (TimeoutSlot* slot : slots_) {
        std::int64_t d = slot->armed.load();
        if (d <= TimeoutSlot::kIdle) continue;
        if (d > now) {
          next = std::min(next, d);
          continue;
        }
        if (!slot->armed.compare_exchange_strong(d, TimeoutSlot::kFiring)) continue;  // just disarmed
        slot->fired.store(true);
        slot->isolate->TerminateExecution();
        slot->armed.store(TimeoutSlot::kIdle);
      }
      if (next == std::numeric_limits<std::int64_t>::max()) {
        cv_.wait(lock);
      } else {
        waiting_until_.store(next);
        const auto until = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(next)));
        cv_.wait_until(lock, until);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // The deadline the thread sleeps until (max while it waits for work).
  std::atomic<std::int64_t> waiting_until_{std::numeric_limits<std::int64_t>::max()};
  std::vector<TimeoutSlot*> slots_;
};

// ---- helpers ----

std::string to_text(v8::Isolate* isolate, v8::Local<v8::Value> v) {
  if (v.IsEmpty()) return {};
  v8::String::Utf8Value s(isolate, v);
  return *s ? std::string(*s, s.length()) : std::string("(unprintable)");
}

std::string exception_text(v8::Isolate* isolate, v8::TryCatch& tc) {
  if (tc.HasTerminated()) return "execution terminated";
  if (!tc.HasCaught()) return "unknown failure";
  return to_text(isolate, tc.Exception());
}

v8::Local<v8::String> str(v8::Isolate* isolate, std::string_view s) {
  return v8::String::NewFromUtf8(isolate, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
      .ToLocalChecked();
}

std::expected<std::string, std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + p.string() + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + p.string() + ": read error");
  return ss.str();
}

fs::path cache_file(const fs::path& dir, const std::string& module_sha) {
  std::string key = sha256_hex(std::string(v8::V8::GetVersion()) + "\n" + kV8Flags + "\n" + module_sha);
  return dir / (key + ".v8wasm.zst");
}

std::optional<std::string> read_cached(const fs::path& file) {
  auto packed = read_file(file);
  if (!packed) return std::nullopt;
  unsigned long long size = ZSTD_getFrameContentSize(packed->data(), packed->size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (1ull << 31)) return std::nullopt;
  std::string out(size, '\0');
  std::size_t n = ZSTD_decompress(out.data(), out.size(), packed->data(), packed->size());
  if (ZSTD_isError(n) || n != size) return std::nullopt;
  return out;
}

// Written through a sibling and a rename so that a reader never sees half a
// file; a failure only costs a compile next time.
bool write_cached(const fs::path& file, const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::string packed(ZSTD_compressBound(size), '\0');
  std::size_t n = ZSTD_compress(packed.data(), packed.size(), data, size, 3);
  if (ZSTD_isError(n)) return false;
  auto made = create_temp_file(file.parent_path(), file.filename().string());
  if (!made) return false;
  const fs::path tmp = made->path;
  const char* p = packed.data();
  std::size_t left = n;
  bool ok = ::fchmod(made->fd.get(), shared_file_mode(0666)) == 0;
  while (ok && left > 0) {
    ssize_t w = ::write(made->fd.get(), p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (made->fd.close_checked() != 0) ok = false;
  if (!ok) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::rename(tmp, file, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

// What the streaming callback feeds V8 when a module comes from the disk cache.
struct StreamSource {
  std::string_view wire;
  std::string_view compiled;
  bool accepted = false;
};
thread_local StreamSource* t_stream = nullptr;

void streaming_callback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto streaming = v8::WasmStreaming::Unpack(info.GetIsolate(), info.Data());
  StreamSource* src = t_stream;
  if (src == nullptr) {
    streaming->Abort(v8::Exception::Error(str(info.GetIsolate(), "no module bytes")));
    return;
  }
  src->accepted = streaming->SetCompiledModuleBytes(reinterpret_cast<const std::uint8_t*>(src->compiled.data()),
                                                    src->compiled.size());
  streaming->OnBytesReceived(reinterpret_cast<const std::uint8_t*>(src->wire.data()), src->wire.size());
  streaming->Finish();
}

// V8 assumes close to 1 MiB of stack below the point where it is entered; on
// a smaller stack deep recursion would crash the process instead of failing
// the call. 0 means the size could not be read.
std::size_t thread_stack_size() {
  thread_local std::size_t size = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::size_t{0};
    std::size_t s = 0;
    pthread_attr_getstacksize(&attr, &s);
    pthread_attr_destroy(&attr);
    return s;
  }();
  return size;
}
constexpr std::size_t kMinStack = 1024 * 1024;

std::optional<std::string> stack_too_small() {
  std::size_t s = thread_stack_size();
  if (s == 0 || s >= kMinStack) return std::nullopt;
  return "the calling thread has a " + std::to_string(s / 1024) + " KiB stack; plug-in calls need at least 1024 KiB";
}

// Serial numbers of threads, never reused (pthread ids are).
std::uint64_t thread_serial() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t serial = next.fetch_add(1);
  return serial;
}

// ---- the instance ----

class V8Instance;

struct Binding {
  V8Instance* self;
  std::size_t index;
};

class V8Instance final : public Instance {
 public:
  explicit V8Instance(InstanceConfig cfg)
      : cfg_(std::move(cfg)),
        blocks_(cfg_.label, cfg_.memory_max_mib ? std::uint64_t(*cfg_.memory_max_mib) * 1024 * 1024
                                                 : kMaxPages32 * kPage) {}

  ~V8Instance() override {
    if (isolate_ == nullptr) return;
    Watchdog::get().remove(&timeout_);
    {
      v8::Locker locker(isolate_);
      v8::Isolate::Scope scope(isolate_);
      memory_.Reset();
      for (auto& [_, f] : functions_) f.Reset();
      exports_.Reset();
      context_.Reset();
    }
    isolate_->Dispose();
  }

  std::expected<void, std::string> build();
  std::expected<std::string, std::string> call(std::string_view export_name, std::string_view input) override;

 private:
  class CallLock;
  std::expected<void, std::string> build_locked();
  std::expected<std::string, std::string> call_locked(std::string_view export_name, std::string_view input);

  friend void host_callback(const v8::FunctionCallbackInfo<v8::Value>&);
  template <int Op>
  friend std::optional<std::uint64_t> block_op(V8Instance*, const std::uint64_t*);
  template <int Op>
  friend void block_callback(const v8::FunctionCallbackInfo<v8::Value>&);

  // A host-side failure: ends the module's call in a way wasm cannot catch.
  void trap(std::string text) {
    if (!host_error_) host_error_ = std::move(text);
    isolate_->TerminateExecution();
  }
  std::optional<std::span<std::uint8_t>> linear(std::uint64_t ptr, std::uint64_t len);
  std::expected<v8::Local<v8::WasmModuleObject>, std::string> module(v8::Local<v8::Context> ctx,
                                                                     const std::string& wire);
  std::uint64_t time_left_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return left > 0 ? static_cast<std::uint64_t>(left) : 0;
  }

  InstanceConfig cfg_;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator_;
  v8::Isolate* isolate_ = nullptr;
  v8::Global<v8::Context> context_;
  v8::Global<v8::Object> exports_;
  v8::Global<v8::WasmMemoryObject> memory_;
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view n) const { return std::hash<std::string_view>{}(n); }
  };
  // Exports looked up so far.
  std::unordered_map<std::string, v8::Global<v8::Function>, NameHash, std::equal_to<>> functions_;
  std::vector<std::unique_ptr<Binding>> bindings_;
  BlockMemory blocks_;
  std::uint64_t input_ = 0;
  std::uint64_t output_ = 0;
  std::optional<std::string> host_error_;
  TimeoutSlot timeout_;
  Clock::time_point deadline_{};
  bool in_call_ = false;
  // Threads whose V8 state stays archived in the isolate between calls (see
  // CallLock); read and changed only under the isolate's lock.
  std::vector<std::uint64_t> parked_;
  std::string wire_;  // the module's bytes, while the instance is being built
};

// Holds the isolate for one call. V8 gives a thread its own state in an
// isolate (handle blocks, stack limits, the thread's top frame records): a
// plain Locker builds it on entry and frees it on exit, which costs more
// than a short call itself. Instead, a thread's first call ends the way an
// Unlocker begins: the state is archived in the isolate and the lock let go.
// Its later calls take the lock with the state still archived, so V8 restores
// it (and archives it again on exit) instead of building it afresh. Calls of
// an instance may come from any thread, one at a time; the archive is V8's
// own, meant for a thread that lets another run in between.
//
// Neither the first Locker nor that Unlocker is ever destroyed: destroying
// them would free the state or take the lock back. A parked state (a handle
// block and a few records, some 10 KiB) lives as long as the isolate, so only
// the first threads to call an instance park theirs (enough for a blocking
// pool on most machines); a thread past that pays the plain Locker's price.
class V8Instance::CallLock {
 public:
  explicit CallLock(V8Instance& inst) : inst_(inst) {
    // Already held by this thread (a call running higher up): V8's Locker
    // nests, and this one must leave everything as it found it.
    nested_ = v8::Locker::IsLocked(inst.isolate_);
    locker_ = new (&locker_space_) v8::Locker(inst.isolate_);
    if (nested_) return;
    serial_ = thread_serial();
    parked_ = std::find(inst.parked_.begin(), inst.parked_.end(), serial_) != inst.parked_.end();
    // A restored state keeps the stack limit of the thread's first call,
    // made at another depth; the limit follows this call's own position.
    std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    inst.isolate_->SetStackLimit(here - kV8StackBytes);
  }
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;
  ~CallLock() {
    if (nested_ || parked_ || inst_.parked_.size() >= kMaxParked) {
      locker_->~Locker();  // archives a restored state and unlocks (nested: nothing)
      return;
    }
    inst_.parked_.push_back(serial_);
    new (&unlocker_space_) v8::Unlocker(inst_.isolate_);  // archives and unlocks
  }

 private:
  // What V8 assumes it may use below the point where it is entered (its own
  // default).
  static constexpr std::uintptr_t kV8StackBytes = 984 * 1024;
  static constexpr std::size_t kMaxParked = 32;

  V8Instance& inst_;
  bool nested_ = false;
  bool parked_ = false;
  std::uint64_t serial_ = 0;
  v8::Locker* locker_ = nullptr;
  alignas(v8::Locker) unsigned char locker_space_[sizeof(v8::Locker)];
  alignas(v8::Unlocker) unsigned char unlocker_space_[sizeof(v8::Unlocker)];
};

std::optional<std::span<std::uint8_t>> V8Instance::linear(std::uint64_t ptr, std::uint64_t len) {
  if (memory_.IsEmpty()) return std::nullopt;
  // Its own scope: a fast call from wasm has none of its own.
  v8::HandleScope scope(isolate_);
  auto buf = memory_.Get(isolate_)->Buffer();
  std::uint64_t size = buf->ByteLength();
  if (ptr > size || len > size - ptr) return std::nullopt;
  return std::span<std::uint8_t>(static_cast<std::uint8_t*>(buf->Data()) + ptr, static_cast<std::size_t>(len));
}

bool read_u64_args(const v8::FunctionCallbackInfo<v8::Value>& info, unsigned n, std::uint64_t* out) {
  for (unsigned i = 0; i < n; ++i) {
    v8::Local<v8::Value> v = info[static_cast<int>(i)];
    if (v->IsBigInt()) {
      out[i] = v.As<v8::BigInt>()->Uint64Value();
    } else if (v->IsInt32()) {
      // i32 parameters (pointers and lengths) arrive as numbers.
      out[i] = static_cast<std::uint32_t>(v.As<v8::Int32>()->Value());
    } else if (v->IsUint32()) {
      out[i] = v.As<v8::Uint32>()->Value();
    } else {
      return false;
    }
  }
  return true;
}

void host_callback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* b = static_cast<Binding*>(info.Data().As<v8::External>()->Value());
  V8Instance* self = b->self;
  const HostFunction& hf = self->cfg_.host_functions[b->index];
  std::uint64_t args[4] = {0, 0, 0, 0};
  if (hf.params > 4 || !read_u64_args(info, hf.params, args)) {
    self->trap(hf.name + ": imported with the wrong signature (every parameter is i64)");
    return;
  }
  // A failure earlier in this call ends it at wasm's next check; until then
  // nothing more reaches the host.
  if (self->host_error_) return;
  auto r = hf.fn(self->blocks_, std::span<const std::uint64_t>(args, hf.params));
  if (!r) {
    self->trap(std::move(r.error()));
    return;
  }
  if (hf.results == 1) info.GetReturnValue().Set(v8::BigInt::NewFromUnsigned(info.GetIsolate(), *r));
}

enum BlockOp { kInput, kOutput, kAlloc, kFree, kLength, kRead, kWrite, kHttp };

// One runtime call with its arguments read: the result of those that have
// one, nothing for the others and after a trap.
template <int Op>
std::optional<std::uint64_t> block_op(V8Instance* self, const std::uint64_t* a) {
  // After a failure the call only runs on to wasm's next check (see
  // host_callback): nothing more happens, and the values it sees are 0.
  if (self->host_error_) return std::nullopt;
  if constexpr (Op == kInput) {
    return self->input_;
  } else if constexpr (Op == kOutput) {
    if (auto r = self->blocks_.read(a[0]); !r) {
      self->trap(r.error());
    } else {
      self->output_ = a[0];
    }
  } else if constexpr (Op == kAlloc) {
    auto h = self->blocks_.alloc(a[0]);
    if (h) return *h;
    self->trap(h.error());
  } else if constexpr (Op == kFree) {
    if (auto r = self->blocks_.free(a[0]); !r) {
      self->trap(r.error());
      return std::nullopt;
    }
    if (self->output_ == a[0]) self->output_ = 0;
    if (self->input_ == a[0]) self->input_ = 0;
  } else if constexpr (Op == kLength) {
    auto r = self->blocks_.read(a[0]);
    if (r) return r->size();
    self->trap(r.error());
  } else if constexpr (Op == kRead || Op == kWrite) {
    // (block, offset, linear pointer, length)
    std::uint64_t h = a[0], off = a[1], ptr = a[2], len = a[3];
    if (len == 0) return std::nullopt;
    auto blk = self->blocks_.find_mut(h);
    if (h == 0 || !blk) {
      self->trap(self->blocks_.invalid_handle(h));
      return std::nullopt;
    }
    std::string& b = **blk;
    if (off > b.size() || len > b.size() - off) {
      self->trap("block " + std::to_string(h) + ": range " + std::to_string(off) + "+" + std::to_string(len) +
                 " is outside its " + std::to_string(b.size()) + " bytes");
      return std::nullopt;
    }
    auto mem = self->linear(ptr, len);
    if (!mem) {
      self->trap("linear memory range " + std::to_string(ptr) + "+" + std::to_string(len) + " is out of bounds");
      return std::nullopt;
    }
    if constexpr (Op == kRead) {
      std::memcpy(mem->data(), b.data() + off, len);
    } else {
      std::memcpy(b.data() + off, mem->data(), len);
    }
  } else if constexpr (Op == kHttp) {
    if (!self->cfg_.allowed_hosts || !self->cfg_.http) {
      self->trap("http_request: no host is allowed for plugin '" + self->cfg_.label + "'");
      return std::nullopt;
    }
    auto req = self->blocks_.read(a[0]);
    if (!req) {
      self->trap(req.error());
      return std::nullopt;
    }
    auto reply = self->cfg_.http(*req, *self->cfg_.allowed_hosts, self->time_left_ms());
    if (!reply) {
      self->trap("http_request: " + reply.error());
      return std::nullopt;
    }
    auto h = self->blocks_.alloc_copy(*reply);
    if (h) return *h;
    self->trap(h.error());
  }
  return std::nullopt;
}

template <int Op>
void block_callback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* self = static_cast<V8Instance*>(info.Data().As<v8::External>()->Value());
  constexpr unsigned nargs = Op == kInput ? 0 : (Op == kRead || Op == kWrite) ? 4 : 1;
  std::uint64_t a[4] = {0, 0, 0, 0};
  if (!read_u64_args(info, nargs, a)) {
    self->trap("tovel runtime call imported with the wrong signature");
    return;
  }
  // After a trap no value is set, so a call with a result fails at once.
  if (auto r = block_op<Op>(self, a)) info.GetReturnValue().Set(v8::BigInt::NewFromUnsigned(info.GetIsolate(), *r));
}

// The instance whose module runs on this thread (calls into another chip's
// instance nest, each restoring the one before).
thread_local V8Instance* t_running = nullptr;

class Running {
 public:
  explicit Running(V8Instance* self) : saved_(t_running) { t_running = self; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { t_running = saved_; }

 private:
  V8Instance* saved_;
};

// The block calls, called from wasm straight as C functions when the module
// imports them with their declared types, without V8's generic way into a
// C++ callback (which costs more than the copy a call makes). They allocate
// nothing on V8's heap and run no script, which such calls must not; a
// module importing them with other types reaches the callbacks above
// instead. A failure gives 0 and ends the call as a callback's does.
std::uint64_t fast_input(v8::Local<v8::Object>) {
  V8Instance* self = t_running;
  return self ? block_op<kInput>(self, nullptr).value_or(0) : 0;
}

template <int Op>
std::uint64_t fast_block_op(v8::Local<v8::Object>, std::uint64_t arg) {
  V8Instance* self = t_running;
  if (self == nullptr) return 0;
  const std::uint64_t a[4] = {arg, 0, 0, 0};
  return block_op<Op>(self, a).value_or(0);
}

template <int Op>
void fast_block_op_void(v8::Local<v8::Object> recv, std::uint64_t arg) {
  (void)fast_block_op<Op>(recv, arg);
}

template <int Op>
void fast_copy_op(v8::Local<v8::Object>, std::uint64_t handle, std::uint64_t offset, std::uint32_t ptr,
                  std::uint32_t len) {
  if (V8Instance* self = t_running) {
    const std::uint64_t a[4] = {handle, offset, ptr, len};
    block_op<Op>(self, a);
  }
}

// CFunction::Make refuses 64-bit results, which script callers could not take
// without a BigInt; wasm takes them as they are, so those signatures are
// spelled out.
const v8::CTypeInfo kU64Args[] = {v8::CTypeInfo(v8::CTypeInfo::Type::kV8Value),
                                  v8::CTypeInfo(v8::CTypeInfo::Type::kUint64)};
const v8::CFunctionInfo kU64OfNothing(v8::CTypeInfo(v8::CTypeInfo::Type::kUint64), 1, kU64Args);
const v8::CFunctionInfo kU64OfU64(v8::CTypeInfo(v8::CTypeInfo::Type::kUint64), 2, kU64Args);

const v8::CFunction kFastInput(reinterpret_cast<const void*>(&fast_input), &kU64OfNothing);
const v8::CFunction kFastAlloc(reinterpret_cast<const void*>(&fast_block_op<kAlloc>), &kU64OfU64);
const v8::CFunction kFastLength(reinterpret_cast<const void*>(&fast_block_op<kLength>), &kU64OfU64);
const v8::CFunction kFastOutput = v8::CFunction::Make(&fast_block_op_void<kOutput>);
const v8::CFunction kFastFree = v8::CFunction::Make(&fast_block_op_void<kFree>);
const v8::CFunction kFastRead = v8::CFunction::Make(&fast_copy_op<kRead>);
const v8::CFunction kFastWrite = v8::CFunction::Make(&fast_copy_op<kWrite>);

std::expected<v8::Local<v8::WasmModuleObject>, std::string> V8Instance::module(v8::Local<v8::Context> ctx,
                                                                               const std::string& wire) {
  Global& g = global();
  std::string sha = sha256_hex(wire);
  std::shared_ptr<v8::CompiledWasmModule> shared;
  fs::path dir;
  {
    std::lock_guard lock(g.mu);
    if (auto it = g.modules.find(sha); it != g.modules.end()) shared = it->second;
    dir = g.cache_dir;
  }
  if (shared) {
    auto m = v8::WasmModuleObject::FromCompiledModule(isolate_, *shared);
    if (!m.IsEmpty()) {
      std::lock_guard lock(g.mu);
      ++g.stats.memory_cache_hits;
      return m.ToLocalChecked();
    }
  }

  v8::TryCatch tc(isolate_);
  v8::Local<v8::WasmModuleObject> obj;
  bool from_disk = false;
  fs::path file = dir.empty() ? fs::path() : cache_file(dir, sha);
  if (!dir.empty()) {
    if (auto compiled = read_cached(file)) {
      StreamSource src{wire, *compiled};
      t_stream = &src;
      auto wasm = ctx->Global()->Get(ctx, str(isolate_, "WebAssembly")).ToLocalChecked().As<v8::Object>();
      auto cs = wasm->Get(ctx, str(isolate_, "compileStreaming")).ToLocalChecked();
      v8::Local<v8::Value> promise_v;
      if (cs->IsFunction() &&
          cs.As<v8::Function>()->Call(ctx, wasm, 1, std::array<v8::Local<v8::Value>, 1>{v8::Undefined(isolate_)}.data())
              .ToLocal(&promise_v) &&
          promise_v->IsPromise()) {
        auto promise = promise_v.As<v8::Promise>();
        auto until = Clock::now() + std::chrono::seconds(30);
        while (promise->State() == v8::Promise::kPending && Clock::now() < until) {
          isolate_->PerformMicrotaskCheckpoint();
          if (!v8::platform::PumpMessageLoop(g.platform.get(), isolate_)) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        if (promise->State() == v8::Promise::kFulfilled && promise->Result()->IsWasmModuleObject()) {
          obj = promise->Result().As<v8::WasmModuleObject>();
          from_disk = src.accepted;
        }
      }
      t_stream = nullptr;
      tc.Reset();
    }
  }
  if (obj.IsEmpty()) {
    auto m = v8::WasmModuleObject::Compile(
        isolate_, v8::MemorySpan<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
    if (m.IsEmpty()) return std::unexpected(exception_text(isolate_, tc));
    obj = m.ToLocalChecked();
  }
  auto compiled = std::make_shared<v8::CompiledWasmModule>(obj->GetCompiledModule());
  bool wrote = false;
  if (!dir.empty() && !from_disk) {
    v8::OwnedBuffer buf = compiled->Serialize();
    if (buf.size > 0) wrote = write_cached(file, buf.buffer.get(), buf.size);
  }
  std::lock_guard lock(g.mu);
  g.modules.emplace(sha, compiled);
  if (from_disk) {
    ++g.stats.disk_cache_hits;
  } else {
    ++g.stats.compiled;
  }
  if (wrote) ++g.stats.disk_cache_writes;
  return obj;
}

std::expected<void, std::string> V8Instance::build() {
  if (auto small = stack_too_small()) return std::unexpected(*small);
  auto read = read_file(cfg_.module_path);
  if (!read) return std::unexpected(read.error());
  wire_ = std::move(*read);
  auto* wire = &wire_;
  if (cfg_.memory_max_mib) {
    auto limited = limit_module_memory(*wire, std::min<std::uint64_t>(std::uint64_t(*cfg_.memory_max_mib) * 16, kMaxPages32));
    if (!limited) return std::unexpected(limited.error());
    *wire = std::move(*limited);
  }

  allocator_.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = allocator_.get();
  isolate_ = v8::Isolate::New(params);
  // Nothing here queues microtasks outside the module cache's own loop, which
  // runs them itself; V8 need not look for them after every call.
  isolate_->SetMicrotasksPolicy(v8::MicrotasksPolicy::kExplicit);
  timeout_.isolate = isolate_;
  Watchdog::get().add(&timeout_);
  // compileStreaming exists only in contexts made after the callback is set.
  isolate_->SetWasmStreamingCallback(&streaming_callback);
  CallLock lock(*this);
  return build_locked();
}

std::expected<void, std::string> V8Instance::build_locked() {
  v8::Isolate::Scope iscope(isolate_);
  v8::HandleScope hscope(isolate_);
  v8::Local<v8::Context> ctx = v8::Context::New(isolate_);
  context_.Reset(isolate_, ctx);
  v8::Context::Scope cscope(ctx);

  auto mod = module(ctx, wire_);
  wire_.clear();
  wire_.shrink_to_fit();
  if (!mod) return std::unexpected(mod.error());

  v8::Local<v8::Object> ns = v8::Object::New(isolate_);
  auto self_ext = v8::External::New(isolate_, this);
  auto add = [&](std::string_view name, v8::FunctionCallback cb, v8::Local<v8::Value> data,
                 const v8::CFunction* fast = nullptr) {
    v8::Local<v8::Function> fn;
    if (fast == nullptr) {
      fn = v8::Function::New(ctx, cb, data).ToLocalChecked();
    } else {
      fn = v8::FunctionTemplate::New(isolate_, cb, data, {}, 0, v8::ConstructorBehavior::kThrow,
                                     v8::SideEffectType::kHasSideEffect, fast)
               ->GetFunction(ctx)
               .ToLocalChecked();
    }
    ns->Set(ctx, str(isolate_, name), fn).Check();
  };
  add("input", &block_callback<kInput>, self_ext, &kFastInput);
  add("output", &block_callback<kOutput>, self_ext, &kFastOutput);
  add("alloc", &block_callback<kAlloc>, self_ext, &kFastAlloc);
  add("free", &block_callback<kFree>, self_ext, &kFastFree);
  add("length", &block_callback<kLength>, self_ext, &kFastLength);
  add("read", &block_callback<kRead>, self_ext, &kFastRead);
  add("write", &block_callback<kWrite>, self_ext, &kFastWrite);
  add("http_request", &block_callback<kHttp>, self_ext);
  for (std::size_t i = 0; i < cfg_.host_functions.size(); ++i) {
    bindings_.push_back(std::make_unique<Binding>(Binding{this, i}));
    add(cfg_.host_functions[i].name, &host_callback, v8::External::New(isolate_, bindings_.back().get()));
  }
  v8::Local<v8::Object> imports = v8::Object::New(isolate_);
  imports->Set(ctx, str(isolate_, kImportModule), ns).Check();

  v8::TryCatch tc(isolate_);
  auto wasm = ctx->Global()->Get(ctx, str(isolate_, "WebAssembly")).ToLocalChecked().As<v8::Object>();
  auto ctor = wasm->Get(ctx, str(isolate_, "Instance")).ToLocalChecked().As<v8::Function>();
  std::array<v8::Local<v8::Value>, 2> args{mod->As<v8::Value>(), imports};

  // A start function runs here, under the same time-out as a call.
  deadline_ = Clock::now() + std::chrono::milliseconds(cfg_.timeout_ms);
  Watchdog::get().arm(timeout_, deadline_);
  in_call_ = true;
  v8::MaybeLocal<v8::Object> inst;
  {
    Running running(this);
    inst = ctor->NewInstance(ctx, 2, args.data());
  }
  in_call_ = false;
  Watchdog::get().disarm(timeout_);
  const bool timed_out = timeout_.fired.load();
  // A host failure asks for termination; when the module returned before
  // V8 acted on it, the request is still pending and would end the next
  // call, whose thread state is restored as it was left.
  if (isolate_->IsExecutionTerminating() || timed_out || host_error_) isolate_->CancelTerminateExecution();
  if (inst.IsEmpty()) {
    if (host_error_) return std::unexpected(*host_error_);
    if (timed_out) return std::unexpected("start function timed out after " + std::to_string(cfg_.timeout_ms) + " ms");
    return std::unexpected(exception_text(isolate_, tc));
  }
  blocks_.clear();
  auto exports = inst.ToLocalChecked()->Get(ctx, str(isolate_, "exports")).ToLocalChecked().As<v8::Object>();
  exports_.Reset(isolate_, exports);
  auto memory = exports->Get(ctx, str(isolate_, "memory")).ToLocalChecked();
  if (memory->IsWasmMemoryObject()) memory_.Reset(isolate_, memory.As<v8::WasmMemoryObject>());
  return {};
}

std::expected<std::string, std::string> V8Instance::call(std::string_view export_name, std::string_view input) {
  if (auto small = stack_too_small()) return std::unexpected(*small);
  CallLock lock(*this);
  return call_locked(export_name, input);
}

std::expected<std::string, std::string> V8Instance::call_locked(std::string_view export_name,
                                                                std::string_view input) {
  v8::Isolate::Scope iscope(isolate_);
  v8::HandleScope hscope(isolate_);
  v8::Local<v8::Context> ctx = context_.Get(isolate_);
  v8::Context::Scope cscope(ctx);
  if (in_call_) return std::unexpected("cannot make reentrant calls into plugin");

  blocks_.clear();
  host_error_.reset();
  output_ = 0;
  auto in = blocks_.alloc_copy(input);
  if (!in) return std::unexpected(in.error());
  input_ = *in;

  v8::Local<v8::Function> fn;
  if (auto it = functions_.find(export_name); it != functions_.end()) {
    fn = it->second.Get(isolate_);
  } else {
    v8::Local<v8::Value> fn_v;
    if (!exports_.Get(isolate_)->Get(ctx, str(isolate_, export_name)).ToLocal(&fn_v) || !fn_v->IsFunction()) {
      blocks_.clear();
      return std::unexpected("export '" + std::string(export_name) + "' not found in module");
    }
    fn = fn_v.As<v8::Function>();
    functions_.emplace(std::string(export_name), v8::Global<v8::Function>(isolate_, fn));
  }

  v8::TryCatch tc(isolate_);
  deadline_ = Clock::now() + std::chrono::milliseconds(cfg_.timeout_ms);
  Watchdog::get().arm(timeout_, deadline_);
  in_call_ = true;
  v8::MaybeLocal<v8::Value> result;
  {
    Running running(this);
    result = fn->Call(ctx, v8::Undefined(isolate_), 0, nullptr);
  }
  in_call_ = false;
  Watchdog::get().disarm(timeout_);
  const bool timed_out = timeout_.fired.load();
  // A termination requested just as the call returned, or by a host failure
  // the module returned from, is dropped with the rest.
  if (isolate_->IsExecutionTerminating() || timed_out || host_error_) isolate_->CancelTerminateExecution();

  std::expected<std::string, std::string> out;
  if (host_error_) {
    out = std::unexpected(*host_error_);
  } else if (result.IsEmpty()) {
    out = std::unexpected(timed_out ? "wasm call timed out after " + std::to_string(cfg_.timeout_ms) + " ms"
                                     : exception_text(isolate_, tc));
  } else {
    v8::Local<v8::Value> rv = result.ToLocalChecked();
    std::int32_t code = rv->IsInt32() ? rv.As<v8::Int32>()->Value() : 0;
    if (code != 0) {
      out = std::unexpected("Returned non-zero exit code: " + std::to_string(code));
    } else {
      // The output block's bytes become the answer as they are.
      out = blocks_.take(output_);
    }
  }
  blocks_.clear();
  input_ = output_ = 0;
  return out;
}

}  // namespace

void initialize() {
  std::call_once(g_init, [] {
    v8::V8::SetFlagsFromString(kV8Flags);
    Global& g = global();
    g.platform = v8::platform::NewDefaultPlatform();
    v8::V8::InitializePlatform(g.platform.get());
    v8::V8::Initialize();
  });
}

std::string v8_version() { return v8::V8::GetVersion(); }

void set_code_cache_dir(fs::path dir) {
  std::lock_guard lock(global().mu);
  global().cache_dir = std::move(dir);
}

RuntimeStats runtime_stats() {
  std::lock_guard lock(global().mu);
  return global().stats;
}

void clear_module_memory_cache() {
  std::lock_guard lock(global().mu);
  global().modules.clear();
}

std::expected<std::unique_ptr<Instance>, std::string> create_instance(InstanceConfig config) {
  initialize();
  auto inst = std::make_unique<V8Instance>(std::move(config));
  auto r = inst->build();
  if (!r) return std::unexpected(r.error());
  return std::unique_ptr<Instance>(std::move(inst));
}

}  // namespace tovel::wasm
