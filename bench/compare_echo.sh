#!/usr/bin/env bash
# Runs the echo load workloads against the websocketpp yardstick and then against
# examples/echo_server, each on its own free loopback port, and prints the medians and the
# ratio ours / websocketpp for each workload:
#   100 connections x 32-byte text echo, 10 connections x 64 KiB binary echo, handshakes per second.
# Bounded: RUN_SECONDS (default 10) per run, RUNS (default 3) runs, 1 s warm-up each. Servers
# started here are stopped on exit, failure included. LOAD_THREADS sets ws_load's threads (1).
# OURS_FLAGS (default --clean-disconnect --thread-pool: both servers answer the close frame, and
# finished connections hand their threads to new ones) goes to
# examples/echo_server. Before each workload the script waits up to WAIT_IDLE (default 60) seconds
# for the machine to be at least 90 % idle; a result whose others_cpu_pct (CPU used by everything
# but ws_load and the server) is high was taken beside busy neighbours and is marked.
set -euo pipefail
cd "$(dirname "$0")/.."

run_seconds="${RUN_SECONDS:-10}"
runs="${RUNS:-3}"
load_threads="${LOAD_THREADS:-1}"
wait_idle="${WAIT_IDLE:-60}"
ours_flags="${OURS_FLAGS---clean-disconnect --thread-pool}"
build=build
ours_bin="$build/examples/echo_server"
yard_bin="$build/bench/websocketpp_echo"
load_bin="$build/bench/ws_load"

pids=()
runs_log=$(mktemp)
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -f "$runs_log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cmake --preset default -DQEL_BUILD_APP=ON >/dev/null
cmake --build "$build" --target ws_load websocketpp_echo -j2 >/dev/null
have_ours=1
if cmake --build "$build" --target help 2>/dev/null | grep -q '^echo_server:'; then
  if ! cmake --build "$build" --target echo_server -j2 >/dev/null 2>&1; then
    echo "NOTE: the echo_server target did not build; measuring websocketpp only." >&2
    have_ours=0
  fi
fi
if [ "$have_ours" = 1 ] && [ ! -x "$ours_bin" ]; then
  echo "NOTE: $ours_bin does not exist (examples/echo_server not built yet); measuring websocketpp only." >&2
  have_ours=0
fi

# shellcheck source=bench/ports.sh
. bench/ports.sh

# Starts a server in the background and waits until its port listens; sets server_pid.
start_server() {
  local port="$1"
  shift
  "$@" >/dev/null 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_listening "$port" "$server_pid" && return 0
  echo "server did not start listening on 127.0.0.1:$port: $*" >&2
  return 1
}

# Idle share of the machine in percent over two seconds.
idle_percent() {
  local a b
  read -r -a a < <(head -1 /proc/stat)
  sleep 2
  read -r -a b < <(head -1 /proc/stat)
  local total=0 i
  for i in 1 2 3 4 5 6 7 8; do total=$((total + b[i] - a[i])); done
  echo $((total > 0 ? 100 * (b[4] - a[4]) / total : 100))
}

wait_for_idle() {
  local waited=0 idle
  [ "$wait_idle" -gt 0 ] || return 0
  while [ "$waited" -lt "$wait_idle" ]; do
    idle=$(idle_percent)
    [ "$idle" -ge 90 ] && return 0
    waited=$((waited + 2))
  done
  echo "NOTE: the machine is still busy (${idle:-?} % idle); measuring anyway." >&2
}

stop_server() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

all_workloads=(
  "echo_small|--mode echo --connections 100 --size 32"
  "echo_large|--mode echo --connections 10 --size 65536 --binary"
  "handshake|--mode handshake --connections 10"
  "churn|--mode handshake --connections 8"
)
# WORKLOADS picks some by name (default: the first three; "churn" is connect, handshake and
# close from 8 workers, best run with RUN_SECONDS=30 RUNS=1 and OURS_FLAGS= for the defaults).
selected="${WORKLOADS:-echo_small echo_large handshake}"
workloads=()
for entry in "${all_workloads[@]}"; do
  [[ " $selected " == *" ${entry%%|*} "* ]] && workloads+=("$entry")
done

declare -A figure
failed=0

measure() { # name binary-and-flags...
  local name="$1" port entry key args out
  shift
  for entry in "${workloads[@]}"; do
    key="${entry%%|*}"
    args="${entry#*|}"
    wait_for_idle
    port=$(free_port)
    if ! start_server "$port" "$@" --port "$port"; then
      failed=1
      continue
    fi
    fds_before=$(ls "/proc/$server_pid/fd" | wc -l)
    # shellcheck disable=SC2086
    if ! out=$("$load_bin" --host 127.0.0.1 --port "$port" $args --seconds "$run_seconds" --runs "$runs" \
      --threads "$load_threads" --server-pid "$server_pid" 2>"$runs_log"); then
      echo "ws_load reported errors against $name ($key): ${out:-no result}" >&2
      failed=1
    fi
    sleep 1 # connections the load just closed finish on the server's side
    fds_after=$(ls "/proc/$server_pid/fd" | wc -l)
    stop_server "$server_pid"
    figure[$name,$key]=$(sed -n 's/.*\(msgs_per_s\|handshakes_per_s\)=\([0-9.]*\).*/\2/p' <<<"$out")
    echo "$name: $out"
    echo "    server descriptors: $fds_before before the load, $fds_after after it"
    if [ "$(sed -n 's/.*others_cpu_pct=\([0-9]*\).*/\1/p' <<<"$out")" -ge 25 ] 2>/dev/null; then
      echo "    WARNING: other processes used much CPU during this workload; the figure is suspect."
    fi
    sed 's/^/    /' "$runs_log"
  done
}

echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores"
echo "runs: $runs x ${run_seconds} s after a 1 s warm-up, medians; ws_load threads: $load_threads"
[ "$have_ours" = 1 ] && echo "examples/echo_server flags: --host 127.0.0.1 ${ours_flags}"
measure websocketpp "$yard_bin"
if [ "$have_ours" = 1 ]; then
  # shellcheck disable=SC2086
  measure ours "$ours_bin" --host 127.0.0.1 $ours_flags
fi

echo
printf '%-34s %14s %14s %8s\n' "workload" "websocketpp" "ours" "ratio"
for entry in "${workloads[@]}"; do
  key="${entry%%|*}"
  case "$key" in
    echo_small) label="echo 100 conns x 32 B text (msg/s)" ;;
    echo_large) label="echo 10 conns x 64 KiB bin (msg/s)" ;;
    handshake) label="handshakes, 10 workers (/s)" ;;
    churn) label="connect+handshake+close, 8 workers (/s)" ;;
  esac
  yard="${figure[websocketpp,$key]:-}"
  ours="${figure[ours,$key]:-}"
  ratio="-"
  if [ -n "$yard" ] && [ -n "$ours" ]; then
    ratio=$(awk -v a="$ours" -v b="$yard" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  fi
  printf '%-34s %14s %14s %8s\n' "$label" "${yard:--}" "${ours:--}" "$ratio"
done
if [ "$have_ours" = 0 ]; then
  echo "(ours: examples/echo_server is not available yet)"
fi
exit "$failed"
