#!/usr/bin/env bash
# Builds the fuzz targets (asset formats, media headers, package layers and
# the application's own readers: exact JSON, the quick JSON check, state documents, the tunnel
# configuration, ingest jobs and the knowledge index, and agent access
# requests through their loopback listener)
# with clang's libFuzzer and the address and undefined-behaviour sanitizers,
# then fuzzes each for a while.
#   tests/fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
# (TARGET: an asset format, a package reader layer (7z lzma lzma2 xml), or
# exact_json json_check state_doc tunnel_conf ingest_job knowledge_index mcp_request)
# Default: 60 seconds for every target. Corpora grow in
# ${TOVEL_FUZZ_DIR:-build-fuzz}/corpus/<target>; crashes land in
# ${TOVEL_FUZZ_DIR:-build-fuzz}/crashes/<target>/. Exits 1 when a target
# found something in this run (each target still gets its turn).
# Inputs are at most TOVEL_FUZZ_MAX_LEN bytes (default 4096; longer seeds
# are cut to that length). The replay test runs the seeds whole.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${TOVEL_FUZZ_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true
formats=("$@")
if [ "${#formats[@]}" -eq 0 ]; then
  formats=(png jpeg tga hdr exr psd svg gltf glb obj stl media_box media_avi media_jpeg media_png media_exr media_hdr
           media_psd media_tga media_icc 7z lzma lzma2 xml gateway_opening
           exact_json json_check state_doc tunnel_conf ingest_job knowledge_index mcp_request)
fi

CC=clang-14 CXX=clang++-14 cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -- -j"${TOVEL_JOBS:-$(nproc)}"
"$build/bin/fuzz_make_seeds" "$build/seeds"
"$build/bin/fuzz_make_media_seeds" "$build/seeds"
mkdir -p "$build/seeds/gateway_opening" && cp "$root/tests/fuzz/seeds-gateway/"* "$build/seeds/gateway_opening/"
export LSAN_OPTIONS="suppressions=$root/tests/fuzz/lsan.supp:print_suppressions=0"
# Targets run a few at a time (TOVEL_FUZZ_JOBS, default half the cores), each
# into its own log, printed whole and in order as each finishes its turn.
jobs="${TOVEL_FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}"
logs="$build/logs"
mkdir -p "$logs"
fuzz_one() {
  local f="$1" status=1
  mkdir -p "$build/corpus/$f" "$build/crashes/$f"
  local dirs=("$build/corpus/$f")
  for d in "$build/seeds/$f" "$root/tests/fuzz/seeds/$f" "$root/tests/fuzz/findings/$f"; do
    if [ -d "$d" ]; then dirs+=("$d"); fi
  done
  {
    echo "== fuzz_$f for ${seconds}s"
    set +e
    "$build/bin/fuzz_$f" "${dirs[@]}" -max_total_time="$seconds" -timeout=10 -max_len="${TOVEL_FUZZ_MAX_LEN:-4096}" \
      -rss_limit_mb=4096 -malloc_limit_mb=2048 -artifact_prefix="$build/crashes/$f/" -print_final_stats=1 2>&1 |
      grep -E '^(#[0-9]+ +DONE|==|SUMMARY|stat::number_of_executed_units|artifact_prefix|Test unit written)'
    status="${PIPESTATUS[0]}"
    set -e
    if [ "$status" -ne 0 ]; then echo "fuzz_$f: findings in $build/crashes/$f"; fi
  } >"$logs/$f.log" 2>&1
  echo "$status" >"$logs/$f.status"
}
for f in "${formats[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$logs/$f.status"
  fuzz_one "$f" &
done
wait
found=()
for f in "${formats[@]}"; do
  cat "$logs/$f.log"
  if [ "$(cat "$logs/$f.status" 2>/dev/null)" != 0 ]; then found+=("$f"); fi
done
if [ "${#found[@]}" -gt 0 ]; then
  echo "fuzz: findings in ${found[*]}"
  exit 1
fi
