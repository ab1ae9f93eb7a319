#!/usr/bin/env bash
# Sets everything up on a Debian 12 machine, builds Quillmark twice (warnings as errors, then
# with AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test in both builds; then
# builds the Debian package, installs it, starts the installed program and removes it again.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-packages.sh
jobs=$(nproc)

echo "== Форматування"
git ls-files -- '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "== Збірка і тести"
cmake --preset ci >/dev/null
scripts/check-direction.sh build
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"

echo "== Збірка і тести з ASan/UBSan"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

echo "== Пакет Debian"
scripts/package.sh
scripts/check-package.sh

echo "== Фазинг (кожен фазер 20 с)"
fuzz/run.sh 20
