#!/bin/sh
# Runs the Secret Service tests of a test program against a private gnome-keyring-daemon on a
# private D-Bus session bus, and stops both afterwards:
#
#   run_with_keyring.sh TEST-PROGRAM
#
# First the tests that expect a bus without a secret service run, then the daemon is started with
# an unlocked default keyring and the tests that use it run. The bus has no service files, so that
# nothing else is started on it. Without the programs the tests are told which are missing and
# skip. The whole run is bounded by a time-out.
set -u
program=$1
password=quillmark-test-keyring

if [ "${QUILLMARK_KEYRING_INSIDE:-}" != 1 ]; then
    missing=
    for tool in dbus-run-session dbus-daemon dbus-send gnome-keyring-daemon timeout; do
        command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
    done
    if [ -n "$missing" ]; then
        QUILLMARK_KEYRING_MISSING="${missing# }" exec "$program" --gtest_filter='SecretService*'
    fi

    work=$(mktemp -d "${TMPDIR:-/tmp}/quillmark-keyring.XXXXXX") || exit 1
    trap 'rm -rf "$work"' EXIT
    cat >"$work/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    # timeout signals its whole process group, so the bus and the daemon end with the run.
    QUILLMARK_KEYRING_INSIDE=1 QUILLMARK_KEYRING_WORK="$work" \
        timeout -k 5 150 dbus-run-session --config-file="$work/session.conf" -- "$0" "$program"
    exit $?
fi

# On the private bus.
work=$QUILLMARK_KEYRING_WORK
export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
status=0

QUILLMARK_TEST_KEYRING=absent "$program" --gtest_filter='SecretServiceAbsentTest.*' || status=1

printf %s "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/keyring.log" 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null' EXIT

tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ] || ! kill -0 "$daemon" 2>/dev/null; then
        echo "gnome-keyring-daemon did not come up on the private bus:" >&2
        cat "$work/keyring.log" >&2
        exit 1
    fi
    sleep 0.1
done

QUILLMARK_TEST_KEYRING=running QUILLMARK_TEST_KEYRING_PASSWORD="$password" \
    "$program" --gtest_filter='SecretServiceTest.*' || status=1
exit $status
