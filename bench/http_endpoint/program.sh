# Sourced by the endpoint benchmarks: starts the program in endpoint mode offscreen, with a demo key
# and settings of its own in a temporary folder, on a free loopback port. Sets $work, $program
# (its process id) and exports QUILLMARK_ENDPOINT_PORT and QUILLMARK_ENDPOINT_PASSWORD; the program
# is stopped and the folder removed when the calling script ends.
#   source program.sh BUILD-FOLDER SOURCE-FOLDER
# With QUILLMARK_OLD_BUILD naming the build folder of an earlier version, that version's program
# is started too, with a copy of the same settings and key, and QUILLMARK_OLD_ENDPOINT_PORT and
# $old_program are set. With QUILLMARK_ENDPOINT_KEY naming a folder that holds Key-6.dat (the demo
# password's) and ca.pem, that key and its CA take the place of the demo key's.

build=$1
source=$2
work=$(mktemp -d)
program=
old_program=
trap 'for p in $program $old_program; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data QT_QPA_PLATFORM=offscreen
"$source/scripts/demo-setup.sh" "$build" >/dev/null
export QUILLMARK_TRUSTED_CA=$XDG_CONFIG_HOME/Vesk/trusted-ca
export QUILLMARK_ENDPOINT_PASSWORD=demo-2026
if [ -n "${QUILLMARK_ENDPOINT_KEY:-}" ]; then
  cp "$QUILLMARK_ENDPOINT_KEY/Key-6.dat" "$XDG_DATA_HOME/quillmark/demo-key/Key-6.dat"
  cp "$QUILLMARK_ENDPOINT_KEY/ca.pem" "$QUILLMARK_TRUSTED_CA/endpoint-key-ca.pem"
fi

# start_program BUILD-FOLDER CONFIG-FOLDER JOURNAL: starts the program on a free port; sets $started
# (its process id) and $started_port.
start_program() {
  started=
  for _ in $(seq 20); do
    started_port=$((20000 + RANDOM % 20000))
    [ "$started_port" != "${QUILLMARK_ENDPOINT_PORT:-}" ] || continue
    XDG_CONFIG_HOME=$2 "$1/quillmark" HTTPSERVER "$started_port" >"$3" 2>&1 &
    started=$!
    for _ in $(seq 50); do
      curl -s -o /dev/null "http://127.0.0.1:$started_port/" && return 0
      kill -0 "$started" 2>/dev/null || break
      sleep 0.1
    done
    kill "$started" 2>/dev/null || true
    wait "$started" 2>/dev/null || true
    started=
  done
  echo "Програма не почала слухати порт" >&2
  exit 1
}

unset QUILLMARK_ENDPOINT_PORT
start_program "$build" "$XDG_CONFIG_HOME" "$work/journal.txt"
program=$started
export QUILLMARK_ENDPOINT_PORT=$started_port
if [ -n "${QUILLMARK_OLD_BUILD:-}" ]; then
  mkdir -p "$work/old-config"
  cp -r "$XDG_CONFIG_HOME/Vesk" "$work/old-config/"
  start_program "$QUILLMARK_OLD_BUILD" "$work/old-config" "$work/old-journal.txt"
  old_program=$started
  export QUILLMARK_OLD_ENDPOINT_PORT=$started_port
fi
