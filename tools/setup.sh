#!/usr/bin/env bash
# Installs what Pelmar needs on Debian 12 (idempotent), then configures and builds.
# Usage: tools/setup.sh [--tests] [BUILD_DIR] [extra cmake arguments...]
#   without --tests: the packages of tools/packages.txt; builds the two programs only
#   --tests:         also tools/packages-tests.txt; builds the tests and benchmarks too
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lists=("$here/tools/packages.txt")
targets=(-DPELMAR_TESTS=OFF -DPELMAR_BENCH=OFF)
if [ "${1:-}" = --tests ]; then
  lists+=("$here/tools/packages-tests.txt")
  targets=(-DPELMAR_TESTS=ON -DPELMAR_BENCH=ON)
  shift
fi
build=${1:-$here/build}
shift || true

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

mapfile -t pkgs < <(sed -e 's/#.*//' "${lists[@]}" | tr ' ' '\n' | sed '/^$/d')
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Refresh the lists only when they are missing or older than a day.
  if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -mtime -1 2>/dev/null | head -1)" ]; then
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${targets[@]}" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
