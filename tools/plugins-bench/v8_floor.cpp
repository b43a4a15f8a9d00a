// Built without RTTI, as libnode is.
#include "v8_floor.h"

#include <v8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace bench {

namespace {

// (module (func (export "empty")))
constexpr std::array<std::uint8_t, 35> kEmptyModule{0,  97, 115, 109, 1, 0, 0, 0, 1, 4,   1,   96,  0,   0,   3,  2, 1, 0,
                                                     7,  9,  1,   5,   101, 109, 112, 116, 121, 0,  0, 10, 4, 1, 2, 0, 11};

}  // namespace

V8Floor measure_v8_floor(Timer time, int rounds) {
  // Starting values far above any timing, so the first round always replaces them; with zero
  // rounds they are returned as they are.
  V8Floor out{1e300, 1e300};
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  v8::Isolate::CreateParams params;
  // The isolate only borrows the allocator, which therefore has to live until after Dispose.
  params.array_buffer_allocator = allocator.get();
  v8::Isolate* isolate = v8::Isolate::New(params);
  {
    // Held for the whole block, as the Unlocker in the second timing may only be used by a thread
    // that has the lock.
    v8::Locker locker(isolate);
    v8::Isolate::Scope iscope(isolate);
    v8::HandleScope hscope(isolate);
    v8::Local<v8::Context> ctx = v8::Context::New(isolate);
    v8::Context::Scope cscope(ctx);
    auto module = v8::WasmModuleObject::Compile(
        isolate, v8::MemorySpan<const std::uint8_t>(kEmptyModule.data(), kEmptyModule.size()));
    auto wasm = ctx->Global()->Get(ctx, v8::String::NewFromUtf8Literal(isolate, "WebAssembly")).ToLocalChecked();
    auto ctor = wasm.As<v8::Object>()->Get(ctx, v8::String::NewFromUtf8Literal(isolate, "Instance")).ToLocalChecked();
    v8::Local<v8::Value> arg = module.ToLocalChecked();
    // The module is instantiated through the JavaScript constructor WebAssembly.Instance, looked
    // up on the context's global object.
    auto instance = ctor.As<v8::Function>()->NewInstance(ctx, 1, &arg).ToLocalChecked();
    auto exports = instance->Get(ctx, v8::String::NewFromUtf8Literal(isolate, "exports")).ToLocalChecked();
    v8::Local<v8::Function> fn = exports.As<v8::Object>()
                                     ->Get(ctx, v8::String::NewFromUtf8Literal(isolate, "empty"))
                                     .ToLocalChecked()
                                     .As<v8::Function>();
    v8::Local<v8::Value> recv = v8::Undefined(isolate);

    for (int round = 0; round < rounds; ++round) {
      out.call_ns = std::min(out.call_ns, time([&] { (void)fn->Call(ctx, recv, 0, nullptr).IsEmpty(); }));
      // A thread leaving the isolate between calls, as each call on a shared
      // pool must so that another thread can take it.
      out.lock_call_ns = std::min(out.lock_call_ns, time([&] {
        // The outer lock is given up first and then taken again. Destruction runs in reverse, so
        // the inner Locker lets go before the Unlocker restores the outer lock; each call thus
        // pays for two releases and two acquisitions.
        v8::Unlocker unlocker(isolate);
        v8::Locker again(isolate);
        v8::Isolate::Scope enter(isolate);
        v8::HandleScope scope(isolate);
        v8::Context::Scope in(ctx);
        (void)fn->Call(ctx, recv, 0, nullptr).IsEmpty();
      }));
    }
  }
  // The block above has to end first: an isolate must not be disposed of while it is entered or
  // handles into it are in use.
  isolate->Dispose();
  return out;
}

}  // namespace bench
