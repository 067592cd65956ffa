#!/usr/bin/env bash
# Sets up, builds and runs the program from the repository root: the window where there is a
# display, headless otherwise. Extra arguments go to the program (--headless, --host, --port).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default >/dev/null
scripts/make-dev-certificate.sh .
exec build/app/vantorel "$@"
