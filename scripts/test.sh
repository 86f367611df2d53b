#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test suite:
# the unit and end-to-end tests under CTest, then the bounded fuzz runs and the
# sanitizer run. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

if [ -x scripts/run-fuzzers.sh ]; then bash scripts/run-fuzzers.sh; fi
if [ -x scripts/run-sanitized.sh ]; then bash scripts/run-sanitized.sh; fi
