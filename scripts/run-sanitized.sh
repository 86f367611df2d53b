#!/usr/bin/env bash
# Builds the scripting, state-file and file-watch tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=$(ls tests/Lua*_test.cpp tests/ChunkCache_test.cpp tests/State_test.cpp tests/FileWatch_test.cpp 2>/dev/null | xargs -n1 basename 2>/dev/null | sed 's/\.cpp$//' | sort -u || true)
[ -n "$targets" ] || { echo "no sanitized targets"; exit 0; }
cmake -S . -B build-asan -DZORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
for t in $targets; do
  cmake --build build-asan -j "$(nproc)" --target "$t"
  echo "running $t under AddressSanitizer"
  ASAN_OPTIONS=detect_leaks=1 build-asan/"$t" --gtest_brief=1
done
