#!/usr/bin/env bash
# Start-up time and peak memory of the program, side by side with a bare Qt window holding as
# many widgets, offscreen. Time: process start until the window has been shown and its start
# sequence has run (the program then closes itself). The two are timed in short rounds by turns,
# so that the load of a shared machine, which changes from second to second, falls on both alike.
#   bench/startup.sh [rounds]   (default 10, of 5 runs each)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-10}

cmake --build build --target quillmark bare_window >/dev/null
export QT_QPA_PLATFORM=offscreen QUILLMARK_QUIT_AFTER_SHOW=1
program=build/quillmark
bare=build/bench/bare_window

# A private settings folder, so the measurement does not touch the user's settings.
XDG_CONFIG_HOME=$(mktemp -d)
export XDG_CONFIG_HOME
trap 'rm -rf "$XDG_CONFIG_HOME"' EXIT

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

peak_kib() {
  for _ in $(seq 10); do
    /usr/bin/time -f '%M' "$1" 2>&1 >/dev/null | tail -n 1
  done | median
}

# A round: hyperfine runs the program and the bare window a few times each, without a shell
# between. Rounds follow one another, so that both see the same load; the ratio is the median of
# the rounds' ratios of median times.
results=$(mktemp)
json=$(mktemp)
for _ in $(seq "$rounds"); do
  hyperfine -N --warmup 1 --runs 5 --export-json "$json" "$program" "$bare" >/dev/null 2>&1
  python3 -c '
import json, statistics, sys
program, bare = (statistics.median(r["times"]) * 1000 for r in json.load(open(sys.argv[1]))["results"])
print("%.3f %.3f %.4f" % (program, bare, program / bare))' "$json" >>"$results"
done

column() { awk -v c="$1" '{ print $c }' "$results" | median; }
quartile() { awk '{ print $3 }' "$results" | sort -g | awk -v p="$1" '{ a[NR] = $1 } END { print a[int((NR - 1) * p) + 1] }'; }
printf '%-12s %14s %16s\n' "" "median start" "median peak RSS"
printf '%-12s %11.1f ms %13.1f MB\n' quillmark "$(column 1)" "$(echo "$(peak_kib "$program") / 1024" | bc -l)"
printf '%-12s %11.1f ms %13.1f MB\n' bare_window "$(column 2)" "$(echo "$(peak_kib "$bare") / 1024" | bc -l)"
printf 'ratio of start times, median of %d rounds: %.2f (quartiles %.2f and %.2f; goal: at most 1.5)\n' \
  "$rounds" "$(column 3)" "$(quartile 0.25)" "$(quartile 0.75)"
echo "peak memory goal: below 40 MB"
rm -f "$results" "$json"
