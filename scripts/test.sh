#!/usr/bin/env bash
# Sets up, builds and runs every test: the default build, then the asan and tsan builds. Suites
# whose servers can run either way run twice: a thread per connection, then event loops
# ("loops.*").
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
# The HTTP/2 conformance runner against a reference server runs none of our code: the first run
# has it.
reference_only='^e2e\.H2ConformanceReference$'
# AddressSanitizer: everything, but the browsers only on threads (the first run has them on
# event loops too; they are the longest runs and take the machine to themselves).
run_preset asan -E "^loops\.e2e\.Chromium|$reference_only"
# ThreadSanitizer: every test on threads; on event loops, the end-to-end runs without browsers
# and without the timed stuck-peer case (the loop code itself is also under test in the first run).
run_preset tsan -LE loops -E "$reference_only"
echo "== tsan: event loops"
ctest --preset tsan -j2 --timeout 300 \
  -R '^loops\.e2e\.(HeadlessProgram|NodeWsEcho|NodeWsDeflate|SocketIOClient|Auth|HTTP2Clients)$'
echo "== all tests passed"
