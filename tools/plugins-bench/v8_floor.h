#pragma once
// What V8 alone costs for a call into an empty wasm export from C++, with
// none of the engine's own work: the least any engine embedding this V8 can
// pay, beside which the engine's own figure is read.
#include <functional>

namespace bench {

// Times one call of `fn` in nanoseconds (the bench's own timer, so both
// figures are taken alike).
using Timer = double (*)(const std::function<void()>& fn);

struct V8Floor {
  double call_ns = 0;        // v8::Function::Call, the isolate already locked and entered
  double lock_call_ns = 0;   // the same call with the isolate locked and entered around it
};

// Builds its own isolate; the V8 platform must be initialised. Each figure
// is the best of `rounds` timings.
V8Floor measure_v8_floor(Timer time, int rounds);

}  // namespace bench
