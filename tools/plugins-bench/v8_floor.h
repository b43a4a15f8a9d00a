#pragma once
// What V8 alone costs for a call into an empty wasm export from C++, with
// none of the engine's own work: the least any engine embedding this V8 can
// pay, beside which the engine's own figure is read.

namespace bench {

struct V8Floor {
  double call_ns = 0;        // v8::Function::Call, the isolate already locked and entered
  double lock_call_ns = 0;   // the same call with the isolate locked and entered around it
};

// Builds its own isolate; the V8 platform must be initialised.
V8Floor measure_v8_floor();

}  // namespace bench
