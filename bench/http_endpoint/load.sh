#!/usr/bin/env bash
# Load on the running program: 16 callers sign at once for 20 s. Every reply must be 200 or 204,
# the program must still be running and answer afterwards, and its memory at the end must be
# within 10 % of its memory after the first second.
#   bench/http_endpoint/load.sh [BUILD-FOLDER] [clients] [seconds]
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
clients=${2:-16}
seconds=${3:-20}
source "$source_dir/bench/http_endpoint/program.sh" "$build" "$source_dir"

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$program/status"; }
"$build/bench/endpoint_load_client" "$clients" "$seconds" >"$work/load.txt" 2>&1 &
client=$!
sleep 1
first=$(rss)
status=0
wait "$client" || status=$?
last=$(rss)
cat "$work/load.txt"

failed=0
[ "$status" -eq 0 ] || { echo "Не всі відповіді були 200 або 204"; failed=1; }
kill -0 "$program" 2>/dev/null || { echo "Програма не працює"; failed=1; }
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$QUILLMARK_ENDPOINT_PORT/")
[ "$code" = 200 ] || { echo "Програма не відповідає після навантаження ($code)"; failed=1; }
growth=$(echo "scale=1; ($last - $first) * 100 / $first" | bc)
echo "Пам'ять: ${first} КіБ після першої секунди, ${last} КіБ наприкінці (${growth} %)"
if [ $(( (last - first) * 10 > first )) -eq 1 ]; then
  echo "Пам'ять зросла більш ніж на 10 %"
  failed=1
fi
exit "$failed"
