# Sourced by the endpoint benchmarks: starts the program in endpoint mode offscreen, with a demo key
# and settings of its own in a temporary folder, on a free loopback port. Sets $work, $program
# (its process id) and exports QUILLMARK_ENDPOINT_PORT and QUILLMARK_ENDPOINT_PASSWORD; the program
# is stopped and the folder removed when the calling script ends.
#   source program.sh BUILD-FOLDER SOURCE-FOLDER

build=$1
source=$2
work=$(mktemp -d)
program=
trap 'if [ -n "$program" ]; then kill "$program" 2>/dev/null || true; wait "$program" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data QT_QPA_PLATFORM=offscreen
"$source/scripts/demo-setup.sh" "$build" >/dev/null
export QUILLMARK_TRUSTED_CA=$XDG_CONFIG_HOME/Vesk/trusted-ca
export QUILLMARK_ENDPOINT_PASSWORD=demo-2026

for _ in $(seq 20); do
  QUILLMARK_ENDPOINT_PORT=$((20000 + RANDOM % 20000))
  "$build/quillmark" HTTPSERVER "$QUILLMARK_ENDPOINT_PORT" >"$work/journal.txt" 2>&1 &
  program=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$QUILLMARK_ENDPOINT_PORT/" && break 2
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
  done
  kill "$program" 2>/dev/null || true
  wait "$program" 2>/dev/null || true
  program=
done
[ -n "$program" ] || { echo "Програма не почала слухати порт" >&2; exit 1; }
export QUILLMARK_ENDPOINT_PORT
