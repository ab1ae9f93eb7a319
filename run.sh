#!/usr/bin/env bash
# Sets everything up on a Debian 12 machine and starts Quillmark with the given words:
#   ./run.sh [HTTPSERVER [port] | SHAREDMODE] [FILE path | FLOPPY n | USB n | DVD n | HDD n]
# With no words and no deployment file of the user's (QUILLMARK_DEPLOYMENT, build/deployment.ini,
# /etc/quillmark/deployment.ini), a simulator of the company server runs on loopback for as long
# as the program does, and sends demo documents to sign.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-packages.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target quillmark demo-key company-server -j "$(nproc)"
scripts/demo-setup.sh build

if [ $# -eq 0 ] && [ -z "${QUILLMARK_DEPLOYMENT:-}" ] && [ ! -e build/deployment.ini ] \
  && [ ! -e /etc/quillmark/deployment.ini ]; then
  data=${XDG_DATA_HOME:-$HOME/.local/share}/quillmark
  demo="$data/demo-server"
  deployment=$(scripts/demo-server.sh build "$demo" demo-2026 "$data/demo-key/demo-ca.pem")
  trap 'kill "$(cat "$demo/server.pid")" 2>/dev/null || true' EXIT
  echo "Демонстраційний сервер компанії працює на 127.0.0.1; його журнал: $demo/server.log"
  QUILLMARK_DEPLOYMENT=$deployment build/quillmark
  exit
fi

# Without a display the program itself runs the window offscreen, says so and prints the journal.
exec build/quillmark "$@"
