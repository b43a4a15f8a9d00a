;; The runtime calls imported with other types than their own: i64 linear
;; pointers and lengths (accepted), and a float handle (refused).
(module
  (import "tovel" "input" (func $input (result i64)))
  (import "tovel" "output" (func $output (param i64)))
  (import "tovel" "alloc" (func $alloc (param i64) (result i64)))
  (import "tovel" "length" (func $length (param i64) (result i64)))
  (import "tovel" "read" (func $read (param i64 i64 i64 i64)))
  (import "tovel" "write" (func $write (param i64 i64 i64 i64)))
  (import "tovel" "free" (func $free_f (param f64)))
  (memory (export "memory") 1)
  (func (export "echo") (local $in i64) (local $len i64) (local $out i64)
    (local.set $in (call $input))
    (local.set $len (call $length (local.get $in)))
    (call $read (local.get $in) (i64.const 0) (i64.const 16) (local.get $len))
    (local.set $out (call $alloc (local.get $len)))
    (call $write (local.get $out) (i64.const 0) (i64.const 16) (local.get $len))
    (call $output (local.get $out)))
  (func (export "free_float") (call $free_f (f64.const 1.5))))
