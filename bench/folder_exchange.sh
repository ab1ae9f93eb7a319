#!/usr/bin/env bash
# The exchange folder as a caller sees it: the time from a request file's rename into the folder
# to its result file (median of N requests), and the program's CPU use while it watches an empty
# folder. The program runs offscreen with a demo key and settings of its own.
#   bench/folder_exchange.sh [requests] [idle-seconds]   (default 50 and 60)
set -euo pipefail
cd "$(dirname "$0")/.."
requests=${1:-50}
idle=${2:-60}

cmake --build build --target quillmark demo-key >/dev/null
work=$(mktemp -d)
trap 'kill "$program" 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data QT_QPA_PLATFORM=offscreen
scripts/demo-setup.sh build >/dev/null
folder=$work/exchange
mkdir -p "$folder"
{
  printf '"Exchange Catalog 1"="%s"\n' "$folder"
  printf '"File Exchange activated"=dword:00000001\n'
} >>"$XDG_CONFIG_HOME/Vesk/User_Quillmark.reg"

build/quillmark >"$work/journal.txt" 2>&1 &
program=$!
for _ in $(seq 100); do
  grep -q 'Ключ готовий до роботи' "$work/journal.txt" && break
  sleep 0.1
done

request=$work/request.bin
printf 'SignExternal\r\ndemo-2026\r\nПлатіжне доручення\r\n' | iconv -f UTF-8 -t CP1251 >"$request"
times=()
for i in $(seq "$requests"); do
  rm -f "$folder/ZBRT_Sign_Result.txt"
  cp "$request" "$folder/.request.tmp"
  # Requests arrive at any moment of the 500 ms folder tick, not right after the last answer.
  sleep "$(printf '0.%03d' $((RANDOM % 500)))"
  start=$(date +%s%N)
  mv "$folder/.request.tmp" "$folder/ZBRT_Sign_Data.txt"
  until [ -e "$folder/ZBRT_Sign_Result.txt" ]; do sleep 0.001; done
  times+=($(( ($(date +%s%N) - start) / 1000000 )))
  [ -s "$folder/ZBRT_Sign_Result.txt" ] || { echo "request $i gave an empty result"; exit 1; }
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')

ticks() { awk '{ print $14 + $15 }' "/proc/$program/stat"; }
before=$(ticks)
sleep "$idle"
after=$(ticks)
hz=$(getconf CLK_TCK)
cpu=$(echo "($after - $before) * 100 / $hz / $idle" | bc -l)

printf 'rename to result: median %s ms over %s requests (goal: at most 500 + 50 ms)\n' "$median" "$requests"
printf 'idle CPU over %s s: %.2f %% of one core (goal: under 1 %%)\n' "$idle" "$cpu"
