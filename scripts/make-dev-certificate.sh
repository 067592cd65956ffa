#!/usr/bin/env bash
# Creates a self-signed development certificate qel.pem (key and certificate in one file)
# for localhost and 127.0.0.1 in the given folder, unless one is already there.
set -euo pipefail
dir="${1:-.}"
pem="$dir/qel.pem"
if [ -e "$pem" ] || [ -L "$pem" ]; then
  exit 0
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
  -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
# The key is readable by its owner only from its first byte on; an existing file or link is
# never written through.
(umask 077 && set -C && cat "$tmp/key.pem" "$tmp/cert.pem" > "$pem")
echo "Created a self-signed development certificate: $pem (localhost, 127.0.0.1)"
