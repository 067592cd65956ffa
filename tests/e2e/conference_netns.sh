#!/usr/bin/env bash
# Runs the browser conference test with the program and Chromium inside a network namespace that
# has only the loopback interface, so WebRTC never reaches another interface.
# Usage: conference_netns.sh PROGRAM MAKE_CERT_SCRIPT [http2]   (needs root for the namespace)
set -euo pipefail
script="$(cd "$(dirname "$0")" && pwd)/chromium_conference.mjs"
exec unshare --net bash -c 'ip link set lo up && exec node "$0" "$@"' "$script" "$@"
