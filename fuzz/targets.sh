# Sourced by ci.sh and run.sh: the fuzz targets, their corpora and options.
# name:corpus:dictionary:max_len:timeout_s
FUZZ_TARGETS=(
  "fuzz_av_format:av_format:av.dict:65536:20"
  "fuzz_h264:h264:h264.dict:32768:30"
  "fuzz_amr:amr:amr.dict:4096:20"
  "fuzz_engine:engine:av.dict:32768:30"
)

# fuzz_build BUILD_DIR: configures and builds the targets with clang.
fuzz_build() {
  local here build=$1
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DPELMAR_FUZZ=ON -DPELMAR_TESTS=OFF -DPELMAR_BENCH=OFF >/dev/null
  cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-4}" --target pelmar_fuzzers
}

# fuzz_run BUILD_DIR WORK_DIR SECONDS TARGET_ENTRY: runs one target on its corpus (the
# seeds, then whatever earlier runs in WORK_DIR found); 0 when nothing was found.
fuzz_run() {
  local build=$1 work=$2 seconds=$3 entry=$4 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  IFS=: read -r name corpus dict max_len timeout <<<"$entry"
  local bin=$build/fuzz/$name
  if [ ! -x "$bin" ]; then echo "fuzz: $name was not built"; return 1; fi
  mkdir -p "$work/corpus/$corpus" "$work/artifacts"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$bin" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2560 \
    -max_len="$max_len" -dict="$here/$dict" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$name-" \
    "$work/corpus/$corpus" "$work/seeds/$corpus" >"$work/$name.log" 2>&1
}

# fuzz_summary WORK_DIR NAME: executions and speed from a run's final statistics.
fuzz_summary() {
  local log=$1/$2.log
  local runs speed
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  echo "$2: ${runs:-?} executions, ${speed:-?} per second"
}
