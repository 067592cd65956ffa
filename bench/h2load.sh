#!/usr/bin/env bash
# HTTP/2 load: h2load (10 clients x 10 streams, one thread) fetching a 20 KB file from nghttpd
# (Debian's nghttp2-server, one worker) and, when given, from our server, plain with the
# prior-knowledge preface and over TLS with ALPN h2. Prints the medians of RUNS runs in
# requests and MB per second per server and the ratio ours / nghttpd. Then drives the
# conformance runner's flood cases (robust.*) against each server FLOOD_LOOPS times and prints
# the server's RSS before and after each loop: it should stay flat.
#
#   bench/h2load.sh
#   OURS_PLAIN='build/examples/http2_server --port {port} --root {docroot}' \
#   OURS_TLS='build/examples/http2_server --port {port} --root {docroot} --cert {pem} --key {pem}' bench/h2load.sh
#
# OURS_PLAIN / OURS_TLS: our server's command line; {port} (a free port chosen here), {docroot}
# (the folder holding 20k.bin) and {pem} (a development certificate and key, one file) are
# filled in. A command without {port} listens on OURS_PORT / OURS_TLS_PORT. The command is run
# with exec, so its process is the one measured. Bounded: REQUESTS (default 200000) per run,
# RUNS (3), each run killed after RUN_TIMEOUT (60) seconds (DURATION=s measures for s seconds
# instead of counting); FLOOD_LOOPS (5, 0 for none) passes of the flood cases, each bounded by
# the runner; MODES ("plain tls") picks the modes measured.
# Servers and loads run under nice -n 19; everything started here is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

requests="${REQUESTS:-200000}"
runs="${RUNS:-3}"
run_timeout="${RUN_TIMEOUT:-60}"
flood_loops="${FLOOD_LOOPS:-5}"
modes="${MODES:-plain tls}"
# DURATION (seconds) measures for that long after a 1 s warm-up instead of counting requests.
bound="-n $requests"
[ -n "${DURATION:-}" ] && bound="-D $DURATION --warm-up-time 1"
nghttpd="$(command -v nghttpd || echo /usr/sbin/nghttpd)"
runner=tests/e2e/h2_conformance.mjs
for tool in "$nghttpd" h2load node; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

docroot="$work/www"
mkdir -p "$docroot"
head -c 20480 /dev/urandom >"$docroot/20k.bin"
scripts/make-dev-certificate.sh "$work" >/dev/null
pem="$work/qel.pem"

# shellcheck source=bench/ports.sh
. bench/ports.sh

# Runs a command line in the background and waits until `port` listens; sets server_pid.
start_server() {
  local port="$1" cmd="$2"
  nice -n 19 bash -c "exec $cmd" >"$work/server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_listening "$port" "$server_pid" 200 && return 0
  echo "server did not listen on 127.0.0.1:$port: $cmd" >&2
  sed 's/^/    /' "$work/server.log" >&2
  return 1
}

stop_server() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

# h2load's "finished in 1.6s, 125793.28 req/s, 2.40GB/s" as "req_per_s MB_per_s".
rates() {
  sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s, \([0-9.]*\)\([KMG]\)B\/s.*/\1 \2 \3/p' |
    awk '{ f = ($3 == "G") ? 1024 : ($3 == "K") ? 1 / 1024 : 1; printf "%.0f %.1f\n", $1, $2 * f }'
}

declare -A figure
failed=0

# load NAME MODE URL: RUNS runs of h2load, medians into figure[NAME,MODE,rps|mbs].
load() {
  local name="$1" mode="$2" url="$3" out r rps=() mbs=() line
  for r in $(seq 1 "$runs"); do
    # shellcheck disable=SC2086
    out=$(timeout "$run_timeout" nice -n 19 h2load -c 10 -m 10 $bound -t 1 -T "$run_timeout" "$url" 2>&1) || true
    line=$(rates <<<"$out")
    if [ -z "$line" ] || ! grep -q ' 0 failed, 0 errored, 0 timeout' <<<"$out"; then
      echo "    run $r against $name ($mode) did not complete: $(grep -E '^requests:' <<<"$out" || echo 'no result')" >&2
      failed=1
      continue
    fi
    echo "    run $r: ${line% *} req/s, ${line#* } MB/s"
    rps+=("${line% *}")
    mbs+=("${line#* }")
  done
  figure[$name,$mode,rps]=$(printf '%s\n' "${rps[@]}" | median)
  figure[$name,$mode,mbs]=$(printf '%s\n' "${mbs[@]}" | median)
}

rss_kib() { ps -o rss= -p "$1" | tr -d ' '; }

# floods NAME MODE PID PORT: the runner's robust.* cases FLOOD_LOOPS times, the server's RSS
# before the first pass and after each.
floods() {
  local name="$1" mode="$2" pid="$3" port="$4" tls_flag="" seen verdicts=""
  [ "$flood_loops" -gt 0 ] || return 0
  [ "$mode" = tls ] && tls_flag=--tls
  seen=("$(rss_kib "$pid")")
  for _ in $(seq 1 "$flood_loops"); do
    # shellcheck disable=SC2086
    verdicts=$(timeout 300 nice -n 19 node "$runner" --port "$port" $tls_flag --only robust. 2>&1 | tail -1) || true
    seen+=("$(rss_kib "$pid")")
  done
  echo "    RSS (KiB) before the floods and after each of $flood_loops passes: ${seen[*]} (last pass: $verdicts)"
  figure[$name,$mode,rss]="${seen[0]} / ${seen[1]} / ${seen[-1]}"
}

# measure NAME MODE COMMAND-TEMPLATE [FIXED-PORT]
measure() {
  local name="$1" mode="$2" template="$3" fixed_port="${4:-}" port cmd scheme=http
  if [[ "$template" == *"{port}"* ]]; then port=$(free_port); else port="$fixed_port"; fi
  [ -n "$port" ] || { echo "$name ($mode): no {port} in the command and no port given" >&2; failed=1; return; }
  cmd=${template//\{port\}/$port}
  cmd=${cmd//\{docroot\}/$docroot}
  cmd=${cmd//\{pem\}/$pem}
  [ "$mode" = tls ] && scheme=https
  echo "$name ($mode): $cmd"
  start_server "$port" "$cmd" || { failed=1; return; }
  local pid="$server_pid"
  load "$name" "$mode" "$scheme://127.0.0.1:$port/20k.bin"
  floods "$name" "$mode" "$pid" "$port"
  stop_server "$pid"
}

echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores; $(nghttpd --version 2>&1 | head -1)"
echo "h2load -c 10 -m 10 $bound -t 1, $runs runs, medians; 20 KB file"
nghttpd_cmd="$nghttpd -a 127.0.0.1 -n 1 -d {docroot} {port}"
wants() { [[ " $modes " == *" $1 "* ]]; }
wants plain && measure nghttpd plain "$nghttpd_cmd --no-tls"
wants tls && measure nghttpd tls "$nghttpd_cmd {pem} {pem}"
wants plain && [ -n "${OURS_PLAIN:-}" ] && measure ours plain "$OURS_PLAIN" "${OURS_PORT:-}"
wants tls && [ -n "${OURS_TLS:-}" ] && measure ours tls "$OURS_TLS" "${OURS_TLS_PORT:-}"

echo
printf '%-8s %-6s %10s %10s %8s   %s\n' server mode 'req/s' 'MB/s' ratio 'RSS KiB: before floods / after 1st / after last'
for mode in plain tls; do
  for name in nghttpd ours; do
    rate="${figure[$name,$mode,rps]:-}"
    [ -n "$rate" ] || continue
    ratio=-
    if [ "$name" = ours ] && [ -n "${figure[nghttpd,$mode,rps]:-}" ]; then
      ratio=$(awk -v a="$rate" -v b="${figure[nghttpd,$mode,rps]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    fi
    printf '%-8s %-6s %10s %10s %8s   %s\n' "$name" "$mode" "$rate" "${figure[$name,$mode,mbs]}" "$ratio" "${figure[$name,$mode,rss]:-}"
  done
done
exit "$failed"
