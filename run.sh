#!/usr/bin/env bash
# Sets everything up on a Debian 12 machine and starts Quillmark with the given words:
#   ./run.sh [HTTPSERVER [port] | SHAREDMODE] [FILE path | FLOPPY n | USB n | DVD n | HDD n | TOKEN n]
# With no words and no deployment file of the user's (QUILLMARK_DEPLOYMENT, build/deployment.ini,
# /etc/quillmark/deployment.ini), a simulator of the company server runs on loopback for as long
# as the program does, sends demo documents to sign, and its events with the documents are shown
# here as they happen. A second ./run.sh while the first runs leaves the first's simulator and its
# files alone; the program it starts hands over to the running one and ends.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-packages.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target quillmark demo-key company-server -j "$(nproc)"
scripts/demo-setup.sh build

# Whether DIR/server.pid names a running simulator that serves DIR (its TLS folder is DIR/tls), and
# not some other process that has since been given the same number.
simulator_running() {
  local dir=$1 pid arguments
  pid=$(cat "$dir/server.pid" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  arguments=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  [ "$(basename "$(head -n 1 <<<"$arguments")")" = company-server ] && grep -qxF -- "$dir/tls" <<<"$arguments"
}

if [ $# -eq 0 ] && [ -z "${QUILLMARK_DEPLOYMENT:-}" ] && [ ! -e build/deployment.ini ] \
  && [ ! -e /etc/quillmark/deployment.ini ]; then
  data=${XDG_DATA_HOME:-$HOME/.local/share}/quillmark
  demo="$data/demo-server"
  log="$demo/server.log"

  if simulator_running "$demo"; then
    # Another ./run.sh runs the demo: its simulator and files stay as they are, and the program
    # started here hands over to the running one, which answers with its own message.
    echo "Демонстраційний сервер компанії вже працює (процес $(cat "$demo/server.pid")), його журнал: $log"
    QUILLMARK_DEPLOYMENT="$demo/deployment.ini" exec build/quillmark
  fi

  mkdir -p "$demo"
  from=$(( $(stat -c %s "$log" 2>/dev/null || echo 0) + 1 ))
  deployment=$(scripts/demo-server.sh build "$demo" demo-2026 "$data/demo-key/demo-ca.pem")
  server=$(cat "$demo/server.pid")

  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || [ -n "${QT_QPA_PLATFORM:-}" ]; then
    echo "Вікно Квіллмарк відкривається на екрані; його протокол роботи - у нижній частині вікна."
  fi
  echo "Демонстраційний сервер компанії працює на 127.0.0.1 (процес $server); його журнал: $log"
  echo "Тут з'являтимуться документи, які сервер передає на підпис, і його перевірка підписів."
  echo "Зупинити: закрийте вікно або натисніть Ctrl+C; сервер зупиниться разом із програмою."

  # Ctrl+C is the program's: it closes as after its window is closed, and this script waits for it.
  trap '' INT
  QUILLMARK_DEPLOYMENT=$deployment build/quillmark &
  program=$!
  # The simulator ends when the program ends, however it ends, even when this script is gone.
  (
    trap '' HUP INT
    tail -s 0.5 --pid="$program" -f /dev/null
    kill "$server" 2>/dev/null || true
  ) </dev/null >/dev/null 2>&1 &
  watcher=$!
  # The simulator's events with documents, from this run's part of its log, until the program ends.
  tail -s 0.5 -c "+$from" --pid="$program" -F "$log" 2>/dev/null \
    | grep --line-buffered -E 'Документ передано на підпис|Підпис отримано|Клієнт повідомив про помилку' \
    | sed -u 's/^/Сервер компанії: /' &
  # A stop signal to this script is passed on to the program, which closes as after Ctrl+C.
  trap 'kill -TERM "$program" 2>/dev/null || true' TERM
  status=0
  wait "$program" || status=$?
  while kill -0 "$program" 2>/dev/null; do wait "$program" || status=$?; done
  wait "$watcher" || true
  wait || true
  exit "$status"
fi

# Without a display the program itself runs the window offscreen, says so and prints the journal.
exec build/quillmark "$@"
