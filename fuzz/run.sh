#!/usr/bin/env bash
# Builds the fuzzers (in the sanitizer build, build-asan/: clang with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer; ./test.sh has built them already) and runs each for a bounded
# time, starting from its seed inputs in fuzz/seeds/NAME/ (what it finds is kept in
# build-asan/corpus/NAME/). A crash, a sanitizer report, a leak or a time-out fails the run; the
# input that caused it is left in build-asan/crashes/.
#   fuzz/run.sh [seconds per fuzzer] [fuzzer names...]     (default: 20 s, every fuzzer)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true

cmake --preset asan >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

out=build-asan
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for seeds in fuzz/seeds/*/; do names+=("$(basename "$seeds")"); done
fi
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp
mkdir -p $out/crashes
failed=()
for name in "${names[@]}"; do
  echo "== $name: $seconds с"
  mkdir -p "$out/corpus/$name"
  if ! "$out/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/crashes/$name-" "$out/corpus/$name" "fuzz/seeds/$name" \
      >"$out/$name.log" 2>&1; then
    tail -n 40 "$out/$name.log"
    failed+=("$name")
  else
    grep -E '^stat::number_of_executed_units|^Done' "$out/$name.log" | tr '\n' ' '
    echo
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Фазинг знайшов помилки: ${failed[*]}"
  exit 1
fi
