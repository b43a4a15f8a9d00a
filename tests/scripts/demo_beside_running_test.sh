#!/usr/bin/env bash
# scripts/run --demo beside a copy of the program already running for the
# same person: the demo's program must hold a lock of its own (its socket in
# a runtime folder of its own) and keep running, not hand its launch over to
# the running copy and end.
set -uo pipefail
root="$1"
build="$2"
app="$build/bin/tovel"
work="$(mktemp -d "${TMPDIR:-/tmp}/tovel-demo-beside-XXXXXX")"
first=""
demo=""
stop() {
  for p in "$demo" "$first"; do
    if [ -n "$p" ]; then kill -TERM -- "-$p" 2>/dev/null || true; fi
  done
  sleep 1
  for p in "$demo" "$first"; do
    if [ -n "$p" ]; then kill -KILL -- "-$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap stop EXIT
fail() {
  echo "FAILED: $*" >&2
  for f in "$work"/first.log "$work"/demo.log; do [ -s "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }; done
  exit 1
}
[ -x "$app" ] || fail "no program at $app"
[ -n "${XDG_RUNTIME_DIR:-}" ] || fail "no XDG_RUNTIME_DIR to run the first copy in"

# The person's own copy, with a data folder of its own.
TOVEL_DATA_DIR="$work/data" setsid "$app" >"$work/first.log" 2>&1 &
first=$!
for _ in $(seq 600); do
  compgen -G "$XDG_RUNTIME_DIR/*.sock" >/dev/null && break
  kill -0 "$first" 2>/dev/null || fail "the first copy ended"
  sleep 0.1
done
compgen -G "$XDG_RUNTIME_DIR/*.sock" >/dev/null || fail "the first copy holds no lock in $XDG_RUNTIME_DIR"

# The demo launch beside it, on the program already built.
TMPDIR="$work" TOVEL_RUN_NO_BUILD=1 TOVEL_BUILD_DIR="$build" setsid "$root/scripts/run" --demo >"$work/demo.log" 2>&1 &
demo=$!
for _ in $(seq 1200); do
  compgen -G "$work/tovel-demo-*/run/*.sock" >/dev/null && break
  kill -0 "$demo" 2>/dev/null || fail "scripts/run --demo ended: its launch went to the running copy"
  sleep 0.1
done
compgen -G "$work/tovel-demo-*/run/*.sock" >/dev/null || fail "the demo's program holds no lock of its own"
sleep 2
kill -0 "$demo" 2>/dev/null || fail "scripts/run --demo ended after starting"
kill -0 "$first" 2>/dev/null || fail "the first copy ended beside the demo"
exit 0
