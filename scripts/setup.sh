#!/usr/bin/env bash
# Installs what the project builds and tests with (Debian 12), then the pinned npm packages.
# Quiet and quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libssl-dev openssl zlib1g-dev libboost-dev libcurl4-openssl-dev
  qt6-base-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libwebsocketpp-dev
  clang libclang-rt-14-dev
  curl chromium iproute2 util-linux
  nghttp2-client nghttp2-server  # nghttp, h2load and nghttpd: the HTTP/2 reference peer and load tool
)
# Node.js may come from elsewhere with npm inside; take Debian's only when the commands are missing.
command -v node >/dev/null || PACKAGES+=(nodejs)
command -v npm >/dev/null || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --silent
fi

# Browser builds that npm ci cannot install (see the script).
scripts/fetch-browser-packages.sh
