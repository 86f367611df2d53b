#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Zorvane needs.
# Safe to run twice; refreshes the package lists only when something is missing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  liblua5.1-0-dev libsqlite3-dev libbz2-dev nlohmann-json3-dev liburiparser-dev
  libssl-dev libtre-dev libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
)
if [ "${ZORVANE_BROWSER_TESTS:-1}" = "1" ]; then
  packages+=(chromium)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
