#!/usr/bin/env bash
# Builds the asset, media-header and package reader fuzz targets with clang's
# libFuzzer and the address and undefined-behaviour sanitizers, then fuzzes
# each for a while.
#   tests/fuzz/run.sh [SECONDS_PER_TARGET] [FORMAT...]
# (FORMAT: an asset format, or a package reader layer: 7z lzma lzma2 xml)
# Default: 60 seconds for every format. Corpora grow in
# ${TOVEL_FUZZ_DIR:-build-fuzz}/corpus/<format>; crashes land in
# ${TOVEL_FUZZ_DIR:-build-fuzz}/crashes/<format>/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${TOVEL_FUZZ_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true
formats=("$@")
if [ "${#formats[@]}" -eq 0 ]; then
  formats=(png jpeg tga hdr exr psd svg gltf glb obj stl media_box media_avi media_jpeg media_png media_exr media_hdr
           media_psd media_tga media_icc 7z lzma lzma2 xml gateway_opening)
fi

CC=clang-14 CXX=clang++-14 cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -- -j"${TOVEL_JOBS:-$(nproc)}"
"$build/bin/fuzz_make_seeds" "$build/seeds"
"$build/bin/fuzz_make_media_seeds" "$build/seeds"
mkdir -p "$build/seeds/gateway_opening" && cp "$root/tests/fuzz/seeds-gateway/"* "$build/seeds/gateway_opening/"
export LSAN_OPTIONS="suppressions=$root/tests/fuzz/lsan.supp:print_suppressions=0"
for f in "${formats[@]}"; do
  mkdir -p "$build/corpus/$f" "$build/crashes/$f"
  echo "== fuzz_$f for ${seconds}s"
  findings=()
  if [ -d "$root/tests/fuzz/findings/$f" ]; then findings=("$root/tests/fuzz/findings/$f"); fi
  "$build/bin/fuzz_$f" "$build/corpus/$f" "$build/seeds/$f" "${findings[@]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=4096 -malloc_limit_mb=2048 -artifact_prefix="$build/crashes/$f/" -print_final_stats=1 2>&1 |
    grep -E '^(#[0-9]+ +DONE|==|SUMMARY|stat::number_of_executed_units|artifact_prefix|Test unit written)' || true
  if compgen -G "$build/crashes/$f/*" >/dev/null; then echo "fuzz_$f: findings in $build/crashes/$f"; fi
done
