#!/usr/bin/env bash
# The program without a window: start, TLS handshake with openssl s_client, clean stop on
# SIGTERM and SIGINT, and one clear line on standard error for each start failure.
set -euo pipefail
program="$1"
make_cert="$2"
work="$(mktemp -d)"
pid=""
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
free_port() { node -e 's=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
wait_for_line() { # file text
  for _ in $(seq 1 200); do grep -qF "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  fail "no line '$2' in $1: $(cat "$1")"
}
start() { # port [extra args...]
  local port="$1"; shift
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --port "$port" "$@" >out.txt 2>err.txt &
  pid=$!
}
stop_with() { # signal
  kill "-$1" "$pid"
  local code=0
  wait "$pid" || code=$?
  pid=""
  [ "$code" -eq 0 ] || fail "exit code $code after SIG$1: $(cat err.txt)"
}
expect_start_error() { # description text port [args...]
  local what="$1" text="$2"; shift 2
  local code=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 "$program" --headless --port "$@" >out.txt 2>err.txt || code=$?
  [ "$code" -ne 0 ] && [ "$code" -ne 124 ] || fail "$what: exit code $code"
  [ "$(wc -l <err.txt)" -eq 1 ] || fail "$what: expected one line on stderr, got: $(cat err.txt)"
  grep -qF -- "$text" err.txt || fail "$what: stderr lacks '$text': $(cat err.txt)"
  grep -q "#Server Started" out.txt && fail "$what: start line written"
  echo "ok: $what -> $(cat err.txt)"
}

# The certificate script gives the key its mode when it creates the file, not afterwards: with
# a chmod that does nothing and a umask that would leave it readable, it is still 0600.
mkdir fakebin
printf '#!/bin/sh\nexit 0\n' > fakebin/chmod
/bin/chmod +x fakebin/chmod
(umask 022 && PATH="$PWD/fakebin:$PATH" "$make_cert" . >/dev/null)
[ "$(stat -c %a qel.pem)" = 600 ] || fail "qel.pem was created with mode $(stat -c %a qel.pem)"
echo "ok: the certificate script creates qel.pem with mode 0600"
port="$(free_port)"

# No display: headless without asking.
start "$port"
wait_for_line out.txt "#Server Started: 127.0.0.1:$port"
subject="$(openssl s_client -connect "127.0.0.1:$port" -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256)"
expected="$(openssl x509 -in qel.pem -noout -fingerprint -sha256)"
[ "$subject" = "$expected" ] || fail "s_client saw '$subject', qel.pem holds '$expected'"
echo "ok: TLS handshake shows the certificate of qel.pem"
stop_with TERM
grep -qx "#Server Stopped" out.txt || fail "no stop line: $(cat out.txt)"
echo "ok: SIGTERM stops cleanly"

# The port is free again and a second run works; SIGINT stops it too.
start "$port" --headless
wait_for_line out.txt "#Server Started: 127.0.0.1:$port"
stop_with INT
grep -qx "#Server Stopped" out.txt || fail "no stop line after SIGINT"
echo "ok: restarted on the same port, SIGINT stops cleanly"
grep -q "Warning" out.txt && fail "a warning for a key of mode 0600: $(cat out.txt)"

# A key that group or others may read: one warning line at start, and the server runs.
chmod 644 qel.pem
start "$port"
wait_for_line out.txt "#Server Started: 127.0.0.1:$port"
stop_with TERM
[ "$(grep -c "Warning" out.txt)" -eq 1 ] || fail "expected one warning line: $(cat out.txt)"
grep -qx "#Warning: key file qel.pem is open to group or others (mode 0644); run chmod 600 qel.pem" out.txt ||
  fail "warning line: $(cat out.txt)"
echo "ok: a key of mode 0644 is warned about"
chmod 600 qel.pem

# With an RSA certificate TLS 1.2 could use RSA key transport: only ECDHE with AEAD suites are
# agreed to, and TLS 1.3.
mv qel.pem ec.pem
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout rsa-key.pem -out rsa-cert.pem 2>/dev/null
(umask 077 && cat rsa-key.pem rsa-cert.pem > qel.pem)
start "$port"
wait_for_line out.txt "#Server Started: 127.0.0.1:$port"
suite() { # the suite s_client settled on, "(NONE)" or nothing when the handshake failed
  { openssl s_client -connect "127.0.0.1:$port" "$@" </dev/null 2>/dev/null || true; } |
    sed -n 's/.*Cipher is \([^ ]*\).*/\1/p' | head -1
}
for refused in AES128-SHA AES256-GCM-SHA384 ECDHE-RSA-AES128-SHA DHE-RSA-AES128-GCM-SHA256; do
  got="$(suite -tls1_2 -cipher "$refused")"
  [ "$got" = "(NONE)" ] || [ -z "$got" ] || fail "TLS 1.2 with $refused was accepted ($got)"
done
for accepted in ECDHE-RSA-AES128-GCM-SHA256 ECDHE-RSA-CHACHA20-POLY1305; do
  [ "$(suite -tls1_2 -cipher "$accepted")" = "$accepted" ] || fail "TLS 1.2 with $accepted was refused"
done
[ "$(suite -tls1_3)" = "TLS_AES_256_GCM_SHA384" ] || fail "TLS 1.3 was refused"
stop_with TERM
mv ec.pem qel.pem
echo "ok: RSA certificate: key transport, CBC and finite-field DHE refused; ECDHE with GCM or ChaCha20 and TLS 1.3 taken"

# Start failures.
expect_start_error "non-numeric port" "'84x3' is not a valid integer value" 84x3
node -e 'require("net").createServer().listen(+process.argv[1],"127.0.0.1")' "$port" &
blocker=$!
sleep 0.3
expect_start_error "port in use" "already in use" "$port"
kill "$blocker"
mv qel.pem good.pem
expect_start_error "missing qel.pem" "qel.pem" "$port"
echo "garbage" > qel.pem
expect_start_error "unreadable qel.pem" "qel.pem" "$port"
openssl pkey -in good.pem -aes256 -passout pass:secret > qel.pem
openssl x509 -in good.pem >> qel.pem
expect_start_error "key needs a pass phrase" "key file" "$port"

"$program" --help | grep -q -- "--port PORT" || fail "--help does not mention --port"
echo "all headless checks passed"
