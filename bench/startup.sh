#!/usr/bin/env bash
# Start-up time and peak memory of the program, side by side with a bare Qt window holding as
# many widgets, offscreen. Time: process start until the window has been shown and its start
# sequence has run (the program then closes itself). Medians over several runs.
#   bench/startup.sh [runs]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}

cmake --build build --target quillmark bare_window >/dev/null
export QT_QPA_PLATFORM=offscreen QUILLMARK_QUIT_AFTER_SHOW=1
program=(build/quillmark)
bare=(build/bench/bare_window)

# A private settings folder, so the measurement does not touch the user's settings.
XDG_CONFIG_HOME=$(mktemp -d)
export XDG_CONFIG_HOME
trap 'rm -rf "$XDG_CONFIG_HOME"' EXIT

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

peak_kib() {
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1
  done | median
}

hyperfine --warmup 3 --runs "$runs" --export-json /tmp/quillmark-startup.json \
  -n quillmark "${program[*]}" -n bare_window "${bare[*]}" >/dev/null

read -r program_ms bare_ms < <(python3 - <<'PY'
import json, statistics
results = json.load(open('/tmp/quillmark-startup.json'))['results']
print(' '.join('%.1f' % (statistics.median(r['times']) * 1000) for r in results))
PY
)
program_kib=$(peak_kib "${program[@]}")
bare_kib=$(peak_kib "${bare[@]}")

printf '%-12s %14s %16s\n' "" "median start" "median peak RSS"
printf '%-12s %11s ms %13.1f MB\n' quillmark "$program_ms" "$(echo "$program_kib / 1024" | bc -l)"
printf '%-12s %11s ms %13.1f MB\n' bare_window "$bare_ms" "$(echo "$bare_kib / 1024" | bc -l)"
printf 'ratio of start times: %.2f (goal: at most 1.5); peak memory goal: below 40 MB\n' \
  "$(echo "$program_ms / $bare_ms" | bc -l)"
