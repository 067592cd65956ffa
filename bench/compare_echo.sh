#!/usr/bin/env bash
# Side by side: the echo load workloads against each peer echo server (websocketpp, Boost.Beast,
# Node's ws) and against examples/echo_server, every server started fresh on its own free loopback
# port for every workload, and one table of medians with the ratio ours / best peer:
#   echo_small  100 connections x 32-byte text echo        echo_1000  1000 connections x 32-byte text
#   echo_large  10 connections x 64 KiB binary echo        handshake  connect, handshake, close; 8 workers
#   idle        IDLE_CONNECTIONS (10000) connections held IDLE_SECONDS (10) s: the server's memory
#               per connection and CPU; ours also over TLS (the development certificate) with
#               IDLE_TLS_CONNECTIONS (as many) connections.
# Environment:
#   RUN_SECONDS (10) and RUNS (3): each run is 1 s of warm-up and RUN_SECONDS measured; medians of
#     RUNS. An idle run holds IDLE_SECONDS after 1 s of settling, on a fresh server each run.
#   PEERS ("websocketpp beast node"): which peers; ours always runs when it is built.
#   WORKLOADS (all five above; "churn" is another name for handshake).
#   OURS_FLAGS (--clean-disconnect --thread-pool --io epoll): examples/echo_server's flags.
#   LOAD_THREADS (1): ws_load's threads. WAIT_IDLE (60): before each measurement, wait up to that
#     many seconds for the machine to be 90 % idle; a result whose others_cpu_pct (CPU used by
#     everything but ws_load and the server) is 25 or more is marked.
# Bounded in time; everything started here is stopped on exit, failure or interruption included.
set -euo pipefail
cd "$(dirname "$0")/.."

run_seconds="${RUN_SECONDS:-10}"
runs="${RUNS:-3}"
load_threads="${LOAD_THREADS:-1}"
wait_idle="${WAIT_IDLE:-60}"
ours_flags="${OURS_FLAGS---clean-disconnect --thread-pool --io epoll}"
idle_connections="${IDLE_CONNECTIONS:-10000}"
idle_seconds="${IDLE_SECONDS:-10}"
idle_tls_connections="${IDLE_TLS_CONNECTIONS:-$idle_connections}"
wanted_peers="${PEERS:-websocketpp beast node}"
selected="${WORKLOADS:-echo_small echo_1000 echo_large handshake idle}"
selected="${selected//churn/handshake}"
build=build
load_bin="$build/bench/ws_load"

# Processes started here and not yet waited for (a finished one's id may be reused by another).
declare -A running=()
scratch=$(mktemp -d)
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  local pid
  for pid in "${!running[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${!running[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Every connection is a descriptor in ws_load and at least one in the server (two for a TLS
# connection of ours: the wake descriptor of the thread that did its handshake stays); both
# inherit this limit. The hard limit is raised where that is allowed (root).
most_connections=$((idle_connections > idle_tls_connections ? idle_connections : idle_tls_connections))
wanted_fds=$((2 * idle_tls_connections + 1024 > idle_connections + 1024 ? 2 * idle_tls_connections + 1024 : idle_connections + 1024))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$wanted_fds" ]; then
  ulimit -Hn "$wanted_fds" 2>/dev/null ||
    echo "NOTE: the descriptor limit stays at $(ulimit -Hn) (below $wanted_fds); ours over TLS may not hold" \
      "$idle_tls_connections connections." >&2
fi
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((most_connections + 256)) ]; then
  echo "error: $most_connections idle connections need more descriptors than the limit $(ulimit -n)" >&2
  exit 2
fi

# ---- the servers -------------------------------------------------------------------------------

cmake --preset default -DQEL_BUILD_APP=ON >/dev/null
cmake --build "$build" --target ws_load -j2 >/dev/null
# Builds a target when this configuration has it; true when its program is there afterwards.
built() {
  if cmake --build "$build" --target help 2>/dev/null | grep -q "^$1:"; then
    cmake --build "$build" --target "$1" -j2 >/dev/null 2>&1 || echo "NOTE: the $1 target did not build." >&2
  fi
  [ -x "$2" ]
}

declare -A command label
servers=()
for peer in $wanted_peers; do
  case "$peer" in
    websocketpp)
      built websocketpp_echo "$build/bench/websocketpp_echo" || { echo "NOTE: no websocketpp_echo; left out." >&2; continue; }
      command[$peer]="$build/bench/websocketpp_echo"
      label[$peer]="websocketpp" ;;
    beast)
      built beast_echo "$build/bench/beast_echo" || { echo "NOTE: no beast_echo; left out." >&2; continue; }
      command[$peer]="$build/bench/beast_echo --host 127.0.0.1"
      label[$peer]="beast" ;;
    node)
      if ! command -v node >/dev/null || [ ! -e node_modules/ws/package.json ]; then
        echo "NOTE: node or node_modules/ws is missing (npm ci); Node's ws is left out." >&2
        continue
      fi
      command[$peer]="node bench/node_ws_echo.mjs --host 127.0.0.1"
      label[$peer]="node ws" ;;
    *)
      echo "error: unknown peer '$peer' in PEERS (websocketpp, beast, node)" >&2
      exit 2 ;;
  esac
  servers+=("$peer")
done
peers=("${servers[@]}")
have_ours=0
if built echo_server "$build/examples/echo_server"; then
  have_ours=1
  command[ours]="$build/examples/echo_server --host 127.0.0.1 $ours_flags"
  label[ours]="ours"
  servers+=(ours)
  scripts/make-dev-certificate.sh "$scratch" >/dev/null
  command[ours_tls]="${command[ours]} --cert $scratch/qel.pem --key $scratch/qel.pem"
else
  echo "NOTE: examples/echo_server is not built; measuring the peers only." >&2
fi

# shellcheck source=bench/ports.sh
. bench/ports.sh

# Starts server `name` on a free port; sets server_pid and server_port.
start_server() {
  server_port=$(free_port)
  # shellcheck disable=SC2086
  ${command[$1]} --port "$server_port" >"$scratch/server.log" 2>&1 &
  server_pid=$!
  running[$server_pid]=1
  wait_listening "$server_port" "$server_pid" && return 0
  echo "$1 did not start listening on 127.0.0.1:$server_port: ${command[$1]}" >&2
  tail -5 "$scratch/server.log" >&2
  return 1
}

stop_server() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  unset "running[$1]"
}

# Runs ws_load against the started server (in the background, so an interruption stops it too);
# its result line goes to load_out, its run lines to $scratch/runs.log. False on its failure.
run_load() {
  local pid status=0
  "$load_bin" --host 127.0.0.1 --port "$server_port" --threads "$load_threads" --server-pid "$server_pid" "$@" \
    >"$scratch/load.out" 2>"$scratch/runs.log" &
  pid=$!
  running[$pid]=1
  wait "$pid" || status=$?
  unset "running[$pid]"
  load_out=$(cat "$scratch/load.out")
  return "$status"
}

# ---- waiting for a quiet machine -----------------------------------------------------------------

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

# ---- measuring -----------------------------------------------------------------------------------

declare -A figure=() others=() flawed=()
failed=0

# A measurement that failed or saw errors: the script fails, and its figure is marked.
flaw() { # server key
  failed=1
  flawed[$1,$2]=1
}

field() { sed -n "s/.*[ ^]$1=\([-0-9.]*\).*/\1/p" <<<" $2"; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit; if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Keeps the highest others_cpu_pct seen for a server and warns about a busy neighbourhood.
note_others() { # server result-line
  local o
  o=$(field others_cpu_pct "$2")
  [ -n "$o" ] || return 0
  if [ -z "${others[$1]:-}" ] || awk -v a="$o" -v b="${others[$1]}" 'BEGIN { exit !(a > b) }'; then
    others[$1]=$o
  fi
  if awk -v a="$o" 'BEGIN { exit !(a >= 25) }'; then
    echo "    WARNING: other processes used much CPU during this measurement; the figure is suspect."
  fi
}

declare -A load_args=(
  [echo_small]="--mode echo --connections 100 --size 32"
  [echo_1000]="--mode echo --connections 1000 --size 32"
  [echo_large]="--mode echo --connections 10 --size 65536 --binary"
  [handshake]="--mode handshake --connections 8"
)

measure_load() { # server workload
  local fds_before fds_after
  wait_for_idle
  start_server "$1" || { flaw "$1" "$2"; return; }
  fds_before=$(find "/proc/$server_pid/fd" -mindepth 1 | wc -l)
  # shellcheck disable=SC2086
  if ! run_load ${load_args[$2]} --seconds "$run_seconds" --runs "$runs"; then
    echo "ws_load reported errors against ${label[$1]} ($2): ${load_out:-no result}" >&2
    flaw "$1" "$2"
  fi
  sleep 1 # connections the load just closed finish on the server's side
  fds_after=$(find "/proc/$server_pid/fd" -mindepth 1 | wc -l)
  stop_server "$server_pid"
  figure[$1,$2]=$(field msgs_per_s "$load_out")$(field handshakes_per_s "$load_out")
  echo "${label[$1]} $2: $load_out"
  echo "    server descriptors: $fds_before before the load, $fds_after after it"
  note_others "$1" "$load_out"
  sed 's/^/    /' "$scratch/runs.log"
}

# Idle connections: a fresh server for every run, so each run's memory starts cold.
measure_idle() { # server connections [--tls]
  local name="$1" connections="$2" run rss=() cpu=()
  shift 2
  wait_for_idle
  for run in $(seq 1 "$runs"); do
    start_server "$name" || { flaw "$name" idle_rss; flaw "$name" idle_cpu; return; }
    if ! run_load --mode idle --connections "$connections" --seconds "$idle_seconds" "$@"; then
      echo "ws_load idle against ${label[${name%_tls}]}${1:+ $1} failed: ${load_out:-no result}" >&2
      sed 's/^/    /' "$scratch/runs.log" >&2
      flaw "$name" idle_rss
      flaw "$name" idle_cpu
    fi
    stop_server "$server_pid"
    echo "${label[${name%_tls}]}${1:+ $1} idle run $run: $load_out"
    note_others "${name%_tls}" "$load_out"
    rss+=("$(field rss_per_conn_kib "$load_out")")
    cpu+=("$(field server_cpu_pct "$load_out")")
  done
  figure[$name,idle_rss]=$(printf '%s\n' "${rss[@]}" | grep . | median)
  figure[$name,idle_cpu]=$(printf '%s\n' "${cpu[@]}" | grep . | median)
}

is_selected() { [[ " $selected " == *" $1 "* ]]; }

echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores"
echo "runs: $runs x ${run_seconds} s after a 1 s warm-up, medians; ws_load threads: $load_threads"
echo "idle: $idle_connections connections (ours over TLS: $idle_tls_connections) held ${idle_seconds} s after 1 s" \
  "of settling, a fresh server per run; descriptor limit $(ulimit -n)"
echo "servers: ${servers[*]}"
[ "$have_ours" = 1 ] && echo "examples/echo_server flags: --host 127.0.0.1 ${ours_flags}"
for workload in echo_small echo_1000 echo_large handshake; do
  is_selected "$workload" || continue
  for server in "${servers[@]}"; do
    measure_load "$server" "$workload"
  done
done
if is_selected idle; then
  for server in "${servers[@]}"; do
    measure_idle "$server" "$idle_connections"
  done
  [ "$have_ours" = 1 ] && measure_idle ours_tls "$idle_tls_connections" --tls
fi

# ---- the table -----------------------------------------------------------------------------------

# The best peer's figure and name for a row: the highest rate, or the lowest cost with "low".
best_peer() { # key [low]
  local p v best="" who=""
  for p in "${peers[@]}"; do
    v="${figure[$p,$1]:-}"
    [ -n "$v" ] || continue
    if [ -z "$best" ] || awk -v a="$v" -v b="$best" -v low="${2:-}" 'BEGIN { exit !(low ? a < b : a > b) }'; then
      best=$v
      who=${label[$p]}
    fi
  done
  echo "$best|$who"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b > 0) printf "%.2f", a / b; else print "-" }'; }

# A figure as the table shows it: marked when its measurement failed.
cell() { # server key
  local v="${figure[$1,$2]:--}"
  [ -z "${flawed[$1,$2]:-}" ] || v+=" !"
  echo "$v"
}

# A row only ours over TLS has a figure for.
ours_row() { # text key
  local p
  printf '%-44s' "$1"
  for p in "${servers[@]}"; do
    if [ "$p" = ours ]; then printf ' %12s' "$(cell ours_tls "$2")"; else printf ' %12s' -; fi
  done
  printf '   %s\n' "-"
}

row() { # text key [low]
  local cells=() p best who ours last
  for p in "${servers[@]}"; do cells+=("$(cell "$p" "$2")"); done
  IFS='|' read -r best who <<<"$(best_peer "$2" "${3:-}")"
  ours="${figure[ours,$2]:-}"
  last=$(ratio "$ours" "$best")
  [ "$last" = - ] || last+="${who:+ vs $who}"
  if [ "$2" = echo_large ] && [ -n "${figure[websocketpp,$2]:-}" ]; then
    last+="; $(ratio "$ours" "${figure[websocketpp,$2]}") vs websocketpp"
  fi
  printf '%-44s' "$1"
  printf ' %12s' "${cells[@]}"
  printf '   %s\n' "$last"
}

echo
printf '%-44s' "workload"
for server in "${servers[@]}"; do printf ' %12s' "${label[$server]}"; done
printf '   %s\n' "ours ÷ best peer"
is_selected echo_small && row "echo 100 conns x 32 B text (msg/s)" echo_small
is_selected echo_1000 && row "echo 1000 conns x 32 B text (msg/s)" echo_1000
is_selected echo_large && row "echo 10 conns x 64 KiB binary (msg/s)" echo_large
is_selected handshake && row "connect+handshake+close, 8 workers (/s)" handshake
if is_selected idle; then
  row "idle $idle_connections conns: server RSS (KiB/conn)" idle_rss low
  row "idle $idle_connections conns: server CPU (%)" idle_cpu low
  if [ "$have_ours" = 1 ]; then
    ours_row "idle $idle_tls_connections conns, ours TLS: RSS (KiB/conn)" idle_rss
    ours_row "idle $idle_tls_connections conns, ours TLS: CPU (%)" idle_cpu
  fi
fi
printf '%-44s' "others_cpu_pct, highest"
for server in "${servers[@]}"; do printf ' %12s' "${others[$server]:--}"; done
printf '\n'
echo "(rates: higher is better; idle memory and CPU: lower is better; CPU is a share of one core)"
[ "${#flawed[@]}" = 0 ] || echo "(!: a run of that measurement failed or saw errors; see its lines above)"
exit "$failed"
