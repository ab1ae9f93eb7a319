#!/usr/bin/env bash
# Builds the fuzzers (the `fuzz` preset: clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz/) and runs each for a bounded time, starting from its
# seed inputs in fuzz/seeds/NAME/ (what it finds is kept in build-fuzz/corpus/NAME/). A crash, a
# sanitizer report, a leak or a time-out fails the run; the input that caused it is left in
# build-fuzz/crashes/.
#   fuzz/run.sh [seconds per fuzzer] [fuzzer names...]     (default: 30 s, every fuzzer)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for seeds in fuzz/seeds/*/; do names+=("$(basename "$seeds")"); done
fi
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp
mkdir -p build-fuzz/crashes
failed=()
for name in "${names[@]}"; do
  echo "== $name: $seconds с"
  mkdir -p "build-fuzz/corpus/$name"
  if ! "build-fuzz/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/crashes/$name-" "build-fuzz/corpus/$name" "fuzz/seeds/$name" \
      >"build-fuzz/$name.log" 2>&1; then
    tail -n 40 "build-fuzz/$name.log"
    failed+=("$name")
  else
    grep -E '^stat::number_of_executed_units|^Done' "build-fuzz/$name.log" | tr '\n' ' '
    echo
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Фазинг знайшов помилки: ${failed[*]}"
  exit 1
fi
