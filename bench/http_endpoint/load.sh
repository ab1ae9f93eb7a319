#!/usr/bin/env bash
# Load on the running program: many callers sign at once for a while (16 for 20 s unless told).
# Every reply must be 200, 204 or the endpoint's 203 refusal, the program must still be running and
# answer afterwards, and its connection threads must stay within their bound. Memory: a warm-up
# load of 2 s first (the key read, the library's pages, the journal filled), then the load; 3 s
# after it the memory must be back within 10 % of what it was before it.
#   bench/http_endpoint/load.sh [BUILD-FOLDER] [clients] [seconds]
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
clients=${2:-16}
seconds=${3:-20}
# The server's own bound: a thread for each of 100 connections and 16 more refused with a reply.
thread_bound=116
source "$source_dir/bench/http_endpoint/program.sh" "$build" "$source_dir"

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$program/status"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$program/status"; }
# A thread may end between the listing and the reading of its name: that is no failure.
connection_threads() {
  local count
  count=$(grep -l '^http-connection' /proc/"$program"/task/*/comm 2>/dev/null | wc -l) || true
  echo "$count"
}
idle_threads=$(threads)
idle=$(rss)
"$build/bench/endpoint_load_client" "$clients" 2 >/dev/null 2>&1 || true
sleep 1
before=$(rss)
"$build/bench/endpoint_load_client" "$clients" "$seconds" >"$work/load.txt" 2>&1 &
client=$!
most=0
most_total=0
sampled=0
while kill -0 "$client" 2>/dev/null; do
  now=$(connection_threads)
  total=$(threads)
  [ "$now" -gt "$most" ] && most=$now
  [ "$total" -gt "$most_total" ] && most_total=$total
  sampled=$((sampled + 1))
  sleep 0.05
done
status=0
wait "$client" || status=$?
at_end=$(rss)
sleep 3
last=$(rss)
cat "$work/load.txt"

failed=0
[ "$status" -eq 0 ] || { echo "Не всі відповіді були 200, 204 або 203"; failed=1; }
kill -0 "$program" 2>/dev/null || { echo "Програма не працює"; failed=1; }
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$QUILLMARK_ENDPOINT_PORT/")
[ "$code" = 200 ] || { echo "Програма не відповідає після навантаження ($code)"; failed=1; }
echo "Потоки з'єднань: щонайбільше $most (межа $thread_bound; $sampled вимірів); усіх потоків програми: $idle_threads до навантаження, щонайбільше $most_total"
[ "$most" -le "$thread_bound" ] || { echo "Потоків з'єднань більше за межу"; failed=1; }
growth=$(echo "scale=1; ($last - $before) * 100 / $before" | bc)
echo "Пам'ять: ${idle} КіБ до першого запиту, ${before} КіБ після розігріву, ${at_end} КіБ наприкінці, ${last} КіБ через 3 с після (${growth} %)"
if [ $(( (last - before) * 10 > before )) -eq 1 ]; then
  echo "Пам'ять не повернулася в межі 10 %"
  failed=1
fi
exit "$failed"
