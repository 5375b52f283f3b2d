#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test. --tsan builds with ThreadSanitizer instead; --all runs both and also
# builds the release configuration the README names (optimiser warnings show only there)
# and runs its whole-program tests. Warnings are errors in these builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc)"

run_suite() {  # $1 sanitizer, $2 build folder
  cmake -S . -B "$2" -DCMAKE_BUILD_TYPE=Debug -DKSLINK_SANITIZE="$1" -DKSLINK_WERROR=ON >/dev/null
  cmake --build "$2" -j"$jobs"
  (cd "$2" && ctest --output-on-failure -j"$jobs" --timeout 600)
}

check_release() {  # $1 build folder
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=Release -DKSLINK_WERROR=ON >/dev/null
  cmake --build "$1" -j"$jobs"
  (cd "$1" && ctest --output-on-failure -j"$jobs" --timeout 600 -L e2e)
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
case "${1:-}" in
  --tsan) run_suite thread build/tsan ;;
  --all)
    run_suite address build/asan
    run_suite thread build/tsan
    check_release build/release-check
    ;;
  *) run_suite address build/asan ;;
esac
