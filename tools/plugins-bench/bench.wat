;; Benchmark chip: exports whose cost is dominated by the runtime itself.
(module
  (import "tovel" "input" (func $input (result i64)))
  (import "tovel" "output" (func $output (param i64)))
  (import "tovel" "alloc" (func $alloc (param i64) (result i64)))
  (import "tovel" "length" (func $length (param i64) (result i64)))
  (import "tovel" "read" (func $read (param i64 i64 i32 i32)))
  (import "tovel" "write" (func $write (param i64 i64 i32 i32)))
  (import "tovel" "tovel_bus_poll" (func $poll (result i64)))
  (memory (export "memory") 2)

  ;; The input through linear memory and back into a new output block.
  (func (export "copy") (local $in i64) (local $len i32) (local $out i64)
    (local.set $in (call $input))
    (local.set $len (i32.wrap_i64 (call $length (local.get $in))))
    (call $read (local.get $in) (i64.const 0) (i32.const 0) (local.get $len))
    (local.set $out (call $alloc (i64.extend_i32_u (local.get $len))))
    (call $write (local.get $out) (i64.const 0) (i32.const 0) (local.get $len))
    (call $output (local.get $out)))

  (func (export "empty"))

  ;; 1000 host-function calls (tovel_bus_poll: no request, a two-byte reply).
  (func (export "poll1000") (local $i i32)
    (loop $again
      (drop (call $poll))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $again (i32.lt_u (local.get $i) (i32.const 1000)))))

  (func (export "spin") (loop $forever (br $forever)))
)
