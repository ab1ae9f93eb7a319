#!/usr/bin/env bash
# ./run.sh started twice, the second while the first runs: the first's simulator, its pid file, its
# port, its deployment file and its log stay as they were, and the second ends with the running
# program's own message. Then SIGTERM to the program ends the simulator that ./run.sh started too.
# Runs the real ./run.sh (its set-up steps have nothing to do in a built tree) with a home of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -e "$root/build/deployment.ini" ] || [ -e /etc/quillmark/deployment.ini ]; then
  echo "[  SKIPPED ] a deployment file of this machine turns the demo off"
  exit 0
fi

home=$(mktemp -d)
first=
program=
cleanup() {
  [ -n "$program" ] && kill "$program" 2>/dev/null || true
  [ -n "$first" ] && kill -- "$first" 2>/dev/null || true
  if [ -f "$demo/server.pid" ]; then kill "$(cat "$demo/server.pid")" 2>/dev/null || true; fi
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -p "$home/config" "$home/data" "$home/runtime"
chmod 700 "$home/runtime"
unset DISPLAY WAYLAND_DISPLAY QUILLMARK_DEPLOYMENT
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/runtime
export QT_QPA_PLATFORM=offscreen
demo=$XDG_DATA_HOME/quillmark/demo-server

fail() {
  echo "FAILED: $*"
  echo "--- first ./run.sh:"; cat "$home/first.txt" 2>/dev/null || true
  echo "--- server.log:"; cat "$demo/server.log" 2>/dev/null || true
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  for ((i = 0; i < seconds * 4; i++)); do
    "$@" && return 0
    sleep 0.25
  done
  return 1
}

"$root/run.sh" >"$home/first.txt" 2>&1 &
first=$!
# Up when the program has asked the simulator for work.
wait_for 180 grep -q "Опитування" "$demo/server.log" 2>/dev/null || fail "the first program did not poll"
program=$(pgrep -P "$first" -x quillmark) || fail "no program under the first ./run.sh"
pid=$(cat "$demo/server.pid")
kill -0 "$pid" || fail "the simulator does not run"
cp "$demo/deployment.ini" "$home/deployment.before"
# The simulator's port, from the masked address of server 1.
port=$(sed -n 's/^1=//p' "$demo/deployment.ini" | perl -ne 'chomp; print chr(hex($1) ^ 0x3C) while /(..)/g' \
  | sed -n 's|^https://127\.0\.0\.1:\([0-9]*\)/.*|\1|p')
[ -n "$port" ] || fail "no port in the deployment file"
cp "$demo/server.log" "$home/log.before"

second=$(timeout 120 "$root/run.sh" 2>&1) || fail "the second ./run.sh failed: $second"
[ "$(tail -n 1 <<<"$second")" = "Квіллмарк уже працює: його вікно виведено на передній план, друга копія програми не запускається." ] \
  || fail "the second ./run.sh did not end with the program's message: $second"
[ "$(cat "$demo/server.pid")" = "$pid" ] || fail "the pid file changed"
kill -0 "$pid" || fail "the first simulator is gone"
cmp -s "$home/deployment.before" "$demo/deployment.ini" || fail "the deployment file changed"
grep -qi ":$(printf '%04X' "$port") 00000000:0000 0A" /proc/net/tcp || fail "nothing listens on the simulator's port $port"
[ "$(pgrep -c -f -- "--tls-dir $demo/tls")" = 1 ] || fail "a second simulator was started"
size=$(stat -c %s "$home/log.before")
cmp -s -n "$size" "$home/log.before" "$demo/server.log" || fail "the log was not kept"
if grep -qaP '\x00' "$demo/server.log"; then fail "the log holds zero bytes"; fi
# The port is still the first simulator's: the program still gets its polls answered.
polls=$(grep -c "Опитування" "$demo/server.log")
more_polls() { [ "$(grep -c "Опитування" "$demo/server.log")" -gt "$polls" ]; }
wait_for 20 more_polls || fail "the simulator no longer answers"

kill -TERM "$program"
wait_for 30 test ! -e "/proc/$first" || fail "the first ./run.sh did not end after SIGTERM to the program"
wait "$first" || fail "the first ./run.sh ended with status $?"
first=
program=
wait_for 10 test ! -e "/proc/$pid" || fail "the simulator still runs after the program ended"
pid=
grep -q "Клієнт зупинив обмін" "$demo/server.log" || fail "the simulator was not told that the program stopped"
echo "run_twice_test: passed"
