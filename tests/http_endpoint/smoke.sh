#!/usr/bin/env bash
# Smoke test of the local endpoint as a caller sees it: the program starts in endpoint mode with a
# demo key of its own, the curl command signs a text, openssl checks the signature, and an unknown
# method is refused. Everything runs on loopback and stops by itself.
#   smoke.sh BUILD-FOLDER SOURCE-FOLDER
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'kill "$program" 2>/dev/null || true; wait "$program" 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data QT_QPA_PLATFORM=offscreen
"$source/scripts/demo-setup.sh" "$build" >/dev/null

port=$((20000 + RANDOM % 20000))
"$build/quillmark" HTTPSERVER "$port" >"$work/journal.txt" 2>&1 &
program=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

text='Платіжне доручення № 1'
data=$(printf '%s' "$text" | base64 -w0)
curl -s --max-time 30 -D "$work/headers" -o "$work/signature.b64" \
  --data-binary "$data" "http://127.0.0.1:$port/SignExternal?demo-2026&${#data}"
head -n 1 "$work/headers" | grep -q '^HTTP/1.1 200 OK' || { cat "$work/headers" "$work/journal.txt"; exit 1; }
base64 -d "$work/signature.b64" >"$work/signature.der"
printf '%s' "$text" | iconv -f UTF-8 -t CP1251 >"$work/data.bin"
openssl cms -verify -binary -inform DER -in "$work/signature.der" -content "$work/data.bin" \
  -CAfile "$XDG_CONFIG_HOME/Vesk/trusted-ca/quillmark-demo-ca.pem" -out /dev/null 2>"$work/verify.txt"
grep -q 'Verification successful' "$work/verify.txt"

reply=$(curl -s --max-time 30 -X PUT -D "$work/headers" "http://127.0.0.1:$port/x")
head -n 1 "$work/headers" | grep -q '^HTTP/1.1 203 ERROR'
[ "$(printf '%s' "$reply" | base64 -d)" = "Unknown command) : PUT" ]
echo "1 passed, 0 failed"
