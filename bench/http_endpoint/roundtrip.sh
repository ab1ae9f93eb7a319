#!/usr/bin/env bash
# Sequential "SignExternal" requests (a body of 15000 characters, an EC P-256 key) to the running
# program, against the floor measured in the same run: the same client's round trip to a one-thread
# server on loopback, plus one bare ECDSA signature of the same data.
#   bench/http_endpoint/roundtrip.sh [--ocsp] [BUILD-FOLDER] [benchmark options...]
# --ocsp: the key's certificate names an OCSP responder on loopback (endpoint_ocsp_key), which the
# program asks before its first signature and then answers from its cache; without it, the demo
# key, whose certificate names no revocation source. QUILLMARK_OLD_BUILD=FOLDER: the program of
# that build folder (an earlier version) takes its turn in the same loop, with the same key.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
ocsp=
if [ "${1:-}" = --ocsp ]; then
  ocsp=1
  shift
fi
build=$(cd "${1:-$source_dir/build}" && pwd)
shift || true
if [ -n "$ocsp" ]; then
  keys=$(mktemp -d)
  coproc responder { "$build/bench/endpoint_ocsp_key" "$keys" demo-2026; }
  read -r ready <&"${responder[0]}"
  [ "$ready" = ready ] || { echo "the OCSP responder did not start" >&2; exit 1; }
  export QUILLMARK_ENDPOINT_KEY=$keys
fi
source "$source_dir/bench/http_endpoint/program.sh" "$build" "$source_dir"
"$build/bench/endpoint_roundtrip_bench" "$@"
if [ -n "$ocsp" ]; then
  # Its input closed, the responder says how often it was asked, and ends.
  eval "exec ${responder[1]}>&-"
  cat <&"${responder[0]}" || true
  rm -rf "$keys"
fi
