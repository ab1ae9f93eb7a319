#!/usr/bin/env bash
# Sets everything up on a Debian 12 machine and starts Quillmark with the given words:
#   ./run.sh [HTTPSERVER [port] | SHAREDMODE] [FILE path | FLOPPY n | USB n | DVD n | HDD n]
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-packages.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target quillmark demo-key -j "$(nproc)"
scripts/demo-setup.sh build

# Without a display the program itself runs the window offscreen, says so and prints the journal.
exec build/quillmark "$@"
