#!/usr/bin/env bash
# Sequential "SignExternal" requests (a body of 15000 characters, an EC P-256 demo key) to the
# running program, against the floor measured in the same run: the same client's round trip to a
# one-thread server on loopback, plus one bare ECDSA signature of the same data.
#   bench/http_endpoint/roundtrip.sh [BUILD-FOLDER] [benchmark options...]
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
shift || true
source "$source_dir/bench/http_endpoint/program.sh" "$build" "$source_dir"
"$build/bench/endpoint_roundtrip_bench" "$@"
