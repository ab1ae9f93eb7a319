#!/usr/bin/env bash
# Takes a screenshot of the main window in a virtual X display with a small window manager (so
# the window caption shows) and writes it to the given PNG file (default docs/main-window.png).
# Words after the file name are passed to the program. The program runs as on a first start, with
# settings and a demo key of its own in a temporary folder; with no words, the company server
# simulator runs beside it and hands it a document to sign before the picture is taken.
#
# Environment:
#   FONT="DejaVu Sans"  draws the window with that font family in place of the design font, to see
#                       that every caption fits (the two sans fonts of a Linux desktop: DejaVu Sans
#                       and Liberation Sans)
#   PAGES=1             also opens the hidden page (Shift+C on "Допомога") and takes one more
#                       picture per tab: <file>-1.png, <file>-2.png, <file>-3.png
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/main-window.png}
shift || true

command -v openbox >/dev/null && command -v xdotool >/dev/null || { apt-get update -qq && apt-get install -y -qq openbox xdotool; }
cmake --build build --target quillmark demo-key company-server >/dev/null
home=$(mktemp -d)
export XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data
scripts/demo-setup.sh build >/dev/null
server_pid=
if [ $# -eq 0 ]; then
  QUILLMARK_DEPLOYMENT=$(scripts/demo-server.sh build "$home/server" demo-2026 \
    "$XDG_DATA_HOME/quillmark/demo-key/demo-ca.pem" 3)
  export QUILLMARK_DEPLOYMENT
  server_pid=$(cat "$home/server/server.pid")
fi

if [ -n "${FONT:-}" ]; then
  # The design font and the desktop's sans font both become FONT.
  cat >"$home/fonts.conf" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <match target="pattern">
    <test name="family"><string>MS Sans Serif</string></test>
    <edit name="family" mode="assign" binding="strong"><string>$FONT</string></edit>
  </match>
  <match target="pattern">
    <test name="family"><string>sans-serif</string></test>
    <edit name="family" mode="prepend" binding="strong"><string>$FONT</string></edit>
  </match>
</fontconfig>
EOF
  export FONTCONFIG_FILE=$home/fonts.conf
fi

display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1000x700x24 >/dev/null 2>&1 &
xvfb=$!
trap 'kill $program $wm $xvfb $server_pid 2>/dev/null || true; rm -rf "$home"' EXIT
sleep 1
DISPLAY=$display openbox >/dev/null 2>&1 &
wm=$!
sleep 1
DISPLAY=$display build/quillmark "$@" >/dev/null 2>&1 &
program=$!
sleep $([ -n "$server_pid" ] && echo 13 || echo 3)
window=$(DISPLAY=$display xdotool search --name 'Квіллмарк|HTTP-Server' | head -n 1)
DISPLAY=$display import -frame -window "$window" "$out"
echo "$out"

if [ -n "${PAGES:-}" ]; then
  # Legacy mode: Shift+C while the help button has the focus shows the hidden page's tab.
  DISPLAY=$display xdotool mousemove --window "$window" 450 399 click 1
  DISPLAY=$display xdotool key shift+c
  sleep 0.5
  # The tabs, found along the tab bar's row: each click selects the tab under it.
  base=${out%.png}
  n=1
  for x in 40 200 400; do
    DISPLAY=$display xdotool mousemove --window "$window" "$x" 210 click 1
    sleep 0.5
    DISPLAY=$display import -frame -window "$window" "$base-$n.png"
    echo "$base-$n.png"
    n=$((n + 1))
  done
fi
