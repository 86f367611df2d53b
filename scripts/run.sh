#!/usr/bin/env bash
# Installs what Zorvane needs, builds the staged application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
ZORVANE_BROWSER_TESTS=0 bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target zorvane
exec build/Zorvane/bin/zorvane
