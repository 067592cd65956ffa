#!/usr/bin/env bash
# Server CPU per relayed signaling message, ours against socket.io 2.5.1 running
# rtcmulticonnection-server: bench/signaling_load.mjs against PROGRAM and with --reference,
# alternating, RUNS times each, then the medians of relayed messages per second and of the server
# process's CPU microseconds per relay for each, and the ratios ours ÷ reference.
#
#   bench/relay_cpu.sh PROGRAM [ROOMS=100] [SECONDS=10] [RUNS=3]
#
# Loopback only. Each run is cut off after SECONDS + 150 s; whatever is still running is stopped
# on exit, failure and interruption included.
set -euo pipefail

usage="usage: bench/relay_cpu.sh PROGRAM [ROOMS=100] [SECONDS=10] [RUNS=3]"
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
program="$(realpath "$1")"
rooms="${2:-100}"
seconds="${3:-10}"
runs="${4:-3}"
for n in "$rooms" "$seconds" "$runs"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
done
[ -x "$program" ] || { echo "not an executable program: $program" >&2; exit 2; }
cd "$(dirname "$0")/.."
for package in socket.io rtcmulticonnection-server socket.io-client; do
  [ -d "node_modules/$package" ] || { echo "node_modules/$package is missing: run npm ci first" >&2; exit 2; }
done

run_pid=""
results=$(mktemp)
cleanup() {
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  rm -f "$results" "$results.out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One load run; appends "SERVER RELAYS_PER_S CPU_US_PER_RELAY" to the results.
run_load() {
  local server="$1" line
  shift
  timeout -k 5 $((seconds + 150)) node bench/signaling_load.mjs "$@" "$rooms" "$seconds" >"$results.out" &
  run_pid=$!
  if ! wait "$run_pid"; then
    run_pid=""
    echo "the $server run failed" >&2
    return 1
  fi
  run_pid=""
  line=$(cat "$results.out")
  rm -f "$results.out"
  echo "$line"
  local rate cpu
  rate=$(sed -n 's/.* relayed_per_s=\([0-9.]*\).*/\1/p' <<<"$line")
  cpu=$(sed -n 's/.* server_cpu_us_per_relay=\([0-9.]*\).*/\1/p' <<<"$line")
  if [ -z "$rate" ] || [ -z "$cpu" ]; then
    echo "unreadable $server result: $line" >&2
    return 1
  fi
  echo "$server $rate $cpu" >>"$results"
}

# Median of column $2 over the results of server $1.
median() {
  awk -v s="$1" -v c="$2" '$1 == s { print $c }' "$results" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Other work on the machine spreads the figures: its load average goes beside them.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for run in $(seq 1 "$runs"); do
  echo "run $run of $runs" >&2
  run_load ours "$program"
  run_load reference --reference
done

ours_rate=$(median ours 2)
ours_cpu=$(median ours 3)
reference_rate=$(median reference 2)
reference_cpu=$(median reference 3)
echo
echo "rooms=$rooms seconds=$seconds runs=$runs (medians); load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %12s %23s\n' server relayed/s "server CPU µs/relay"
printf '%-10s %12s %22s\n' ours "$ours_rate" "$ours_cpu"
printf '%-10s %12s %22s\n' reference "$reference_rate" "$reference_cpu"
awk -v a="$ours_rate" -v b="$reference_rate" -v c="$ours_cpu" -v d="$reference_cpu" \
  'BEGIN { printf "ours ÷ reference: relayed/s %.2f, server CPU µs per relay %.2f\n", a / b, c / d }'
