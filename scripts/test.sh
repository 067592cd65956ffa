#!/usr/bin/env bash
# Sets up, builds and runs every test: the default build, then the asan and tsan builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

run_preset() {
  local preset="$1"
  echo "== $preset: build"
  scripts/build.sh "$preset"
  echo "== $preset: test"
  ctest --preset "$preset" -j2 --timeout 300 "${@:2}"
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp"
export QT_QPA_PLATFORM=offscreen

run_preset default
run_preset asan
run_preset tsan
echo "== all tests passed"
