#!/usr/bin/env bash
# Fetches the browser packages that cannot come through `npm ci` into third_party_cache/.
# RTCMultiConnection's npm package depends on a server we do not use, so only its tarball is
# fetched (no dependencies), checked against the pinned integrity, and its browser build extracted.
# Quiet and quick when the extracted files are already there and verified.
set -euo pipefail
cd "$(dirname "$0")/.."

CACHE="${QEL_BROWSER_CACHE:-third_party_cache}"

# name version integrity file-in-package
PINNED=(
  "rtcmulticonnection 3.6.9 sha512-7TEjH4AVJXkoQZnK/3XLrR9M6Hi7xhiWGLELvFtpMC9d8nOsHb1p5lol89Hgs978NueoC2f6sF55qNAMtdLbzw== dist/RTCMultiConnection.min.js"
)

integrity_of() { # npm's "sha512-<base64>" form of a file's digest
  echo "sha512-$(openssl dgst -sha512 -binary "$1" | base64 -w0)"
}

fetch_one() {
  local name="$1" version="$2" integrity="$3" member="$4"
  local dir="$CACHE/$name-$version"
  local tarball="$dir/$name-$version.tgz"
  local stamp="$dir/.verified"
  local out
  out="$dir/$(basename "$member")"

  if [ -f "$out" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$integrity" ]; then
    return 0
  fi
  mkdir -p "$dir"
  rm -f "$stamp" "$out"
  if [ ! -f "$tarball" ] || [ "$(integrity_of "$tarball")" != "$integrity" ]; then
    rm -f "$tarball"
    echo "Fetching $name@$version"
    npm pack "$name@$version" --pack-destination "$dir" --silent >/dev/null
  fi
  local actual
  actual="$(integrity_of "$tarball")"
  if [ "$actual" != "$integrity" ]; then
    echo "error: $tarball has integrity $actual, expected $integrity" >&2
    rm -f "$tarball"
    exit 1
  fi
  tar -xzf "$tarball" -C "$dir" --strip-components=1 "package/$member"
  mv "$dir/$member" "$out"
  rm -rf "$dir/${member%%/*}"
  echo "$integrity" >"$stamp"
}

for entry in "${PINNED[@]}"; do
  # shellcheck disable=SC2086
  fetch_one $entry
done
