;; Imports a host function the host does not offer: must fail to instantiate.
(module
  (import "tovel" "tovel_nope" (func $nope (param i64)))
  (memory (export "memory") 1)
  (func (export "run") (call $nope (i64.const 0))))
