#!/usr/bin/env bash
# CI: builds the fuzz targets with clang (address and undefined-behaviour sanitizers)
# and runs each for 60 s (FUZZ_SECONDS) on its seed corpus, the four at once, one core
# each. Exits non-zero when any target finds a crash, a leak, a time-out or a failed
# invariant; the input is kept in the work folder's artifacts/.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
work=${FUZZ_WORK:-$build/fuzz-ci}
seconds=${FUZZ_SECONDS:-60}
source "$here/targets.sh"

fuzz_build "$build" || { echo "fuzz: build failed"; exit 1; }
rm -rf "$work"
mkdir -p "$work"
python3 "$here/make_corpus.py" "$work/seeds" >/dev/null || { echo "fuzz: no seed corpus"; exit 1; }

pids=() names=()
for entry in "${FUZZ_TARGETS[@]}"; do
  fuzz_run "$build" "$work" "$seconds" "$entry" &
  pids+=($!) names+=("${entry%%:*}")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: $(fuzz_summary "$work" "${names[$i]}"), nothing found"
  else
    status=1
    echo "fuzz: ${names[$i]} FOUND A PROBLEM (log: $work/${names[$i]}.log)"
    grep -m1 -E "ERROR|invariant failed|runtime error|Timeout|out-of-memory" "$work/${names[$i]}.log" || true
    ls "$work/artifacts/${names[$i]}-"* 2>/dev/null || true
  fi
done
exit $status
