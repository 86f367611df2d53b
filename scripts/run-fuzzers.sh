#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Set ZORVANE_FUZZ_SECONDS to change the time per target (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${ZORVANE_FUZZ_SECONDS:-30}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=$(ls fuzz/*.cpp 2>/dev/null | xargs -n1 basename 2>/dev/null | sed 's/\.cpp$//' || true)
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
for t in $targets; do
  cmake --build build-fuzz -j "$(nproc)" --target "$t"
  corpus=$(mktemp -d)
  [ -d "fuzz/corpus/$t" ] && cp -r "fuzz/corpus/$t/." "$corpus/"
  echo "fuzzing $t for ${seconds}s"
  build-fuzz/"$t" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done
echo "fuzz runs finished"
