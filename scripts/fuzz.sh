#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, in build/fuzz) and runs each for N seconds (default 60) from its seed corpus in
# fuzz/corpus/<target>/. New inputs go to build/fuzz/work/<target>/, findings (crash-*,
# leak-*, timeout-*, oom-*) to build/fuzz/findings/<target>/ and the run's log next to them.
# One line per target: executions, executions per second, coverage (edges), crashes.
#   scripts/fuzz.sh [TARGET] [--seconds N]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) only="$1"; shift ;;
  esac
done
scripts/install-deps.sh
build=build/fuzz
targets=$(sed -n 's/^kslink_fuzz(\([a-z_0-9]*\) .*/\1/p' fuzz/CMakeLists.txt)
if [ -n "$only" ]; then
  echo "$targets" | grep -qx "$only" || { echo "no fuzz target '$only'; targets:" $targets; exit 2; }
  targets="$only"
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKSLINK_SANITIZE=address -DKSLINK_FUZZ=ON >/dev/null
for t in $targets; do
  cmake --build "$build" -j"$(nproc)" --target "fuzz_$t" >/dev/null
done
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
printf '%-14s %12s %8s %9s %8s\n' target executions exec/s coverage crashes
for t in $targets; do
  work="$build/work/$t" findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  log="$findings/run.log"
  # Standard output is closed: some targets' code prints every message it handles.
  "$build/fuzz/fuzz_$t" "$work" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 || true
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  crashes=$(find "$findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  printf '%-14s %12s %8s %9s %8s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$crashes"
done
