# Shell helpers the load scripts share: free loopback ports and waiting for a server to listen.
# Sourced, not run.

listening() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }

free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))
    listening "$p" || { echo "$p"; return; }
  done
  echo "no free port found" >&2
  return 1
}

# Waits until `port` listens while process `pid` lives (at most `tries` × 50 ms).
wait_listening() {
  local port="$1" pid="$2" tries="${3:-100}"
  for _ in $(seq 1 "$tries"); do
    listening "$port" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}
