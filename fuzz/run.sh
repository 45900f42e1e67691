#!/usr/bin/env bash
# Longer fuzzing on request: run.sh [SECONDS] [TARGET...] (default 1800 s, all four
# targets at once, one core each). The corpus grows in FUZZ_WORK (default
# build-fuzz/fuzz-long) and is kept between runs; findings go to its artifacts/.
# Prints executions and executions per second for each target at the end.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
work=${FUZZ_WORK:-$build/fuzz-long}
seconds=${1:-1800}
shift || true
source "$here/targets.sh"

fuzz_build "$build" || { echo "fuzz: build failed"; exit 1; }
mkdir -p "$work"
[ -d "$work/seeds" ] || python3 "$here/make_corpus.py" "$work/seeds" >/dev/null

pids=() names=()
for entry in "${FUZZ_TARGETS[@]}"; do
  name=${entry%%:*}
  if [ $# -gt 0 ] && [[ ! " $* " =~ " $name " ]]; then continue; fi
  fuzz_run "$build" "$work" "$seconds" "$entry" &
  pids+=($!) names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then result="nothing found"; else result="FOUND A PROBLEM"; status=1; fi
  echo "fuzz: $(fuzz_summary "$work" "${names[$i]}"), $result (log: $work/${names[$i]}.log)"
done
exit $status
