#!/usr/bin/env bash
# Configures and builds one preset (default, asan or tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
cmake --preset "$preset" -DQEL_BUILD_APP=ON "$@" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
