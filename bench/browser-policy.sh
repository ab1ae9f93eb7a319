#!/usr/bin/env bash
# The administrators' command quillmark-browser-policy writing the policy for many origins, on a
# folder that stands for /: each round writes them anew; prints each round's wall-clock time and
# the processor time its processes took (user and system), and the medians. On a busy machine the
# wall-clock time is mostly waiting for a processor.
#   bench/browser-policy.sh [origins] [rounds]     (default: 10000 origins, 5 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
origins=${1:-10000}
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{
  echo '[endpoint]'
  printf 'allowed_origins='
  awk -v n="$origins" 'BEGIN { for (i = 1; i <= n; i++) printf "https://portal%d.example:%d, ", i, 1000 + i % 60000 }'
  echo
} >"$work/deployment.ini"
real=()
cpu=()
TIMEFORMAT='%R %U %S'
for _ in $(seq "$rounds"); do
  rm -rf "$work/root"
  mkdir -p "$work/root/etc" "$work/root/var/lib"
  read -r wall user system < <({ time sh data/quillmark-browser-policy write --deployment "$work/deployment.ini" \
    --root "$work/root" >/dev/null; } 2>&1)
  real+=("$wall")
  cpu+=("$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'; }
echo "$origins origins; wall-clock s per round: ${real[*]}; processor s: ${cpu[*]}"
echo "median: $(median "${real[@]}") s wall-clock, $(median "${cpu[@]}") s processor"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
