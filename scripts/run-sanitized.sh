#!/usr/bin/env bash
# Builds the scripting and state-file tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
targets="LuaModded_test Lua_test LuaFunctions_test LuaData_test ChunkCache_test State_test"
cmake -S . -B build-asan -DZORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
for t in $targets; do
  cmake --build build-asan -j "$(nproc)" --target "$t"
  echo "running $t under AddressSanitizer"
  ASAN_OPTIONS=detect_leaks=1 build-asan/"$t" --gtest_brief=1
done
