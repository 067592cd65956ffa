#!/usr/bin/env bash
# Builds the default preset and records what 1000 idle accepted connections cost the server
# over 30 seconds (CPU as a share of one core). Loopback only; stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default >/dev/null
echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores"
build/bench/idle_cost --connections "${1:-1000}" --seconds "${2:-30}"
